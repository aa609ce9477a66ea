// authorizer_state.h - what the SQL authorizer remembers for one session.
//
// Most of it lives for one statement only: the authorizer sees the callbacks
// of one compile at a time, and `authorizer_prepare` empties the statement
// part before every compile of client text, so nothing a statement allowed
// can reach the next one. The attached-schema map lives with the connection:
// it is a cache of which user database each attached schema holds, checked
// against the connection's own file name before every use.
#pragma once

#include <string>
#include <vector>

struct AttachedSchema {
    std::string schema;    // the alias, as SQLite reports it
    std::string file;      // sqlite3_db_filename of the schema when it was mapped
    std::string database;  // user database held there ("" : none)
};

struct AuthorizerState {
    // Per statement. While the session's `delete_authorized` is set, the
    // reads of this table (the DELETE's WHERE clause) need no SELECT.
    std::string delete_schema;
    std::string delete_table;
    bool delete_read_exempted = false;   // a read passed through the window
    bool strict = false;                 // compile without the DELETE window
    bool compiling = false;              // a top-level compile by authorizer_prepare runs
    bool ddl_authorized = false;         // a DROP or ALTER of this statement was allowed
    bool rewrite_database_list = false;  // the statement is PRAGMA database_list
    bool database_list_read = false;     // the statement reads pragma_database_list

    // Set only while the server compiles its own ATTACH of this database
    // (whose file it has resolved itself and binds as a parameter).
    std::string server_attach;

    // Per connection.
    std::vector<AttachedSchema> attached;
};
