// engines.cpp - external database engines.
//
// Model. Engines are shared objects of the engines folder whose names
// contain ".so" and "_kestrix_engine."; each must export the nine entry
// points of kestrix_engine.h. They load in file-name order at start-up, at
// most ENGINE_MAX of them, and stay loaded. A session selects one with USE
// DATABASE engine:database: the connection text comes from the
// EnginePreferences row CONNECTION_DATA of that engine and database for one
// of the user's groups (else for every group, group 0), its first "%port%"
// becomes the server's port, and the engine's connect answers the handle
// kept in `ext_conn`. The engine answers the client through the engine
// service table: errors, affected rows, row ids and cursors in the server's
// own layout.
//
// Invariants. The engine list is written only by engines_load on the
// start-up thread and read without locks afterwards. A session is on an
// engine exactly while `ext_conn` is set; `ext_engine` is then its engine.
// Every call that answers -1 (connection lost) reconnects once with the
// kept text and runs again, with the first attempt's error cleared; a lost
// connection that cannot be restored ends the session's engine connection
// and is reported as an error, never as success. The connection text may
// hold a password: it is kept only in the session and never logged.
#include "ext/engines.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/sqlite_raii.h"
#include "ext/guard.h"
#include "ext/plugin_internal.h"
#include "ext/plugins.h"
#include "kestrix_engine.h"
#include "net/client.h"
#include "query/cursor.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// At most this many engines are registered.
constexpr size_t ENGINE_MAX = 23;
constexpr int ENGINE_ERROR = KESTRIX_ENGINE_ERROR;

}  // namespace

struct engine_record {
    void* handle = nullptr;
    std::string name;
    int init_result = 0;
    const char* guard_name = "";
    void* (*connect)(kestrix_client*, const char*) = nullptr;
    int (*close)(kestrix_client*) = nullptr;
    int (*execute)(kestrix_client*, const char*) = nullptr;
    int (*select)(kestrix_client*, const char*) = nullptr;
    int (*tables)(kestrix_client*) = nullptr;
    int (*tableinfo)(kestrix_client*, const char*) = nullptr;
};

namespace {

std::vector<std::unique_ptr<engine_record>> engines_list;  // written only at start-up

kestrix_client* as_engine_session(client* c) {
    return reinterpret_cast<kestrix_client*>(c);
}
client* session_of(kestrix_client* s) {
    return reinterpret_cast<client*>(s);
}
cursor* cursor_of(kestrix_cursor* k) {
    return reinterpret_cast<cursor*>(k);
}

// --- The engine service table --------------------------------------------

void* svc_client_getdb(kestrix_client* s) {
    return s ? session_of(s)->ext_conn : nullptr;
}

void svc_set_error(kestrix_client* s, int code, const char* message) {
    if (s) client_seterror(session_of(s), code, "%s", message ? message : "");
}

void svc_set_affectedrows(kestrix_client* s, int count) {
    if (s) session_of(s)->changes = count;
}

void svc_set_lastrowid(kestrix_client* s, int64_t rowid) {
    if (s) session_of(s)->last_rowid = rowid;
}

void svc_senderror(kestrix_client* s) {
    if (s) client_senderror(session_of(s));
}

// Sends the cursor's content; the record itself stays the engine's.
int svc_sendcursor(kestrix_client* s, kestrix_cursor* k) {
    client* c = session_of(s);
    cursor* engine_cursor = cursor_of(k);
    if (!c || !engine_cursor) return 0;
    if (c->is_json) {
        client_sendreply(c, 7015,
                         "Query results of JSON sessions are not supported in this version.");
        return 1;
    }
    cursor* reply = cursor_new();
    if (!reply) return 0;
    reply->done = 1;
    reply->ncols = engine_cursor->ncols;
    reply->nrows = engine_cursor->nrows;
    reply->data.swap(engine_cursor->data);
    reply->sizes.swap(engine_cursor->sizes);
    return client_sendcursor(c, reply);  // frees `reply`
}

kestrix_cursor* svc_cursor_allocate(int rows, int columns) {
    if (columns <= 0) return nullptr;
    cursor* cur = cursor_new();
    if (!cur) return nullptr;
    cur->done = 1;
    cur->ncols = columns;
    cur->nrows = rows < 0 ? 0 : static_cast<uint32_t>(rows);
    const uint64_t m = static_cast<uint64_t>(std::max(settings.max_memalloc.load(), 0));
    const uint64_t n = static_cast<uint64_t>(columns);
    const uint64_t r = rows < 100 ? 101 : static_cast<uint64_t>(rows) + 1;
    try {
        cur->data.reserve(std::min(m, n * 512) + std::min(m, n * r * 512));
        cur->sizes.reserve(std::min(m, n * 4) + std::min(m, n * r * 4));
    } catch (const std::exception&) {
        cursor_free(cur);
        return nullptr;
    }
    return reinterpret_cast<kestrix_cursor*>(cur);
}

void svc_cursor_release(kestrix_cursor* k) {
    cursor_free(cursor_of(k));
}

bool append(std::vector<unsigned char>& area, const void* bytes, size_t length) {
    const size_t used = area.size(), allocated = area.capacity();
    if (!buffer_realloc(area, length)) {
        std::string line = "buffer_realloc failed (req: " + std::to_string(length) +
                           " used: " + std::to_string(used) +
                           " alloc: " + std::to_string(allocated) + ")";
        log_system(line.c_str());
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    area.insert(area.end(), p, p + length);
    return true;
}

int svc_cursor_copy_char(kestrix_cursor* k, const void* bytes, int length) {
    cursor* cur = cursor_of(k);
    if (!cur || length < 0 || (!bytes && length > 0)) return 0;
    return append(cur->data, bytes, static_cast<size_t>(length)) ? 1 : 0;
}

int svc_cursor_copy_int(kestrix_cursor* k, int value) {
    cursor* cur = cursor_of(k);
    if (!cur) return 0;
    const auto v = static_cast<uint32_t>(value);
    const unsigned char be[4] = {static_cast<unsigned char>(v >> 24),
                                 static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return append(cur->sizes, be, sizeof(be)) ? 1 : 0;
}

void svc_cursor_set_nrows(kestrix_cursor* k, int rows) {
    if (cursor* cur = cursor_of(k)) cur->nrows = rows < 0 ? 0 : static_cast<uint32_t>(rows);
}

const kestrix_engine_services engine_services = {
    .client_getdb = svc_client_getdb,
    .set_error = svc_set_error,
    .set_affectedrows = svc_set_affectedrows,
    .set_lastrowid = svc_set_lastrowid,
    .senderror = svc_senderror,
    .sendcursor = svc_sendcursor,
    .cursor_allocate = svc_cursor_allocate,
    .cursor_release = svc_cursor_release,
    .cursor_copy_char = svc_cursor_copy_char,
    .cursor_copy_int = svc_cursor_copy_int,
    .cursor_set_nrows = svc_cursor_set_nrows,
    .get_fixed_path = get_fixed_path,
    .build_path = build_path,
};

static_assert(sizeof(kestrix_engine_services) == KESTRIX_ENGINE_SERVICES_COUNT * sizeof(void*),
              "the engine service table is 13 pointers");

// --- Loading ---------------------------------------------------------------

void log_engine(const char* format, const char* name) {
    char line[1024];
    snprintf(line, sizeof(line), format, name);
    log_system(line);
}

bool qualifies(const char* name) {
    return kestrix_strcasestr(name, ".so") && kestrix_strcasestr(name, "_kestrix_engine.");
}

// Empty when the file may be loaded; else why not.
std::string unsafe_engine_file(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "the file is writable by other users";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "the file belongs to another user";
    return std::string();
}

template <typename Fn>
bool find(void* handle, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(dlsym(handle, name));
    return *out != nullptr;
}

// Opens and starts one engine file; NULL when it is refused (logged).
std::unique_ptr<engine_record> engine_open(const char* path, const char* file) {
    auto e = std::make_unique<engine_record>();
    e->handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!e->handle) {
        if (debugging()) debug_write("engine %s: %s", file, dlerror());
        return nullptr;
    }
    int (*internal_init)(const kestrix_engine_services*) = nullptr;
    int (*init)() = nullptr;
    void (*info)(const char**, const char**, const char**, const char**) = nullptr;
    void* h = e->handle;
    const bool complete = find(h, "kestrix_engine_internal_init", &internal_init) &&
                          find(h, "kestrix_engine_init", &init) &&
                          find(h, "kestrix_engine_info", &info) &&
                          find(h, "kestrix_engine_connect", &e->connect) &&
                          find(h, "kestrix_engine_close", &e->close) &&
                          find(h, "kestrix_engine_execute", &e->execute) &&
                          find(h, "kestrix_engine_select", &e->select) &&
                          find(h, "kestrix_engine_tables", &e->tables) &&
                          find(h, "kestrix_engine_tableinfo", &e->tableinfo);
    if (!complete) {
        log_engine(
            "Unable to load external database engine %s because some internal functions are "
            "missed.",
            file);
        dlclose(h);
        return nullptr;
    }
    e->guard_name = plugin_lasting_name(file);
    const char *name = nullptr, *t1 = nullptr, *t2 = nullptr, *t3 = nullptr;
    {
        ExtensionCall guard(e->guard_name, "kestrix_engine_init");
        e->init_result = internal_init(&engine_services);
        if (init() == 0) {
            log_engine("Unable to init external database engine %s.", file);
            dlclose(h);
            return nullptr;
        }
        info(&name, &t1, &t2, &t3);
    }
    if (!name || !*name) {
        log_engine("Unable to register external database engine %s.", file);
        dlclose(h);
        return nullptr;
    }
    e->name = name;
    char line[2048];
    snprintf(line, sizeof(line), "External Engine %s (%s - %s - %s) successfully loaded.", name,
             t1 ? t1 : "N/A", t2 ? t2 : "N/A", t3 ? t3 : "N/A");
    log_system(line);
    printf("%s\n", line);
    return e;
}

}  // namespace

void engines_load() {
    char folder[KESTRIX_PATH_MAX];
    get_fixed_path(folder, PATH_ENGINES);
    DIR* dir = dir_init(folder);
    if (!dir) return;
    std::vector<std::string> names;
    while (const char* name = dir_read(dir))
        if (qualifies(name)) names.emplace_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& file : names) {
        if (engines_list.size() >= ENGINE_MAX) {
            log_engine(
                "Maximum number of allowed external engines reached. %s cannot be registered.",
                file.c_str());
            continue;
        }
        char path[KESTRIX_PATH_MAX];
        build_path(path, folder, file.c_str());
        if (std::string why = unsafe_engine_file(path); !why.empty()) {
            std::string line = "Unable to load external database engine " + file + " (" + why + ")";
            log_system(line.c_str());
            continue;
        }
        extension_guard_install();
        if (auto e = engine_open(path, file.c_str())) engines_list.push_back(std::move(e));
    }
}

const kestrix_engine_services* engine_service_table() {
    return &engine_services;
}

engine_record* engine_load(const char* name) {
    if (!name) return nullptr;
    for (auto& e : engines_list)
        if (kestrix_strcmpi(e->name.c_str(), name) == 0) return e.get();
    return nullptr;
}

const char* engine_name(const engine_record* e) {
    return e ? e->name.c_str() : "";
}

// --- Calls on a session's connection -----------------------------------------

namespace {

void clear_error(client* c) {
    c->error_code = 0;
    c->error_msg[0] = 0;
}

// Leaves the engine after a connection that could not be restored. A
// handle still set is the engine's to release; after a failed reconnect the
// engine's connect has released the old one.
void drop_engine_connection(client* c) {
    if (c->ext_conn && c->ext_engine) {
        ExtensionCall guard(c->ext_engine->guard_name, "kestrix_engine_close");
        c->ext_engine->close(as_engine_session(c));
    }
    c->ext_conn = nullptr;
    c->ext_engine = nullptr;
    c->ext_dbname.clear();
    c->ext_conninfo.clear();
    if (c->error_code == 0)
        client_seterror(c, ENGINE_ERROR, "The connection to the external engine was lost.");
}

// Runs `call` and, when it answers -1, reconnects once and runs it again.
template <typename Call>
int with_reconnect(client* c, const char* entry, Call call) {
    engine_record* e = c->ext_engine;
    if (!e || !c->ext_conn) {
        client_seterror(c, 7015, "No external engine set");
        return 0;
    }
    int answer;
    {
        ExtensionCall guard(e->guard_name, entry);
        answer = call(e);
    }
    if (answer != -1) return answer;
    if (c->ext_conninfo.empty()) {
        drop_engine_connection(c);
        return 0;
    }
    clear_error(c);
    {
        ExtensionCall guard(e->guard_name, "kestrix_engine_connect");
        c->ext_conn = e->connect(as_engine_session(c), c->ext_conninfo.c_str());
    }
    if (!c->ext_conn) {
        drop_engine_connection(c);
        return 0;
    }
    clear_error(c);
    {
        ExtensionCall guard(e->guard_name, entry);
        answer = call(e);
    }
    if (answer != -1) return answer;
    drop_engine_connection(c);
    return 0;
}

}  // namespace

int engine_connect(client* c, const char* conninfo) {
    engine_record* e = c->ext_engine;
    if (!e) return 0;
    ExtensionCall guard(e->guard_name, "kestrix_engine_connect");
    c->ext_conn = e->connect(as_engine_session(c), conninfo);
    return c->ext_conn ? 1 : 0;
}

void engine_close(client* c) {
    engine_record* e = c->ext_engine;
    c->ext_dbname.clear();
    c->ext_conninfo.clear();
    if (e && c->ext_conn) {
        ExtensionCall guard(e->guard_name, "kestrix_engine_close");
        e->close(as_engine_session(c));
    }
    c->ext_conn = nullptr;
    c->ext_engine = nullptr;
}

int engine_execute(client* c, const char* sql) {
    c->changes = 0;
    return with_reconnect(c, "kestrix_engine_execute", [c, sql](engine_record* e) {
        return e->execute(as_engine_session(c), sql);
    });
}

int engine_select(client* c, const char* sql) {
    return with_reconnect(c, "kestrix_engine_select", [c, sql](engine_record* e) {
        return e->select(as_engine_session(c), sql);
    });
}

int engine_tables(client* c) {
    return with_reconnect(c, "kestrix_engine_tables",
                          [c](engine_record* e) { return e->tables(as_engine_session(c)); });
}

int engine_tableinfo(client* c, const char* table) {
    return with_reconnect(c, "kestrix_engine_tableinfo", [c, table](engine_record* e) {
        return e->tableinfo(as_engine_session(c), table);
    });
}
