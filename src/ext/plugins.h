// plugins.h - plug-ins and external engines as the rest of the server sees
// them: loading at start-up, registration into new connections, the login
// hooks, and unloading at exit.
//
// Plug-ins (plugins.cpp) are loaded once by plugins_load before the server
// accepts clients; the list and the hook pointers are written only then and
// read without locks afterwards. Engines are in ext/engines.h.
#pragma once

#include <sqlite3.h>

void plugins_load();
// Registers what the plug-ins add into a new session connection (their SQL
// functions, collations and tokenizers, and the SQLite extensions); with
// NULL, the call that ends loading. Runs before the connection's authorizer
// is installed.
void plugins_register(sqlite3* db);
void plugins_exit();

// Loads the engines folder (engines.cpp).
void engines_load();

// The authentication hooks: 1 when no plug-in installed one, else the hook's
// answer (0 refuses). `token` may be NULL; `local_time` is
// "%Y-%m-%d %H:%M:%S". Called only while settings.plugins_loaded is set.
int do_plugin_auth_connect(const char* user, const char* token, const char* address,
                           const char* local_time);
int do_plugin_auth_database(const char* user, const char* token, const char* address,
                            const char* local_time, const char* database);
