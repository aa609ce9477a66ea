// prefs_cmds.cpp - SHOW PREFERENCES, SHOW PREFERENCE, SET PREFERENCE and
// DROP PREFERENCE.
//
// Preferences are rows of the settings database's Preferences table; a
// change goes through pref_notify, which applies it at once where the key
// allows it and stores it, so that the next start reads it again. Keys and
// values reach SQL only as bound parameters.
//
// The limits that have a built-in default and are stored only when an
// administrator sets them (LOGIN_TIMEOUT, IDLE_TRANSACTION_TIMEOUT,
// HEAP_LIMIT) are listed with the value in effect while they have no row, so
// the listing names every limit that can be set.
#include <sqlite3.h>

#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/users_show.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// The stored rows, then the in-effect values of the limits without a row.
// ?1..?6 are those limits' keys and values; ?7, when bound, selects one key.
constexpr const char* PREFERENCE_ROWS =
    "SELECT key, value FROM ("
    "SELECT key, value FROM Preferences "
    "UNION ALL SELECT column1, column2 FROM (VALUES (?1, ?2), (?3, ?4), (?5, ?6)) AS d "
    "WHERE NOT EXISTS (SELECT 1 FROM Preferences p WHERE p.key = d.column1))";

void bind_limits(Stmt& st) {
    st.bind(1, "LOGIN_TIMEOUT")
        .bind(2, std::to_string(settings.login_timeout.load()))
        .bind(3, "IDLE_TRANSACTION_TIMEOUT")
        .bind(4, std::to_string(settings.idle_transaction_timeout.load()))
        .bind(5, "HEAP_LIMIT")
        .bind(6, std::to_string(settings.heap_limit.load()));
}

int fail(client* c, const char* message) {
    client_seterror(c, ERR_GENERIC, "%s", message);
    return CMD_FAILED;
}

bool is_key(const char* key, const char* name) {
    return kestrix_strcmpi(key, name) == 0;
}

}  // namespace

int DoShowPreferences(client* c, char**, int) {
    Stmt st(settings.settings_db,
            (std::string(PREFERENCE_ROWS) + " WHERE key NOT LIKE 'HTTP_%' ORDER BY key;").c_str());
    bind_limits(st);
    return send_rows(c, st);
}

int DoShowPreference(client* c, char** args, int) {
    Stmt st(settings.settings_db,
            (std::string(PREFERENCE_ROWS) + " WHERE key = ?7 COLLATE NOCASE LIMIT 1;").c_str());
    bind_limits(st);
    st.bind(7, args[0]);
    return send_rows(c, st);
}

int DoSetPreference(client* c, char** args, int) {
    const char* key = args[0];
    const char* value = args[1];
    if (kestrix_strcasestr(key, "_PATH") && !file_exists(value))
        return fail(c, "Specified path doesn't exist on the server.");
    if (is_key(key, "TOKEN_CONNECTIONS_ONLY") && settings.secret_token.get().empty())
        return fail(c,
                    "TOKEN_CONNECTIONS_ONLY setting cannot be changed if SECRET_TOKEN is not set.");
    if (!pref_notify(key, value))
        return fail(c, "An error occured while setting preference key (probably wrong value).");
    return CMD_DONE;
}

int DoDropPreference(client* c, char** args, int) {
    if (!pref_delete(args[0]))
        return fail(c, "Command cannot be completed due to an internal error.");
    pref_drop(args[0]);
    return CMD_DONE;
}
