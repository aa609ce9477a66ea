// services.cpp - the service table handed to server plug-ins.
//
// The table is built once, in the order kestrix_plugin.h fixes (designated
// initializers make the compiler check that order), and never changes.
// Slots 34-74 are the server's string helpers and the SQLite library's own
// functions passed through; the rest are the functions below.
//
// Invariants. Registration of commands is open only while gstartup_time is
// 1 (loading), registration into a connection only after, with a
// connection. Every value a plug-in passes reaches SQL as a bound parameter.
// The client services act on the session the calling worker thread serves
// and answer empty values on any other thread. A private database of a
// plug-in is a file "kestrix_plugin_NAME" of the databases folder; NAME
// must be a plain file-name component.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/engine.h"
#include "core/auth.h"
#include "core/dbhelpers.h"
#include "core/sqlite_raii.h"
#include "ext/guard.h"
#include "ext/plugin_internal.h"
#include "net/client.h"
#include "net/event.h"
#include "query/cursor.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// The handle a plug-in holds is the session record itself, reinterpreted; no lookup or check is
// made, so a null handle stays null.
client* session_of(kestrix_client* s) {
    return reinterpret_cast<client*>(s);
}

// SQL objects may be registered only after loading has ended (gstartup_time 0) and only on a real
// connection.
bool registering_sql(sqlite3* db) {
    return gstartup_time == 0 && db != nullptr;
}

// Outside that window nothing is registered and 0 is answered; otherwise the answer is SQLite's
// own result code for a scalar function.
int register_sql_function(sqlite3* db, const char* name, int nargs, int encoding, void* user_data,
                          kestrix_sql_function function) {
    if (!registering_sql(db)) return 0;
    return sqlite3_create_function(db, name, nargs, encoding, user_data, function, nullptr,
                                   nullptr);
}

// Aggregates pass no scalar function, only the step and final callbacks, which is how SQLite tells
// an aggregate from a scalar.
int register_sql_aggregate(sqlite3* db, const char* name, int nargs, int encoding, void* user_data,
                           kestrix_sql_function step, kestrix_sql_final final) {
    if (!registering_sql(db)) return 0;
    return sqlite3_create_function(db, name, nargs, encoding, user_data, nullptr, step, final);
}

// With a destroy callback the _v2 form is used, so SQLite calls it with user_data when the
// collation is replaced or the connection closes; without one the plain form is enough.
int register_sql_collation(sqlite3* db, const char* name, int encoding, void* user_data,
                           kestrix_sql_compare compare, void (*destroy)(void*)) {
    if (!registering_sql(db)) return 0;
    if (destroy)
        return sqlite3_create_collation_v2(db, name, encoding, user_data, compare, destroy);
    return sqlite3_create_collation(db, name, encoding, user_data, compare);
}

// A plug-in's command as registered: the record the command engine holds
// carries PLUGIN_CODE_BASE + the entry's index and the trampoline below, so
// that a plug-in's own codes never meet the numeric checks of built-in
// commands, and every call runs under the plug-in's name.
struct PluginCommandEntry {
    kestrix_command_handler handler;
    // The plug-in's own code, handed back to its handler unchanged on every call.
    int code;
    // The plug-in name current at registration (extension_call_object), used by the trampoline's
    // guard.
    const char* owner;
};
// A command's registered code is this base plus its list index: the third command registered,
// index 2, gets 1000002.
constexpr int PLUGIN_CODE_BASE = 1000000;
std::vector<PluginCommandEntry> plugin_commands;  // written only while loading

// Recovers the list index from the registered code: code 1000002 gives index 2. Codes below the
// base, or past the list, are declined rather than dispatched.
int plugin_command_trampoline(client* c, char** args, int code) {
    const size_t index = static_cast<size_t>(code - PLUGIN_CODE_BASE);
    if (code < PLUGIN_CODE_BASE || index >= plugin_commands.size()) return CMD_DECLINED;
    const PluginCommandEntry& e = plugin_commands[index];
    // The guard lives for the whole handler call.
    ExtensionCall guard(e.owner, "command handler");
    return e.handler(reinterpret_cast<kestrix_client*>(c), args, e.code);
}

// Answers 0 on success and also outside loading, -1 without text, -2 when the command text is
// refused, -3 without a handler or when the engine record cannot be built.
int register_command(void*, const char* text, int listed, int needs_database, int kind, int code,
                     int privilege, kestrix_command_handler handler) {
    if (gstartup_time != 1) return 0;
    if (!text) return -1;
    if (!check_plugin_command(text)) return -2;
    if (!handler) return -3;
    // The entry is pushed before the record is built so its index matches the code; on failure it
    // is popped, keeping indexes and codes aligned.
    const int index = static_cast<int>(plugin_commands.size());
    plugin_commands.push_back({handler, code, extension_call_object()});
    if (!build_plugin_command(text, listed, needs_database, kind, PLUGIN_CODE_BASE + index,
                              privilege, plugin_command_trampoline)) {
        plugin_commands.pop_back();
        return -3;
    }
    return 0;
}

// No protocol can be registered; the call only answers 0.
int register_protocol() {
    return 0;
}

// The SQL text below may only run on a connection whose authorizer is not
// installed yet (plugins_register runs before it): the authorizer refuses
// fts3_tokenizer() to every statement of a client.
int register_tokenizer(sqlite3* db, const char* name, const void* module) {
    // Without a connection or a name nothing is done and 0 is answered.
    if (!db || !name) return 0;
    // The two-argument fts3_tokenizer() is enabled only for this statement and disabled again
    // before returning.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 1, nullptr);
    Stmt st(db, "SELECT fts3_tokenizer(?1, ?2);");
    st.bind(1, name);
    // The blob holds the pointer value itself (sizeof(module) bytes), which is what fts3_tokenizer
    // expects; it is copied because &module is a local.
    sqlite3_bind_blob(st.get(), 2, &module, sizeof(module), SQLITE_TRANSIENT);
    const int rc = st.step();
    int result = 1;
    // Any step result other than a row counts as failure: it is logged and 0 is answered.
    if (rc != SQLITE_ROW) {
        std::string line = std::string("An error occurred while registering tokenizer ") + name +
                           ": " + sqlite3_errmsg(db);
        if (debugging()) debug_write("%s", line.c_str());
        log_system(line.c_str());
        result = 0;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    return result;
}

// The destination is created or truncated with mode 0600. The answer is 1 only when every block
// was read and written whole; a short write fails the copy and leaves a partial destination.
int copy_file(const char* destination, const char* source) {
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return 0;
    }
    char block[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, block, sizeof(block));
        if (n == 0) break;
        if (n < 0 || write(out, block, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    close(out);
    return ok ? 1 : 0;
}

void plugin_log(const char* text) {
    log_system(text);
}

// Refreshes settings.ip_address on every call and answers a pointer into settings, not a copy.
const char* ip_address() {
    get_my_ip_address();
    return settings.ip_address;
}

// Both buffers become one zlib stream: the sizes are deflated and sync-flushed, then the data is
// deflated and the stream finished. On success the output comes from sqlite3_malloc64, so the
// plug-in frees it with the free service; on any failure *output stays NULL and 0 is answered.
int compress_buffers(const void* sizes, size_t sizes_length, const void* data, size_t data_length,
                     void** output, size_t* output_length) {
    if (!output || !output_length) return 0;
    *output = nullptr;
    *output_length = 0;
    // The bound covers both inputs together, e.g. 100 size bytes and 1000 data bytes give
    // compressBound(1100).
    const uLong bound = compressBound(static_cast<uLong>(sizes_length + data_length));
    auto* buffer = static_cast<Bytef*>(sqlite3_malloc64(bound));
    if (!buffer) return 0;
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        sqlite3_free(buffer);
        return 0;
    }
    zs.next_out = buffer;
    zs.avail_out = static_cast<uInt>(bound);
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(sizes));
    zs.avail_in = static_cast<uInt>(sizes_length);
    int rc = deflate(&zs, Z_SYNC_FLUSH);
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = static_cast<uInt>(data_length);
    // When the first deflate did not answer Z_OK, the finish is skipped and rc is not
    // Z_STREAM_END, so the buffer is freed below.
    if (rc == Z_OK) rc = deflate(&zs, Z_FINISH);
    const size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        sqlite3_free(buffer);
        return 0;
    }
    *output = buffer;
    *output_length = produced;
    return 1;
}

// At most 511 message bytes are kept, fitting the session's 512-byte error buffer with its
// terminator; a NULL message becomes empty.
void client_set_error(kestrix_client* s, int code, const char* message) {
    if (!s) return;
    client_seterror(session_of(s), code, "%.511s", message ? message : "");
}

// Copies `value` into `buffer` when it fits with its terminator, or answers
// a new copy without a buffer.
char* deliver_text(const std::string& value, char* buffer, int size) {
    // With a buffer of size 6, "hello" fits (5 < 6) and is copied with its NUL, while "hello!" (6
    // >= 6) answers NULL without touching the buffer.
    if (!buffer) return kestrix_strdup(value.c_str());
    if (size <= 0 || value.size() >= static_cast<size_t>(size)) return nullptr;
    memcpy(buffer, value.c_str(), value.size() + 1);
    return buffer;
}

// With a domain the per-domain preference is read from UsersPreferences, else the global one from
// Preferences; a missing row or NULL value answers NULL.
char* pref_read(const char* key, const char* domain, char* buffer, int size) {
    if (!key) return nullptr;
    Stmt st(settings.settings_db,
            domain ? "SELECT value FROM UsersPreferences WHERE key=?1 AND domain=?2;"
                   : "SELECT value FROM Preferences WHERE key=?1;");
    st.bind(1, key);
    if (domain) st.bind(2, domain);
    if (st.step() != SQLITE_ROW || st.is_null(0)) return nullptr;
    return deliver_text(st.text_at(0), buffer, size);
}

// Answers the prepare error code, or the step result (SQLITE_DONE on success). Only a successful
// global write is passed on to pref_notify.
int pref_write_service(const char* key, const char* value, const char* domain) {
    if (!key) return 0;
    Stmt st(settings.settings_db,
            domain ? "REPLACE INTO UsersPreferences (key, value, domain) VALUES (?1, ?2, ?3);"
                   : "REPLACE INTO Preferences (key, value) VALUES (?1, ?2);");
    if (!st.ok()) return st.prepare_rc();
    st.bind(1, key).bind(2, value);
    if (domain) st.bind(3, domain);
    const int rc = st.step();
    if (!domain && rc == SQLITE_DONE) pref_notify(key, value);
    return rc;
}

// Only per-domain preferences can be deleted, so both key and domain are required; the answer is 0
// whatever the delete did.
int pref_delete_service(const char* key, const char* domain) {
    if (!key || !domain) return 0;
    Stmt(settings.settings_db, "DELETE FROM UsersPreferences WHERE domain=?1 AND key=?2;")
        .bind(1, domain)
        .bind(2, key)
        .run();
    return 0;
}

sqlite3* db_create_inmemory() {
    sqlite3* db = nullptr;
    // sqlite3_open can hand back a handle even when it fails, so it is closed before answering
    // NULL.
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// True for a non-empty name with no '/' that is neither "." nor "..", so the path stays inside the
// databases folder.
bool plain_component(const char* name) {
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Name "cache" opens "kestrix_plugin_cache" in the databases folder. `flag`, when given, may ask
// on input that the file already exist (KESTRIX_DB_MUST_EXIST), and on output tells whether it
// existed (1) or not (0).
sqlite3* db_open(const char* name, const char* key, int* flag) {
    if (!plain_component(name) || strlen(name) >= 100) return nullptr;
    char folder[KESTRIX_PATH_MAX], path[KESTRIX_PATH_MAX];
    get_path_to_databases_folder(folder);
    build_path(path, folder, (std::string("kestrix_plugin_") + name).c_str());
    const bool existed = file_exists(path) != 0;
    // The request is read before *flag is overwritten with the existence answer.
    const bool must_exist = flag && *flag == KESTRIX_DB_MUST_EXIST;
    if (flag) *flag = existed ? 1 : 0;
    if (must_exist && !existed) return nullptr;
    sqlite3* db = nullptr;
    if (kestrix_open_key(path, &db, key) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

void db_close(sqlite3* db) {
    if (db) sqlite3_close_v2(db);
}

// The error message is discarded; the table must be released with the db_free_table service.
int db_read_table(sqlite3* db, const char* sql, char*** table, int* rows, int* columns) {
    return sqlite3_get_table(db, sql, table, rows, columns, nullptr);
}

// Only the first row is read; a failed prepare, no row or a NULL value answers NULL.
char* db_column_read(sqlite3* db, const char* sql, int column, char* buffer, int size) {
    if (!db || !sql || !*sql) return nullptr;
    Stmt st(db, sql);
    if (!st.ok() || st.step() != SQLITE_ROW || st.is_null(column)) return nullptr;
    return deliver_text(st.text_at(column), buffer, size);
}

// On success the result goes to the session as a cursor; on failure the session's error is sent as
// the reply and 0 is answered.
int db_send_cursor(sqlite3* db, const char* sql, kestrix_client* s) {
    client* c = session_of(s);
    if (!c) return 0;
    if (kestrix_select_internal(c, db, sql) == 1) return 1;
    client_senderror(c);
    return 0;
}

// The session the current worker thread serves, NULL on any other thread; every client service
// below depends on it.
client* calling_session() {
    return threadpool_client();
}

// The session's user and group ids are loaded before being read; 0 when there is no session.
int client_userid() {
    client* c = calling_session();
    if (!c) return 0;
    get_user_group_id(c);
    return c->userid;
}

// Answers a pointer into the session's own group_ids buffer.
const char* client_groupid() {
    client* c = calling_session();
    if (!c) return "";
    get_user_group_id(c);
    return c->group_ids;
}

const char* client_username() {
    client* c = calling_session();
    return c ? c->username.c_str() : "";
}

// Unlike its neighbours, this does not use the calling session.
char* client_groupname(int groupid) {
    return get_groupname(groupid);
}

const char* client_ip_address() {
    client* c = calling_session();
    return c ? c->address : "";
}

const kestrix_services services = {
    .register_sql_function = register_sql_function,
    .register_sql_aggregate = register_sql_aggregate,
    .register_sql_collation = register_sql_collation,
    .register_command = register_command,
    .register_protocol = register_protocol,
    .copy_file = copy_file,
    .file_delete = file_delete,
    .file_exists = file_exists,
    .file_rename = file_rename,
    .write_file = write_file,
    .is_directory = is_directory,
    .build_path = build_path,
    .create_folder = create_folder,
    .dir_init = dir_init,
    .dir_read = dir_read,
    .log = plugin_log,
    .num_processors = num_processors,
    .ip_address = ip_address,
    .getos_version_string = getos_version_string,
    .compress_buffers = compress_buffers,
    .client_set_error = client_set_error,
    .pref_read = pref_read,
    .pref_write = pref_write_service,
    .pref_delete = pref_delete_service,
    .db_create_inmemory = db_create_inmemory,
    .db_open = db_open,
    .db_close = db_close,
    .db_write = kestrix_exec,
    .db_read_table = db_read_table,
    .db_free_table = sqlite3_free_table,
    .db_column_read = db_column_read,
    .db_send_cursor = db_send_cursor,
    .db_errcode = sqlite3_errcode,
    .db_errmsg = sqlite3_errmsg,
    .strcmpi = kestrix_strcmpi,
    .strncmpi = kestrix_strncmpi,
    .strdup = kestrix_strdup,
    .strndup = kestrix_strndup,
    .strtrim = kestrix_strtrim,
    .strncasecmp = kestrix_strncasecmp,
    .strcasestr = kestrix_strcasestr,
    .strlowercase = kestrix_strlowercase,
    .struppercase = kestrix_struppercase,
    .aggregate_context = sqlite3_aggregate_context,
    .user_data = sqlite3_user_data,
    .malloc = sqlite3_malloc,
    .realloc = sqlite3_realloc,
    .free = sqlite3_free,
    .value_blob = sqlite3_value_blob,
    .value_bytes = sqlite3_value_bytes,
    .value_bytes16 = sqlite3_value_bytes16,
    .value_double = sqlite3_value_double,
    .value_int = sqlite3_value_int,
    .value_int64 = sqlite3_value_int64,
    .value_text = sqlite3_value_text,
    .value_text16 = sqlite3_value_text16,
    .value_text16le = sqlite3_value_text16le,
    .value_text16be = sqlite3_value_text16be,
    .value_type = sqlite3_value_type,
    .value_numeric_type = sqlite3_value_numeric_type,
    .result_blob = sqlite3_result_blob,
    .result_double = sqlite3_result_double,
    .result_error = sqlite3_result_error,
    .result_error16 = sqlite3_result_error16,
    .result_error_toobig = sqlite3_result_error_toobig,
    .result_error_nomem = sqlite3_result_error_nomem,
    .result_int = sqlite3_result_int,
    .result_int64 = sqlite3_result_int64,
    .result_null = sqlite3_result_null,
    .result_text = sqlite3_result_text,
    .result_text16 = sqlite3_result_text16,
    .result_text16le = sqlite3_result_text16le,
    .result_text16be = sqlite3_result_text16be,
    .result_value = sqlite3_result_value,
    .result_zeroblob = sqlite3_result_zeroblob,
    .client_userid = client_userid,
    .client_groupid = client_groupid,
    .client_username = client_username,
    .client_groupname = client_groupname,
    .client_ip_address = client_ip_address,
    .register_tokenizer = register_tokenizer,
};

// Any slot added to or removed from the table's type without matching KESTRIX_SERVICES_COUNT stops
// the build.
static_assert(sizeof(kestrix_services) == KESTRIX_SERVICES_COUNT * sizeof(void*),
              "the service table is 81 pointers");

}  // namespace

// Every caller gets the same static table.
const kestrix_services* build_resolver() {
    return &services;
}
