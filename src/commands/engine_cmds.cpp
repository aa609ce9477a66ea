// engine_cmds.cpp - the commands of external engines: the engine
// preferences (connection texts per engine, database and group) and the
// direct ENGINE EXECUTE / ENGINE SELECT commands.
//
// A connection text may hold a password: the listing shows it masked (the
// stored value is unchanged), and the log masks the command text (the words
// after KEY). Group names that are no group stand for group 0, every group,
// which the listing prints as "*".
#include <cctype>
#include <cstring>
#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/sqlite_raii.h"
#include "ext/engines.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// Shared by set and drop: args[0] is the engine, args[1] the database, args[3] the key; args[2],
// the group name, is converted by the caller.
void delete_engine_preference(char** args, int groupid) {
    Stmt(settings.settings_db,
         "DELETE FROM EnginePreferences WHERE engine=?1 AND groupid=?2 AND databasename=?3 AND "
         "key=?4;")
        .bind(1, args[0])
        .bind(2, groupid)
        .bind(3, args[1])
        .bind(4, args[3])
        .run();
}

// The statement after "ENGINE EXECUTE " or "ENGINE SELECT ".
const char* statement_after_words(const char* text) {
    const char* p = text;
    // Skips two words, e.g. "ENGINE SELECT x" stops at the blank after SELECT.
    for (int word = 0; word < 2; ++word) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    }
    // Exactly one separator is skipped; any further blanks stay at the start of the statement.
    if (*p) ++p;
    return p;
}

}  // namespace

int DoSetEnginePreference(client* c, char** args, int) {
    const int groupid = get_groupid(args[2]);
    // Deleting first makes the insert a replacement; the delete's own outcome is not checked.
    delete_engine_preference(args, groupid);
    Stmt st(settings.settings_db,
            "INSERT INTO EnginePreferences (engine, databasename, key, value, groupid) VALUES "
            "(?1, ?2, ?3, ?4, ?5);");
    st.bind(1, args[0]).bind(2, args[1]).bind(3, args[3]).bind(4, args[4]).bind(5, groupid);
    if (st.run() != SQLITE_DONE) {
        client_seterror(c, 7009, "%s", sqlite3_errmsg(settings.settings_db));
        return CMD_FAILED;
    }
    return CMD_DONE;
}

int DoDropEnginePreference(client*, char** args, int) {
    // Answers OK whether or not a row matched.
    delete_engine_preference(args, get_groupid(args[2]));
    return CMD_DONE;
}

int DoShowEnginePreferences(client* c, char**, int) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) {
        client_seterror(c, 7003,
                        "An error occured while trying to obtain in-memory database reference.");
        return CMD_FAILED;
    }
    // On a failed create the table is dropped, so the next listing can create it again.
    if (sqlite3_exec(scratch,
                     "CREATE TABLE EnginePreferences (engine TEXT, groupname TEXT, databasename "
                     "TEXT, key TEXT, value TEXT);",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        client_seterror(c, 7009, "%s", sqlite3_errmsg(scratch));
        sqlite3_exec(scratch, "DROP TABLE EnginePreferences;", nullptr, nullptr, nullptr);
        return CMD_FAILED;
    }
    // A group id with no row in Groups yields a NULL name, shown as "*".
    Stmt rows(settings.settings_db,
              "SELECT engine, ifnull(groupname, '*') AS groupname, databasename, key, value FROM "
              "EnginePreferences LEFT JOIN Groups ON (Groups.groupid = "
              "EnginePreferences.groupid);");
    Stmt insert(scratch,
                "INSERT INTO EnginePreferences (engine, groupname, databasename, key, value) "
                "VALUES (?1, ?2, ?3, ?4, ?5);");
    while (rows.step() == SQLITE_ROW) {
        for (int i = 0; i < 4; ++i) insert.bind(i + 1, rows.text_at(i));
        // Only the value column passes through the mask; the stored row is not changed.
        insert.bind(5, engine_mask_conninfo(rows.text_at(4)));
        insert.run();
        // Reset so the same statement can be bound to the next row.
        insert.reset();
    }
    const int sent = kestrix_select_internal(
        c, scratch, "SELECT engine, groupname, databasename, key, value FROM EnginePreferences;");
    // The scratch table is dropped whether or not the cursor was sent.
    sqlite3_exec(scratch, "DROP TABLE EnginePreferences;", nullptr, nullptr, nullptr);
    return sent ? CMD_REPLIED : CMD_FAILED;
}

int DoExecuteEngine(client* c, char**, int code) {
    if (!c->ext_conn) {
        client_seterror(c, 7015, "No external engine set");
        return CMD_FAILED;
    }
    const std::string text = client_getfield_text(c, 1);
    // Texts of 11 characters or fewer are refused; 12 characters pass.
    if (text.size() + 1 <= 12) {
        client_seterror(c, 7015, "Invalid engine sql command");
        return CMD_FAILED;
    }
    const char* sql = statement_after_words(text.c_str());
    // Code 216 runs the statement without a result set and judges success by the session's error
    // code; any other code selects and sends the engine's result.
    if (code == 216) {
        engine_execute(c, sql);
        return c->error_code != 0 ? CMD_FAILED : CMD_DONE;
    }
    return engine_reply_result(c, engine_select(c, sql));
}
