// plugins.cpp - loading plug-ins at start-up, registering them into new
// connections, the login hooks, and unloading at exit.
//
// Model. The plug-ins folder holds bare shared objects (".so") and packages
// (".kestrixplugin", unpacked into the cache folder by package.cpp). Files
// load in file-name order, so that which plug-in comes "later" (its hooks
// replace an earlier one's) does not depend on the file system. A file whose
// display name (the file name without its last extension) is marked in
// PluginPreferences is skipped. An object is either an SQLite loadable
// extension, loaded again into every session connection, or a server
// plug-in with the entry points of kestrix_plugin.h, opened once with the
// dynamic loader and handed the service table.
//
// Invariants. `plugin_list` and the hook pointers are written only by
// plugins_load on the start-up thread, before any worker serves a client,
// and only read afterwards (without locks). Command registration is open
// while `gstartup_time` is 1, SQL registration once it is 0. A file that
// other users may write is never loaded: whoever can change it could run
// code in the server.
#include "ext/plugins.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sqlite_raii.h"
#include "ext/guard.h"
#include "ext/plugin_internal.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"
#include "server/util.h"

std::atomic<int> gstartup_time{1};

namespace {

using main_fn = int (*)(const kestrix_services*);
using init_fn = void (*)();
using info_fn = void (*)(const char**, const char**, const char**, const char**);
using activate_fn = void (*)(void**, void**);
using auth_connect_fn = int (*)(const char*, const char*, const char*, const char*);
using auth_database_fn = int (*)(const char*, const char*, const char*, const char*, const char*);

std::vector<std::unique_ptr<plugin_record>> plugin_list;  // written only while loading
auth_connect_fn plugin_auth_connect = nullptr;
auth_database_fn plugin_auth_database = nullptr;
const char* hooks_owner = "";  // guard name of the plug-in whose hooks are installed

template <typename Fn>
Fn entry(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Loads `path` as an SQLite extension into `db` through the C interface
// only; the SQL function load_extension() stays off. Answers the error text
// (empty on success).
std::string load_extension_into(sqlite3* db, const char* path) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* error = nullptr;
    const int rc = sqlite3_load_extension(db, path, nullptr, &error);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    std::string message;
    if (rc != SQLITE_OK) message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    return message;
}

bool is_sqlite_extension(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const bool ok = load_extension_into(db, path).empty();
    sqlite3_close(db);
    return ok;
}

// Empty when the file may be loaded; else why not.
std::string unsafe_file(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "the file is writable by other users";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "the file belongs to another user";
    return std::string();
}

void insert_listing(const plugin_record& p, const PluginTexts& t, const char* path,
                    const char* display_name) {
    Stmt st(settings.inmemorydb,
            "INSERT INTO Plugins (id, name, version, copyright, description, path, exename) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);");
    st.bind(1, p.loaded).bind(2, p.name).bind(3, t.version).bind(4, t.copyright);
    st.bind(5, t.description).bind(6, path).bind(7, display_name);
    st.run();
}

// A server plug-in's entry calls and hooks. False when the object is refused
// (it is then closed by the caller).
bool start_server_plugin(plugin_record& p, int kind, PluginTexts* listing) {
    auto main_entry = entry<main_fn>(p.handle, "kestrix_plugin_main");
    auto init_entry = entry<init_fn>(p.handle, "kestrix_plugin_init");
    auto info_entry = entry<info_fn>(p.handle, "kestrix_plugin_info");
    if (!(main_entry && init_entry && info_entry) && kind != PLUGIN_SERVER) return false;
    p.kind = PLUGIN_SERVER;
    const char *name = nullptr, *version = nullptr, *copyright = nullptr, *description = nullptr;
    {
        ExtensionCall guard(p.guard_name, "kestrix_plugin_main");
        if (main_entry) p.main_result = main_entry(build_resolver());
        if (init_entry) init_entry();
        if (info_entry) info_entry(&name, &version, &copyright, &description);
    }
    if (name && *name) p.name = std::string(name).substr(0, 128);
    *listing = PluginTexts{description, copyright, version};
    auto connect_hook = entry<auth_connect_fn>(p.handle, "kestrix_plugin_auth_connect");
    auto database_hook = entry<auth_database_fn>(p.handle, "kestrix_plugin_auth_database");
    if (connect_hook || database_hook) {
        settings.plugins_loaded = 1;
        plugin_auth_connect = connect_hook;
        plugin_auth_database = database_hook;
        hooks_owner = p.guard_name;
    }
    if (auto activate = entry<activate_fn>(p.handle, "kestrix_plugin_activate_extension")) {
        void* a = nullptr;
        void* b = nullptr;
        ExtensionCall guard(p.guard_name, "kestrix_plugin_activate_extension");
        activate(&a, &b);
    }
    p.register_entry = entry<void (*)(sqlite3*)>(p.handle, "kestrix_plugin_register");
    p.exit_entry = entry<void (*)()>(p.handle, "kestrix_plugin_exit");
    return true;
}

void close_handle(plugin_record& p) {
    if (p.handle) dlclose(p.handle);
    p.handle = nullptr;
}

}  // namespace

void plugin_log_refused(const char* display_name, const char* reason) {
    std::string line = std::string("Unable to load plugin ") + display_name + " (" + reason + ")";
    log_system(line.c_str());
}

const char* plugin_lasting_name(const std::string& text) {
    static std::mutex m;
    static std::deque<std::string> names;  // never shrinks: the reporter may read any of them
    std::lock_guard<std::mutex> g(m);
    names.push_back(text);
    return names.back().c_str();
}

void plugin_create(const char* path, const char* file_name, const PluginTexts& texts, int kind,
                   const char* display_name) {
    if (std::string why = unsafe_file(path); !why.empty())
        return plugin_log_refused(display_name, why.c_str());
    if (plugin_list.size() >= PLUGIN_MAX) {
        log_system("Maximum number of installed plugin reached!");
        return plugin_log_refused(display_name, "too many plug-ins");
    }
    auto p = std::make_unique<plugin_record>();
    p->guard_name = plugin_lasting_name(display_name);
    extension_guard_install();
    if (kind == PLUGIN_UNKNOWN) {
        ExtensionCall guard(p->guard_name, "sqlite3_extension_init");
        if (is_sqlite_extension(path)) kind = PLUGIN_SQLITE;
    }
    p->loaded = 1;
    p->name = file_name ? std::string(file_name).substr(0, 128) : "N/A";
    p->kind = kind;
    PluginTexts listing{"N/A", "N/A", "N/A"};
    bool server = false;
    if (kind != PLUGIN_SQLITE) {
        p->handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (!p->handle) {
            const char* error = dlerror();
            return plugin_log_refused(display_name, error ? error : "unknown error");
        }
        server = start_server_plugin(*p, kind, &listing);
        if (!server && kind == PLUGIN_UNKNOWN) {
            close_handle(*p);
            return plugin_log_refused(display_name,
                                      "neither an SQLite extension nor a server plug-in");
        }
    }
    if (!server) {
        close_handle(*p);
        p->kind = PLUGIN_SQLITE;
        p->path = path;
        if (texts.version) listing.version = texts.version;
        if (texts.copyright) listing.copyright = texts.copyright;
        if (texts.description) listing.description = texts.description;
    }
    insert_listing(*p, listing, path, display_name);
    plugin_list.push_back(std::move(p));
    std::string line = std::string("Plugin ") + display_name + " succesfully loaded";
    log_system(line.c_str());
}

int plugin_check_disabled(const char* file_name, std::string* display_name) {
    if (strlen(file_name) >= PLUGIN_NAME_LIMIT) return 1;
    std::string name = file_name;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    *display_name = name;
    Stmt st(settings.settings_db, "SELECT is_disabled FROM PluginPreferences WHERE pluginname=?1;");
    st.bind(1, name);
    return st.step() == SQLITE_ROW ? st.int_at(0) : 0;
}

void plugins_load() {
    if (!build_resolver()) {
        log_system("Unable to build plugin resolver");
        gstartup_time = 0;
        return;
    }
    char folder[KESTRIX_PATH_MAX], cache[KESTRIX_PATH_MAX];
    get_fixed_path(folder, PATH_PLUGINS);
    get_fixed_path(cache, PATH_PLUGIN_CACHE);
    DIR* dir = dir_init(folder);
    if (!dir) {
        log_system("Unable to open plugins directory.");
        gstartup_time = 0;
        return;
    }
    std::vector<std::string> names;
    while (const char* name = dir_read(dir)) names.emplace_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string display;
        if (plugin_check_disabled(name.c_str(), &display)) continue;
        char path[KESTRIX_PATH_MAX];
        build_path(path, folder, name.c_str());
        if (kestrix_strcasestr(name.c_str(), ".so"))
            plugin_create(path, name.c_str(), PluginTexts{}, PLUGIN_UNKNOWN, display.c_str());
        else if (kestrix_strcasestr(name.c_str(), ".kestrixplugin"))
            plugin_extract(path, cache, name.c_str(), display.c_str());
    }
    plugins_register(nullptr);
    gstartup_time = 0;
}

void plugins_register(sqlite3* db) {
    for (const auto& p : plugin_list) {
        if (p->kind == PLUGIN_SERVER) {
            if (!p->register_entry) continue;
            ExtensionCall guard(p->guard_name, "kestrix_plugin_register");
            p->register_entry(db);
        } else if (!p->path.empty() && db) {
            ExtensionCall guard(p->guard_name, "sqlite3_extension_init");
            std::string error = load_extension_into(db, p->path.c_str());
            if (!error.empty()) log_system(error.c_str());
        }
    }
}

void plugins_exit() {
    for (auto& p : plugin_list) {
        if (p->kind == PLUGIN_SERVER && p->handle) {
            if (p->exit_entry) {
                ExtensionCall guard(p->guard_name, "kestrix_plugin_exit");
                p->exit_entry();
            }
            close_handle(*p);
        }
    }
    plugin_list.clear();
    plugin_auth_connect = nullptr;
    plugin_auth_database = nullptr;
    if (settings.inmemorydb)
        sqlite3_exec(settings.inmemorydb, "DELETE FROM Plugins;", nullptr, nullptr, nullptr);
}

int do_plugin_auth_connect(const char* user, const char* token, const char* address,
                           const char* local_time) {
    if (!plugin_auth_connect) return 1;
    ExtensionCall guard(hooks_owner, "kestrix_plugin_auth_connect");
    return plugin_auth_connect(user, token, address, local_time);
}

int do_plugin_auth_database(const char* user, const char* token, const char* address,
                            const char* local_time, const char* database) {
    if (!plugin_auth_database) return 1;
    ExtensionCall guard(hooks_owner, "kestrix_plugin_auth_database");
    return plugin_auth_database(user, token, address, local_time, database);
}
