// authorizer.h - the privilege check of SQL statements, the SQLite
// authorizer that applies it to everything a session compiles, and the one
// way client text is compiled on a session connection.
#pragma once

#include <sqlite3.h>

#include <string>

struct client;

// Authorizer answers (the values of SQLITE_OK and SQLITE_DENY).
enum { AUTH_ALLOWED = 0, AUTH_DENIED = 1 };

// Whether the session may exercise privilege `code` on `table` (NULL or
// empty: "*") of its current database ("*" when none): AUTH_ALLOWED or
// AUTH_DENIED. Answers come from a 50-entry cache when the same check ran
// since the rights were last loaded.
int check_sql_authorization(client* c, int code, const char* table);
// The same check on a named database (an attached one).
int check_sql_authorization_on(client* c, int code, const char* database, const char* table);

// The callback installed with sqlite3_set_authorizer on session connections;
// `user` is the session. Answers SQLITE_IGNORE only for the file column of
// pragma_database_list, which non-administrators see empty.
int kestrix_authorizer(void* user, int action, const char* arg1, const char* arg2,
                       const char* database, const char* trigger);

// Compiles one statement of client text on a session connection, like
// sqlite3_prepare_v2. The authorizer's per-statement memory is emptied
// before and after, so nothing one statement was allowed reaches another; a
// statement that returns rows never uses the DELETE exemption (it is compiled
// again without it and fails like any read without SELECT), and PRAGMA
// database_list of a non-administrator lists the schemas without their files.
int authorizer_prepare(client* c, sqlite3* db, const char* sql, sqlite3_stmt** stmt,
                       const char** tail);
// Runs every statement of `sql` on the session's connection in turn, as
// kestrix_exec does, each compiled with authorizer_prepare.
int authorizer_exec(client* c, const char* sql);

// Raises the privilege generation, so every session reloads its rights at its
// next check. Called after every change of users, groups or grants.
void privileges_changed();

// Files no client session may open as a database, administrators included:
// the settings database and the log. `file` is a path or a "file:" URI.
bool authorizer_protected_file(const char* file);
// The user database (a file of the databases folder, or of its own PATH)
// that `file` is, "" when it is none.
std::string authorizer_database_of_file(const char* file);
