// locks.cpp - the Locks rows, the lock triggers and the per-row check.
//
// Model. `Locks` in the bookkeeping database is the one record of who holds
// what; the commands, the release at close (client_close_database) and the
// renaming of a database change it with plain statements. Every change of it
// raises `locks_generation` through temporary triggers that this module puts
// on the table the first time it needs them, so a reader can tell in one
// atomic load whether what it learnt from the table is still current.
//
// The check. kestrix_check_locks runs for every row an UPDATE, DELETE or
// INSERT touches in a table with lock triggers, so it must not query the
// shared bookkeeping connection each time. Each session connection keeps a
// LockView: the locks of other sessions on its database, by table, loaded
// from `Locks` at the generation current before the load. While the
// generation stands still (nothing was locked or released anywhere) a check
// is a hash look-up on the session's own thread; once it moves, the next
// check reloads. A lock taken while a statement of another session runs may
// or may not stop that statement, as with any lock that races a change.
//
// The triggers. A trigger is named after the registration id of its table
// and kind ("__KESTRIX_UPDATE_<id>__"), lives in the connection's temp schema
// and is created with IF NOT EXISTS, so creating the set again is harmless.
// Table and database names reach the trigger text only as a quoted
// identifier and a quoted literal. A trigger created inside a transaction
// disappears with a rollback of that transaction: the session's mark
// (`locked_tables_id`) moves on only when the triggers were created outside
// one, and until then every change statement creates the set again.
// Tables without a rowid get triggers that check only the table lock.
//
// Invariant: a client statement can neither create nor drop a lock trigger,
// nor set temp_store, which closes the temp schema (the session authorizer
// asks locks_authorize), so a session cannot shed the triggers it was given;
// a DROP TABLE takes its table's triggers along.
#include "core/locks.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// ---- the generation of Locks

std::atomic<uint64_t> locks_generation{1};  // 0 means "never loaded" in a LockView
std::mutex watch_mutex;
std::atomic<sqlite3*> watched{nullptr};  // the bookkeeping connection that has the triggers

void fn_locks_changed(sqlite3_context* ctx, int, sqlite3_value**) {
    locks_generation.fetch_add(1, std::memory_order_acq_rel);
    sqlite3_result_null(ctx);
}

// Puts the generation triggers on `Locks` of the bookkeeping database, once;
// false while they are not in place (the generation then proves nothing).
bool watch_locks() {
    sqlite3* memdb = settings.inmemorydb;
    if (!memdb) return false;
    if (watched.load(std::memory_order_acquire) == memdb) return true;
    std::lock_guard<std::mutex> g(watch_mutex);
    if (watched.load(std::memory_order_relaxed) == memdb) return true;
    int rc = sqlite3_create_function(memdb, "kestrix_locks_changed", 0, SQLITE_UTF8, nullptr,
                                     fn_locks_changed, nullptr, nullptr);
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
        char* sql = sqlite3_mprintf(
            "CREATE TEMP TRIGGER IF NOT EXISTS \"locks_changed_%s\" AFTER %s ON main.Locks "
            "BEGIN SELECT kestrix_locks_changed(); END;",
            event, event);
        if (rc == SQLITE_OK) rc = sql ? kestrix_exec(memdb, sql) : SQLITE_NOMEM;
        sqlite3_free(sql);
    }
    if (rc != SQLITE_OK) return false;
    locks_generation.fetch_add(1, std::memory_order_acq_rel);  // what came before is unknown
    watched.store(memdb, std::memory_order_release);
    return true;
}

// ---- the per-connection view used by kestrix_check_locks

struct TableLocks {
    bool whole = false;  // a table lock of another session
    std::unordered_set<int64_t> rows;
};

struct LockView {
    client* session = nullptr;
    uint64_t generation = 0;
    int slot = -1;
    std::unordered_map<std::string, TableLocks> tables;  // by lower-cased name
};

// Table names compare as the NOCASE collation of Locks does: ASCII letters
// without case.
std::string fold(const char* name) {
    std::string out(name);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

void reload(LockView& v, client* c) {
    const uint64_t generation = locks_generation.load(std::memory_order_acquire);
    v.tables.clear();
    Stmt st(settings.inmemorydb,
            "SELECT tablename, recordid FROM Locks WHERE databasename=?1 AND clientid<>?2;");
    st.bind(1, dbref_dbname(c->dbref)).bind(2, static_cast<int64_t>(c->id));
    while (st.step() == SQLITE_ROW) {
        TableLocks& t = v.tables[fold(st.text_at(0).c_str())];
        const int64_t record = st.int64_at(1);
        if (record == 0)
            t.whole = true;
        else
            t.rows.insert(record);
    }
    v.generation = generation;
    v.slot = c->dbref;
}

bool covered(LockView& v, const char* table, int64_t rowid) {
    client* c = v.session;
    if (!watch_locks() || v.generation != locks_generation.load(std::memory_order_acquire) ||
        v.slot != c->dbref)
        reload(v, c);
    if (v.tables.empty()) return false;
    auto it = v.tables.find(fold(table));
    if (it == v.tables.end()) return false;
    return it->second.whole || it->second.rows.count(rowid) > 0;
}

void fn_check_locks(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* v = static_cast<LockView*>(sqlite3_user_data(ctx));
    client* c = v ? v->session : nullptr;
    const unsigned char* table = sqlite3_value_text(argv[0]);
    const char* t = reinterpret_cast<const char*>(table);
    if (!c || c->dbref == -1 || c->skip_lock_check == 1 || !table ||
        sqlite3_value_type(argv[1]) == SQLITE_NULL || kestrix_strncmpi(t, "sqlite_", 7) == 0) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    sqlite3_result_int(ctx, covered(*v, t, sqlite3_value_int64(argv[1])) ? 1 : 0);
}

void free_view(void* p) {
    delete static_cast<LockView*>(p);
}

// ---- lock rows

// Serialises the look-up of existing locks with the insert of a new one.
std::mutex lock_ops_mutex;

// The holder of the lock on (table, record) of the database: the session
// itself when it holds one, else another holder, else 0.
// REQUIRES: lock_ops_mutex held.
int64_t holder_of(const char* database, const char* table, int64_t record, uint32_t self) {
    Stmt st(settings.inmemorydb,
            "SELECT clientid FROM Locks WHERE databasename=?1 AND tablename=?2 AND recordid=?3 "
            "ORDER BY clientid<>?4 LIMIT 1;");
    st.bind(1, database).bind(2, table).bind(3, record).bind(4, static_cast<int64_t>(self));
    return st.step() == SQLITE_ROW ? st.int64_at(0) : 0;
}

// REQUIRES: lock_ops_mutex held.
bool insert_lock(const char* database, const char* table, int64_t record, uint32_t holder) {
    Stmt st(settings.inmemorydb,
            "INSERT INTO Locks (databasename, tablename, recordid, clientid) VALUES (?1, ?2, ?3, "
            "?4);");
    st.bind(1, database).bind(2, table).bind(3, record).bind(4, static_cast<int64_t>(holder));
    return st.run() == SQLITE_DONE;
}

LockOutcome take(client* c, const char* table, int64_t record) {
    watch_locks();
    const char* database = dbref_dbname(c->dbref);
    {
        std::lock_guard<std::mutex> g(lock_ops_mutex);
        const int64_t holder = holder_of(database, table, record, c->id);
        if (holder == static_cast<int64_t>(c->id)) return LockOutcome::AlreadyOwn;
        if (holder != 0) return LockOutcome::HeldByOther;
        if (record == 0) {
            Stmt others(settings.inmemorydb,
                        "SELECT count(*) FROM Locks WHERE databasename=?1 AND tablename=?2 AND "
                        "clientid<>?3;");
            others.bind(1, database).bind(2, table).bind(3, static_cast<int64_t>(c->id));
            if (others.step() == SQLITE_ROW && others.int64_at(0) > 0)
                return LockOutcome::OthersInTable;
        }
        if (!insert_lock(database, table, record, c->id)) return LockOutcome::Failed;
    }
    // Every session of the database gets the table's triggers at its next change.
    dbref_locktbl_insert(c->dbref, table);
    return LockOutcome::Taken;
}

// ---- triggers

thread_local bool installing_triggers = false;

bool is_lock_trigger(const char* name) {
    return name && kestrix_strncmpi(name, "__KESTRIX_", 10) == 0;
}

bool table_has_rowid(sqlite3* db, const char* table) {
    return sqlite3_table_column_metadata(db, "main", table, "rowid", nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

// Creates the three triggers of one registered table; false at the first
// one that cannot be created (no such table in this database, a view).
bool create_table_triggers(sqlite3* db, int64_t id, const std::string& table) {
    struct Kind {
        const char* event;
        const char* row;
    };
    static const Kind kinds[] = {
        {"UPDATE", "old.rowid"}, {"DELETE", "old.rowid"}, {"INSERT", "new.rowid"}};
    const bool rowid = table_has_rowid(db, table.c_str());
    for (const Kind& k : kinds) {
        char* sql = sqlite3_mprintf(
            "CREATE TEMP TRIGGER IF NOT EXISTS \"__KESTRIX_%s_%lld__\" BEFORE %s ON main.\"%w\" "
            "WHEN kestrix_check_locks(%Q, %s)=1 BEGIN SELECT RAISE(ABORT, %Q); END;",
            k.event, static_cast<long long>(id), k.event, table.c_str(), table.c_str(),
            rowid ? k.row : "0", LOCKED_RECORD_MESSAGE);
        installing_triggers = true;
        const int rc = sql ? kestrix_exec(db, sql) : SQLITE_NOMEM;
        installing_triggers = false;
        sqlite3_free(sql);
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

}  // namespace

std::optional<int64_t> locks_parse_id(const char* text) {
    if (!text || !*text) return std::nullopt;
    const char* digits = (*text == '-' || *text == '+') ? text + 1 : text;
    if (!*digits) return std::nullopt;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    if (errno == ERANGE || !end || *end) return std::nullopt;
    return static_cast<int64_t>(value);
}

LockOutcome locks_lock_record(client* c, const char* table, int64_t rowid) {
    return take(c, table, rowid);
}

LockOutcome locks_lock_table(client* c, const char* table) {
    return take(c, table, 0);
}

void locks_unlock_record(client* c, const char* table, int64_t rowid) {
    if (rowid == 0) return;  // record id 0 is the table lock, which UNLOCK TABLE removes
    Stmt st(settings.inmemorydb,
            "DELETE FROM Locks WHERE databasename=?1 AND tablename=?2 AND recordid=?3;");
    st.bind(1, dbref_dbname(c->dbref)).bind(2, table).bind(3, rowid).run();
}

void locks_unlock_table(client* c, const char* table) {
    Stmt st(settings.inmemorydb,
            "DELETE FROM Locks WHERE databasename=?1 AND tablename=?2 AND recordid=0;");
    st.bind(1, dbref_dbname(c->dbref)).bind(2, table).run();
}

std::optional<LockRow> locks_find(int64_t id) {
    Stmt st(settings.inmemorydb,
            "SELECT id, databasename, tablename, recordid, clientid FROM Locks WHERE id=?1;");
    st.bind(1, id);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return LockRow{st.int64_at(0), st.text_at(1), st.text_at(2), st.int64_at(3), st.int64_at(4)};
}

void locks_remove(int64_t id) {
    Stmt st(settings.inmemorydb, "DELETE FROM Locks WHERE id=?1;");
    st.bind(1, id).run();
}

std::vector<LockRow> locks_all() {
    std::vector<LockRow> rows;
    Stmt st(settings.inmemorydb,
            "SELECT id, databasename, tablename, recordid, clientid FROM Locks WHERE mvcc=0 ORDER "
            "BY databasename, tablename, recordid, clientid;");
    while (st.step() == SQLITE_ROW)
        rows.push_back(
            LockRow{st.int64_at(0), st.text_at(1), st.text_at(2), st.int64_at(3), st.int64_at(4)});
    return rows;
}

int64_t dbref_locktbl_create(sqlite3* db, int slot, int64_t last_id) {
    int64_t newest = last_id;
    for (const auto& [id, table] : dbref_locktbl_list(slot, last_id)) {
        if (debugging()) debug_write("dbref_locktbl_create for table %s", table.c_str());
        create_table_triggers(db, id, table);
        newest = id;
    }
    return newest;
}

void client_check_trigger(client* c) {
    if (!c || !c->db || c->dbref < 0) return;
    const int64_t registered = dbref_locktbl_get(c->dbref);
    if (registered == c->locked_tables_id) return;
    const int64_t reached = dbref_locktbl_create(c->db, c->dbref, c->locked_tables_id);
    // Triggers created inside a transaction are undone by its rollback.
    if (sqlite3_get_autocommit(c->db)) c->locked_tables_id = std::max(reached, registered);
}

void locks_register_check(sqlite3* db, client* c) {
    watch_locks();
    auto view = std::make_unique<LockView>();
    view->session = c;
    sqlite3_create_function_v2(db, "kestrix_check_locks", 2, SQLITE_UTF8, view.release(),
                               fn_check_locks, nullptr, nullptr, free_view);
}

bool locks_installing_triggers() {
    return installing_triggers;
}

int locks_authorize(int action, const char* arg1, const char* arg2, const char* trigger,
                    bool ddl_authorized) {
    if (installing_triggers) return SQLITE_OK;
    if (is_lock_trigger(trigger)) {
        const bool check =
            action == SQLITE_READ || action == SQLITE_FUNCTION || action == SQLITE_SELECT;
        return check ? SQLITE_OK : LOCKS_UNDECIDED;
    }
    switch (action) {
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_TEMP_TRIGGER:
            return is_lock_trigger(arg1) ? SQLITE_DENY : LOCKS_UNDECIDED;
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_TEMP_TRIGGER:
            if (!is_lock_trigger(arg1)) return LOCKS_UNDECIDED;
            return ddl_authorized ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_PRAGMA:
            // Setting temp_store closes the temp schema, and the triggers with it.
            return arg1 && arg2 && kestrix_strcmpi(arg1, "temp_store") == 0 ? SQLITE_DENY
                                                                            : LOCKS_UNDECIDED;
        default:
            return LOCKS_UNDECIDED;
    }
}
