// stmt_cache.cpp - the per-session statement cache.
#include "query/stmt_cache.h"

#include <algorithm>

#include "net/client.h"
#include "query/execute.h"
#include "server/settings.h"

namespace {

// Also finalizes the schema-version statement and nulls it, so the next schema_version call
// prepares it again on whatever connection the cache then serves.
void finalize_all(stmt_cache& cache) {
    for (stmt_cache_entry& e : cache.entries) sqlite3_finalize(e.stmt);
    cache.entries.clear();
    sqlite3_finalize(cache.schema_version);
    cache.schema_version = nullptr;
}

// Packs the privilege generation above bit 0 and the automatic-rowid setting into bit 0. For
// example, generation 5 gives 11 with automatic rowid on and 10 with it off, so a change of either
// one makes cache.rights differ.
uint32_t current_rights() {
    const auto generation = static_cast<uint32_t>(settings.privilege_generation.load());
    return (generation << 1) | (settings.automatic_rowid != 0 ? 1u : 0u);
}

// Empties the cache when it belongs to another connection or other rights;
// true when it serves the session's connection now.
bool usable(client* c) {
    stmt_cache& cache = c->stmts;
    const uint32_t rights = current_rights();
    if (cache.db != c->db || cache.rights != rights) {
        finalize_all(cache);
        cache.db = c->db;
        cache.rights = rights;
    }
    // Attached schemas change without moving main's version.
    return c->db && !sqlite3_db_name(c->db, 2);
}

// main's schema version, -1 when it cannot be read.
int64_t schema_version(stmt_cache& cache) {
    if (!cache.schema_version && sqlite3_prepare_v2(cache.db, "PRAGMA main.schema_version;", -1,
                                                    &cache.schema_version, nullptr) != SQLITE_OK)
        return -1;
    int64_t version = -1;
    if (sqlite3_step(cache.schema_version) == SQLITE_ROW)
        version = sqlite3_column_int64(cache.schema_version, 0);
    sqlite3_reset(cache.schema_version);
    return version;
}

}  // namespace

// The rights go in the high 32 bits and the schema version's low 32 bits go below them. For
// example, rights 11 and version 7 give 0x0000000B00000007.
uint64_t stmt_cache_stamp(client* c) {
    if (!usable(c)) return 0;
    const int64_t version = schema_version(c->stmts);
    if (version < 0) return 0;
    return (static_cast<uint64_t>(c->stmts.rights) << 32) | static_cast<uint32_t>(version);
}

uint32_t stmt_cache_rights() {
    return current_rights();
}

// Also gives 0 when the rights moved since the compile, because that compile's authorizer checks
// assumed the older rights.
uint64_t stmt_cache_stamp_running(client* c, uint32_t rights_at_compile) {
    if (!usable(c) || c->stmts.rights != rights_at_compile) return 0;
    const int64_t version = schema_version(c->stmts);
    if (version < 0) return 0;
    return (static_cast<uint64_t>(rights_at_compile) << 32) | static_cast<uint32_t>(version);
}

// The first search keeps the cost of a stamp off uncached text. The second search is needed
// because the stamp can empty the cache and invalidate `it`. A found entry always leaves the cache
// and is finalized unless its stamp still matches. has_rowid and stamp are written even then.
sqlite3_stmt* stmt_cache_take(client* c, const char* sql, uint32_t* has_rowid, uint64_t* stamp) {
    if (!sql) return nullptr;
    auto& entries = c->stmts.entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [sql](const stmt_cache_entry& e) { return e.sql == sql; });
    if (it == entries.end()) return nullptr;
    const uint64_t now = stmt_cache_stamp(c);  // may have emptied the cache
    it = std::find_if(entries.begin(), entries.end(),
                      [sql](const stmt_cache_entry& e) { return e.sql == sql; });
    if (it == entries.end()) return nullptr;
    sqlite3_stmt* stmt = it->stmt;
    const bool current = now != 0 && it->stamp == now && !sqlite3_expired(stmt);
    *has_rowid = it->has_rowid;
    *stamp = it->stamp;
    entries.erase(it);
    if (current) return stmt;
    sqlite3_finalize(stmt);
    return nullptr;
}

bool stmt_cache_admits(client* c, const char* sql, sqlite3_stmt* stmt) {
    return stmt && sql && c->db && sqlite3_db_handle(stmt) == c->db &&
           statement_kind(sql) == STMT_SELECT && sqlite3_stmt_readonly(stmt) &&
           !sqlite3_stmt_isexplain(stmt) && !c->authz.database_list_read &&
           !sqlite3_db_name(c->db, 2);
}

void stmt_cache_give(client* c, const std::string& sql, sqlite3_stmt* stmt, uint32_t has_rowid,
                     uint64_t stamp) {
    if (!stmt) return;
    // Only a statement compiled for this connection under the rights the
    // cache holds now is kept; its schema version is checked when taken.
    const bool keep = stamp != 0 && sqlite3_db_handle(stmt) == c->db && usable(c) &&
                      (stamp >> 32) == c->stmts.rights && sqlite3_reset(stmt) == SQLITE_OK;
    if (!keep) {
        sqlite3_finalize(stmt);
        return;
    }
    // Clearing the bindings means the next taker starts with every parameter unbound.
    sqlite3_clear_bindings(stmt);
    auto& entries = c->stmts.entries;
    // Eviction takes the front entry, the one given back longest ago.
    if (entries.size() >= STMT_CACHE_LIMIT) {
        sqlite3_finalize(entries.front().stmt);
        entries.erase(entries.begin());
    }
    entries.push_back({sql, stmt, has_rowid, stamp});
}

void stmt_cache_clear(client* c) {
    finalize_all(c->stmts);
    // With db null, the next usable call sees a different connection and adopts the session's
    // current connection and rights.
    c->stmts.db = nullptr;
}
