// info.cpp - what the server tells about itself and its sessions (SHOW INFO
// and its two statistics aliases, SHOW MY INFO, SHOW CONNECTIONS, SHOW
// COMMANDS) and the administrator's levers on connections (CLOSE
// CONNECTION, the switches of the login kinds, QUIT SERVER).
//
// Computed reports are key/value rows written into a scratch table of the
// session's private in-memory database, selected as a cursor and dropped; a
// value is bound as an integer or as text, as its source is, and the one
// client text (the key of the FOR KEY forms) reaches SQL quoted by the
// engine's own formatter. Counters are read without locks from `settings`:
// a report may mix values from slightly different moments.
//
// Sessions other than the caller's are acted on only through the session
// layer's serving protocol (client_disconnect_when): CLOSE CONNECTION never
// touches another session's record outside workers_mutex, and the teardown
// it starts rolls back that session's transaction, gives its write ticket to
// the next writer and drops its record locks, whether or not a worker was
// serving it at that moment.
#include "commands/info.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/dbref.h"
#include "core/privileges.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/sqlite_memory.h"
#include "server/tls.h"
#include "server/util.h"

namespace {

constexpr const char* NO_SCRATCH =
    "An error occured while trying to obtain in-memory database reference.";

// One key/value report in a scratch table: created on construction, filled
// with add(), sent and dropped by send(). The first failure is kept and
// reported by send().
class KeyValueTable {
public:
    KeyValueTable(client* c, const char* table) : c_(c), table_(table) {
        db_ = client_scratch_db(c);
        if (!db_) return;
        drop();
        char* create = sqlite3_mprintf("CREATE TABLE %s (key TEXT, value TEXT);", table);
        char* insert = sqlite3_mprintf("INSERT INTO %s (key, value) VALUES (?1, ?2);", table);
        if (sqlite3_exec(db_, create, nullptr, nullptr, nullptr) == SQLITE_OK)
            insert_ = std::make_unique<Stmt>(db_, insert);
        sqlite3_free(create);
        sqlite3_free(insert);
        if (!insert_ || !insert_->ok()) fail();
    }
    ~KeyValueTable() {
        if (db_) drop();
    }
    KeyValueTable(const KeyValueTable&) = delete;
    KeyValueTable& operator=(const KeyValueTable&) = delete;

    void add(const char* key, const std::string& value) {
        if (failed_ || !insert_) return;
        insert_->bind(1, key).bind(2, value);
        finish_row();
    }
    void add(const char* key, int64_t value) {
        if (failed_ || !insert_) return;
        insert_->bind(1, key).bind(2, value);
        finish_row();
    }

    // Sends the rows (only the row of `key` when not NULL) as a cursor.
    int send(const char* columns, const char* key) {
        if (!db_) {
            client_seterror(c_, ERR_MEMORY, "%s", NO_SCRATCH);
            return CMD_FAILED;
        }
        if (failed_ || !insert_) {
            client_seterror(c_, ERR_SQLITE, "%s", error_.c_str());
            return CMD_FAILED;
        }
        insert_.reset();
        char* sql =
            key ? sqlite3_mprintf("SELECT %s FROM %s WHERE key = %Q;", columns, table_.c_str(), key)
                : sqlite3_mprintf("SELECT %s FROM %s;", columns, table_.c_str());
        const int sent = kestrix_select_internal(c_, db_, sql);
        sqlite3_free(sql);
        return sent ? CMD_REPLIED : CMD_FAILED;
    }

private:
    void finish_row() {
        if (insert_->step() != SQLITE_DONE) fail();
        insert_->reset();
    }
    void fail() {
        if (!failed_) error_ = sqlite3_errmsg(db_);
        failed_ = true;
    }
    void drop() {
        char* sql = sqlite3_mprintf("DROP TABLE IF EXISTS %s;", table_.c_str());
        sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        sqlite3_free(sql);
    }

    client* c_;
    std::string table_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<Stmt> insert_;
    bool failed_ = false;
    std::string error_;
};

std::string folder(void (*get)(char*)) {
    char path[KESTRIX_PATH_MAX];
    get(path);
    return path;
}

std::string local_time_text(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The host address, looked up again when it is unknown. The look-up writes
// the shared text, so concurrent reports take turns.
std::string host_address() {
    static std::mutex address_mutex;
    std::lock_guard<std::mutex> g(address_mutex);
    get_my_ip_address();
    return settings.ip_address;
}

void add_server_rows(KeyValueTable& t) {
    const time_t now = time(nullptr);
    const int64_t memory = sqlite_memory_used(), memory_peak = sqlite_memory_peak();
    char os[512];
    const int32_t allowed = settings.max_connections;
    t.add("server_version", KESTRIX_VERSION);
    t.add("engine_version", sqlite3_libversion());
    t.add("server_release", KESTRIX_VERSION);
    t.add("ip_address", host_address());
    t.add("server_port", int64_t{settings.port});
    t.add("http_port", pref_value("HTTP_PORT").value_or(""));
    t.add("os_version", getos_version_string(os, sizeof(os)));
    t.add("server_startup_datetime", settings.startup_datetime);
    t.add("server_current_datetime", local_time_text(now));
    t.add("server_hours_running", int64_t{info_hours_running(settings.start_time, now)});
    t.add("current_connections", int64_t{settings.current_connections});
    t.add("total_connections", int64_t{settings.total_connections});
    t.add("max_connections", int64_t{settings.peak_connections});
    if (allowed == 0)
        t.add("max_allowed_connections", "Unlimited");
    else
        t.add("max_allowed_connections", int64_t{allowed});
    t.add("bytes_sent", static_cast<int64_t>(settings.bytes_sent.load()));
    t.add("bytes_received", static_cast<int64_t>(settings.bytes_received.load()));
    t.add("server_path", settings.server_path);
    t.add("databases_path", folder(get_path_to_databases_folder));
    t.add("backups_path", folder(get_path_to_backup_folder));
    t.add("restore_path", folder(get_path_to_restore_folder));
    t.add("query_count", int64_t{settings.query_count});
    t.add("exec_count", int64_t{settings.exec_count});
    t.add("commands_count", int64_t{settings.commands_count});
    t.add("memory_usage", int64_t{memory});
    t.add("max_memory_usage", int64_t{memory_peak});
    t.add("server_mode", "64bit");
    t.add("http_version", "1.1");
    t.add("max_command_length", int64_t{settings.max_commandlen});
    t.add("ext_ip_address", "");
    t.add("ssl_version", kestrix_tls_version());
    t.add("max_memalloc", int64_t{settings.max_memalloc});
    t.add("mvcc", int64_t{0});
}

void add_session_rows(KeyValueTable& t, client* c) {
    t.add("clientID", int64_t{c->id});
    t.add("connectionID", int64_t{c->fd});
    t.add("transactionID", int64_t{c->transaction_id});
    t.add("userID", int64_t{c->userid});
    t.add("groupID", std::string(c->group_ids));
    t.add("timeout", int64_t{c->timeout});
    t.add("pingTimeout", int64_t{c->ping_timeout});
    t.add("clientVersion", int64_t{c->client_version});
    t.add("clientType", int64_t{c->client_type});
    char protocol[256] = {};
    client_setprotocol(c, protocol, sizeof(protocol));
    if (protocol[0]) t.add("connection_type", std::string(protocol));
    if (c->language[0]) t.add("lan", std::string(c->language));
    if (c->address[0]) t.add("ip_address", std::string(c->address));
    if (c->dbref >= 0) t.add("database", dbref_dbname(c->dbref));
}

// Placeholder names of command arguments, by the keywords before them.
struct Placeholder {
    const char* before;
    const char* name;
};

// Two keywords before the argument: tried first.
const Placeholder PAIR_NAMES[] = {
    {"DATABASE INFO", "database"}, {"TABLE INFO", "table"},         {"FILE INFO", "file"},
    {"LANGUAGE TO", "language"},   {"TIMEOUT TO", "seconds"},       {"TYPE TO", "type"},
    {"AUTOCOMMIT TO", "on|off"},   {"ENGINE PREFERENCE", "engine"}, {"ATTACH DATABASE", "file"},
    {"DETACH DATABASE", "alias"},  {"FILE RENAME", "file"},         {"PASSWORD TO", "password"},
};

// One keyword before the argument.
const Placeholder WORD_NAMES[] = {
    {"DATABASE", "database"},
    {"TABLE", "table"},
    {"TARNIC", "table"},
    {"USER", "user"},
    {"USERNAME", "user"},
    {"GROUP", "group"},
    {"PASSWORD", "password"},
    {"KEY", "key"},
    {"PREFERENCE", "key"},
    {"SCHEDULE", "schedule"},
    {"PLUGIN", "plugin"},
    {"CONNECTION", "id"},
    {"ID", "id"},
    {"TICKET", "ticket"},
    {"RECORD", "rowid"},
    {"DBREF", "dbref"},
    {"ENCODING", "encoding"},
    {"TIMESTAMP", "timestamp"},
    {"LAST", "n"},
    {"FROM", "from"},
    {"AS", "alias"},
    {"TRANSACTION", "name"},
    {"SAVEPOINT", "name"},
    {"RELEASE", "name"},
    {"ENTRY", "text"},
    {"GRANT", "privilege"},
    {"REVOKE", "privilege"},
    {"DEBUG_PATH", "folder"},
    {"PATH", "path"},
    {"STATS", "database"},
    {"NOW", "database"},
    {"ASYNC", "database"},
    {"EXISTS", "file"},
    {"DELETE", "file"},
    {"DOWNLOAD", "file"},
    {"UPLOAD", "file"},
    {"ATTACH", "file"},
    {"DETACH", "alias"},
    {"FOR", "database"},
    {"LOGIN", "user"},
};

bool same(const char* a, const char* b) {
    return a && b && kestrix_strcmpi(a, b) == 0;
}

const char* lookup(const Placeholder* table, size_t n, const std::string& before) {
    for (size_t i = 0; i < n; ++i)
        if (same(table[i].before, before.c_str())) return table[i].name;
    return nullptr;
}

// The name of the argument at token `i` of `r`.
std::string argument_name(const command_record& r, int i) {
    const char* prev = i > 0 ? r.tokens[i - 1] : nullptr;
    if (!prev || prev[0] == '%') return "value";
    const char* prev2 = i > 1 && r.tokens[i - 2][0] != '%' ? r.tokens[i - 2] : nullptr;
    if (prev2) {
        if (const char* name =
                lookup(PAIR_NAMES, std::size(PAIR_NAMES), std::string(prev2) + " " + prev))
            return name;
    }
    if (same(prev, "TO")) {
        if (same(r.tokens[0], "RENAME") || same(r.tokens[1], "RENAME")) return "new name";
        return same(r.tokens[0], "SHOW") ? "to" : "value";
    }
    if (const char* name = lookup(WORD_NAMES, std::size(WORD_NAMES), prev)) return name;
    std::string name = prev;
    for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return name;
}

// The name of a "%%" argument (all remaining words).
std::string rest_name(const command_record& r, int i) {
    const char* prev = i > 0 ? r.tokens[i - 1] : "";
    if (strncmp(prev, "DEBUG_", 6) == 0 || same(prev, "EXECUTE") || same(prev, "SELECT"))
        return "sql";
    if (same(prev, "SET") || same(prev, "AS")) return "changes";
    return "text";
}

int send_command_list(client* c) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) {
        client_seterror(c, ERR_MEMORY, "%s", NO_SCRATCH);
        return CMD_FAILED;
    }
    auto exec = [scratch](const char* sql) {
        return sqlite3_exec(scratch, sql, nullptr, nullptr, nullptr);
    };
    exec("DROP TABLE IF EXISTS command_list;");
    int rc = exec(
        "CREATE TABLE command_list (command TEXT, context TEXT, privilege TEXT, needs_database "
        "INTEGER);");
    {
        Stmt ins(scratch, "INSERT INTO command_list VALUES (?1, ?2, ?3, ?4);");
        command_visit([&](const command_record& r) {
            // Commands that are only ever refused are no help to anyone.
            if (rc != SQLITE_OK || r.handler == DoCommandNotSupported) return;
            ins.bind(1, command_syntax(r))
                .bind(2, r.kind == KIND_EXECUTE ? "EXECUTE" : "SELECT")
                .bind(3, privilege_name(r.privilege))
                .bind(4, r.needs_database);
            if (ins.step() != SQLITE_DONE) rc = SQLITE_ERROR;
            ins.reset();
        });
        if (!ins.ok()) rc = SQLITE_ERROR;
    }
    int result = CMD_REPLIED;
    if (rc != SQLITE_OK) {
        client_seterror(c, ERR_SQLITE, "%s", sqlite3_errmsg(scratch));
        result = CMD_FAILED;
    } else if (!kestrix_select_internal(c, scratch,
                                        "SELECT * FROM command_list ORDER BY command;")) {
        result = CMD_FAILED;
    }
    exec("DROP TABLE IF EXISTS command_list;");
    return result;
}

// Who a log line about a closed session names. REQUIRES: workers_mutex held.
std::string session_label(const client& s) {
    std::string label = "session " + std::to_string(s.id) + " (" + s.address;
    // A served session's user name may be changing under its worker.
    if (!s.serving) label += ", user " + s.username;
    return label + ")";
}

struct LoginKind {
    int enable_code;
    int disable_code;
    const char* preference;
    aint* flag;
};

const LoginKind LOGIN_KINDS[] = {
    {164, 168, "JSON_CONNECT_ENABLED", &settings.json_connect_enabled},
    {165, 169, "CLEAR_CONNECT_ENABLED", &settings.clear_connect_enabled},
    {166, 170, "ENCRYPT_CONNECT_ENABLED", &settings.encrypt_connect_enabled},
    {167, 171, "TOKEN_CONNECT_ENABLED", &settings.token_connect_enabled},
};

}  // namespace

std::string command_syntax(const command_record& r) {
    std::string text;
    for (int i = 0; i < COMMAND_MAX_TOKENS && r.tokens[i]; ++i) {
        const char* t = r.tokens[i];
        if (!text.empty()) text += ' ';
        if (strcmp(t, "%%%") == 0)
            text += "[<" + argument_name(r, i) + ">]";
        else if (strncmp(t, "%%", 2) == 0)
            text += "<" + rest_name(r, i) + ">";
        else if (t[0] == '%')
            text += "<" + argument_name(r, i) + ">";
        else
            text += t;
    }
    return text;
}

long info_hours_running(time_t start, time_t now) {
    const long hours = static_cast<long>((now - start) / 3600);
    return std::max(hours, 1L);
}

int DoShowInfo(client* c, char** args, int code) {
    KeyValueTable t(c, "Info");
    add_server_rows(t);
    return t.send("key, value", code == 54 ? args[0] : nullptr);
}

int DoShowMyInfo(client* c, char** args, int code) {
    KeyValueTable t(c, "info");
    add_session_rows(t, c);
    return t.send("*", code == 107 ? args[0] : nullptr);
}

int DoShowConnections(client* c, char**, int) {
    const int sent = kestrix_select_internal(
        c, settings.inmemorydb,
        "SELECT id, address, username, connection_date, last_activity, database, client_version, "
        "client_type, language, connection_type FROM Clients ORDER by id;");
    return sent ? CMD_REPLIED : CMD_FAILED;
}

int DoShowCommands(client* c, char**, int) {
    return send_command_list(c);
}

int DoCloseConnection(client* c, char** args, int) {
    const long long id = strtoll(args[0], nullptr, 0);
    if (id <= 0) {
        client_seterror(c, ERR_GENERIC, "Invalid client ID.");
        return CMD_FAILED;
    }
    if (id == c->id) {
        client_seterror(c, ERR_GENERIC, "You can't disconnect yourself in this way!.");
        return CMD_FAILED;
    }
    if (id > UINT32_MAX) return CMD_DONE;  // no session has such an id
    std::string closed;
    client_disconnect_when(static_cast<uint32_t>(id), [&closed](const client& s) {
        closed = session_label(s);
        return true;
    });
    if (!closed.empty()) {
        std::string text = "Connection of " + closed + " closed by session " +
                           std::to_string(c->id) + " (user " + c->username + ")";
        log_system(text.c_str());
    }
    return CMD_DONE;
}

int DoEnableDisableConnection(client* c, char**, int code) {
    for (const LoginKind& k : LOGIN_KINDS) {
        if (code != k.enable_code && code != k.disable_code) continue;
        const bool enable = code == k.enable_code;
        *k.flag = enable ? 1 : 0;
        if (!pref_write(k.preference, enable ? "1" : "0")) {
            client_seterror(c, ERR_GENERIC,
                            "Command cannot be completed due to an internal error.");
            return CMD_FAILED;
        }
        return CMD_DONE;
    }
    client_seterror(c, ERR_GENERIC, "Command cannot be completed due to an internal error.");
    return CMD_FAILED;
}

// The reply goes out first; then the session ends, the listening socket is
// shut (which wakes the accept loop) and the main thread, leaving the loop,
// runs the ordered shutdown.
int DoQuit(client* c, char**, int) {
    std::string text =
        "QUIT SERVER by session " + std::to_string(c->id) + " (user " + c->username + ")";
    log_system(text.c_str());
    c->no_rearm = 1;
    client_sendack(c, 0);
    client_disconnect(c);
    settings.running = 0;
    for (aint* socket : {&settings.listen_socket, &settings.pg_listen_socket}) {
        if (int fd = socket->exchange(0); fd != 0) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }
    return CMD_REPLIED;
}
