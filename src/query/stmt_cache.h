// stmt_cache.h - the session's cache of compiled queries, keyed by the exact
// request text; owns the idle statements it holds.
//
// Only queries that take the cursor path and only read are kept: one SELECT
// statement (no EXPLAIN, not reading pragma_database_list, whose check
// depends on the compile) that sqlite3_stmt_readonly confirms. A statement
// is in the cache only while idle: stmt_cache_take hands it out (and forgets
// it), stmt_cache_give resets it and puts it back once its result is done, so
// a statement in use is never handed out twice and every other way out of a
// query simply finalizes it.
//
// What a cached statement skips is the compile, and with it the privilege
// checks of the authorizer. The cache is therefore emptied whenever an answer
// of those checks may have changed: a new privilege generation (every user,
// group and grant change bumps it), another connection (USE DATABASE, CLOSE
// DATABASE, a session lending its identity to a replay) and another
// automatic-rowid setting (it shapes the compiled query). A statement whose
// schema changed is dropped rather than reused: SQLite would compile it again
// at its first step, after the server sent the result's columns, and a
// rewritten rowid query may not compile at all where a fresh compile falls
// back to the plain one. Changes of this connection mark the statement
// expired; changes of other connections move main's schema version, which is
// part of the stamp; a connection with attached databases (whose versions it
// does not track) caches nothing.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

struct client;

struct stmt_cache_entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    uint32_t has_rowid = 0;
    uint64_t stamp = 0;  // rights at the compile, schema version it ran against
};

struct stmt_cache {
    std::vector<stmt_cache_entry> entries;   // most recently given back last
    sqlite3* db = nullptr;                   // the connection the statements belong to
    uint32_t rights = 0;                     // privilege generation and rowid setting they assume
    sqlite3_stmt* schema_version = nullptr;  // PRAGMA main.schema_version on `db`
};

constexpr size_t STMT_CACHE_LIMIT = 16;

// What a compile on the session's connection depends on besides the text:
// the privilege generation, the automatic-rowid setting and main's schema
// version. A caller reads it before it compiles and hands it back with the
// statement; 0 when nothing compiled now may be cached.
uint64_t stmt_cache_stamp(client* c);
// The cheaper way for a statement compiled just now: the rights are read
// before the compile (stmt_cache_rights) and main's schema version once its
// first step answered a row, inside the read transaction the step holds, so
// the stamp costs no transaction of its own. The version is the one the
// statement runs against: if the schema moved after the compile, SQLite has
// compiled it again at that step. 0 when the statement may not be cached.
uint32_t stmt_cache_rights();
uint64_t stmt_cache_stamp_running(client* c, uint32_t rights_at_compile);
// The idle compiled statement of `sql` on the session's connection, taken
// out of the cache (with the stamp it was compiled under); null when none.
sqlite3_stmt* stmt_cache_take(client* c, const char* sql, uint32_t* has_rowid, uint64_t* stamp);
// True when a freshly compiled `stmt` of `sql` may be cached once done.
bool stmt_cache_admits(client* c, const char* sql, sqlite3_stmt* stmt);
// Puts a finished statement, compiled under `stamp`, back (reset), or
// finalizes it when the cache does not take it; `stmt` is the caller's no more.
void stmt_cache_give(client* c, const std::string& sql, sqlite3_stmt* stmt, uint32_t has_rowid,
                     uint64_t stamp);
// Finalizes every cached statement; before the session's connection closes.
void stmt_cache_clear(client* c);
