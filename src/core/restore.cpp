// restore.cpp - the restore journal: recording, enabling, disabling, replay.
//
// Recording. The trace callback runs on the session's thread before each
// statement of its connection steps. It keeps only statements that change
// the database or control transactions (a read never reaches the journal),
// skips the notices of trigger programs (the statement that fired the
// trigger is recorded already, and its replay fires the trigger again), and
// skips ATTACH, DETACH, VACUUM and the key pragmas, which carry keys or act
// outside the database. A client statement is recorded once it has run
// without error (a failed one changed nothing: a replay without the lock,
// grant or busy peer that stopped it would apply it). The text is recorded
// with its bound values expanded,
// so a statement with parameters replays with the values it ran with. The
// server's own BEGIN IMMEDIATE, COMMIT and ROLLBACK go through the same
// connection and are recorded too: writers of a database hold its write
// ticket from their first write to the end of their transaction, so the
// entries of one transaction are contiguous and end with its COMMIT or
// ROLLBACK, and the replay of a transaction ends as the transaction did.
//
// Replay. The rebuilt file starts as a byte copy of the restore copy; each
// entry runs on it through the session's authorizer, as if the session had
// the database open (its current database and connection are lent to the
// replay for the duration), so a replay never does what the session could
// not. After each entry the replay notes whether it stands between
// transactions; entries after the last such point belong to a transaction
// the replay did not finish, are rolled back with it and are dropped from
// the journal, so the journal stays the history of the rebuilt file.
//
// Lock: `journal_mutex` guards the `restore_db` field of every reference and
// the use of the connection it holds; the trace and the readers share it, the
// code that opens, closes or replaces a journal holds it alone. Nothing takes
// the reference table's global_mutex while holding it.
#include "core/restore.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/authorizer.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/locks.h"
#include "core/online_copy.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/execute.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

std::shared_mutex journal_mutex;

constexpr const char* JOURNAL_PREFIX = "kestrix_restore_";
constexpr const char* OLD_JOURNAL_PREFIX = "brnx_restore_";
constexpr const char* JOURNAL_TABLE =
    "CREATE TABLE IF NOT EXISTS kestrix_restore (id INTEGER PRIMARY KEY AUTOINCREMENT, datetime "
    "TEXT, username TEXT, tablename TEXT, sql TEXT);";

std::string restore_file(const std::string& file) {
    char path[KESTRIX_PATH_MAX];
    get_path_to_restore(path, file.c_str());
    return path;
}

void delete_with_companions(const std::string& path) {
    for (const char* ext : {"", "-journal", "-wal", "-shm"}) file_delete((path + ext).c_str());
}

void rename_with_companions(const std::string& from, const std::string& to) {
    if (file_exists(from.c_str())) file_rename(from.c_str(), to.c_str());
    for (const char* ext : {"-journal", "-wal"}) {
        const std::string f = from + ext;
        if (file_exists(f.c_str())) file_rename(f.c_str(), (to + ext).c_str());
    }
    file_delete((from + "-shm").c_str());
}

// ---- which statements are recorded

// The first word of a statement text, past blanks and comments, upper-cased;
// `rest` receives the text after it.
std::string leading_word(const char* p, const char** rest = nullptr) {
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        if (p[0] == '-' && p[1] == '-') {
            p += strcspn(p, "\n");
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = strstr(p + 2, "*/");
            p = end ? end + 2 : p + strlen(p);
        } else {
            break;
        }
    }
    std::string word;
    while (isalpha(static_cast<unsigned char>(*p)) || *p == '_')
        word += static_cast<char>(toupper(static_cast<unsigned char>(*p++)));
    if (rest) *rest = p;
    return word;
}

bool is_transaction_control(const std::string& word) {
    for (const char* w : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
        if (word == w) return true;
    return false;
}

// A PRAGMA that sets or changes a key ("PRAGMA [schema.]key = ...").
bool is_key_pragma(const char* rest) {
    const char* p = rest;
    std::string name = leading_word(p, &p);
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '.') name = leading_word(p + 1, &p);
    for (const char* k : {"KEY", "REKEY", "HEXKEY", "HEXREKEY", "TEXTKEY", "TEXTREKEY"})
        if (name == k) return true;
    return false;
}

bool recorded(sqlite3_stmt* stmt, const char* text) {
    const char* rest = nullptr;
    const std::string word = leading_word(text, &rest);
    if (word == "ATTACH" || word == "DETACH" || word == "VACUUM") return false;
    if (word == "PRAGMA" && is_key_pragma(rest)) return false;
    return !sqlite3_stmt_readonly(stmt) || is_transaction_control(word);
}

void record(client* c, const char* sql) {
    std::shared_lock<std::shared_mutex> lock(journal_mutex);
    sqlite3* journal = dbref_restore(c->dbref);
    if (!journal) return;
    Stmt st(journal,
            "INSERT INTO kestrix_restore (datetime, username, sql) VALUES (datetime('now', "
            "'localtime'), ?1, ?2);");
    st.bind(1, c->username).bind(2, sql).run();  // a failure loses the entry, not the statement
}

// A client statement's entry waits in the session until the statement has
// run (restore_statement_end): one that failed changed nothing and must not
// be replayed. The server's own statements are recorded at once.
void record_or_defer(client* c, const char* text) {
    if (c->restore_deferring)
        c->restore_pending = text;
    else
        record(c, text);
}

int client_trace(unsigned type, void* context, void* p, void* x) {
    if (type != SQLITE_TRACE_STMT) return 0;
    auto* c = static_cast<client*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* text = static_cast<const char*>(x);
    if (!c || !stmt || !text) return 0;
    if (text[0] == '-' && text[1] == '-') return 0;  // a trigger program starts
    if (locks_installing_triggers()) return 0;       // the server's own lock triggers
    if (!recorded(stmt, text)) return 0;
    if (sqlite3_bind_parameter_count(stmt) == 0) {
        record_or_defer(c, text);
        return 0;
    }
    char* expanded = sqlite3_expanded_sql(stmt);
    record_or_defer(c, expanded ? expanded : text);
    sqlite3_free(expanded);
    return 0;
}

// ---- holding a database's write lock without a session

// Takes the write ticket of `slot` for the server itself, so no session
// commits while it is held.
class WriteHold {
public:
    WriteHold(int slot, int timeout) {
        static std::atomic<uint32_t> next_owner{0xF0000000u};
        s_.id = next_owner++;
        s_.dbref = slot;
        s_.timeout = timeout > 0 ? timeout : 0;
        held_ = dbref_startwrite(&s_) == 1;
    }
    ~WriteHold() {
        if (held_) dbref_endwrite(&s_);
    }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
    bool held() const { return held_; }

private:
    dbref_session s_;
    bool held_ = false;
};

void clear_restore_flag(const char* name) {
    Stmt(settings.settings_db, "DELETE FROM DBPreferences WHERE databasename=?1 AND key=?2;")
        .bind(1, name)
        .bind(2, "RESTORE")
        .run();
}

// Replaces the reference's journal connection (NULL: none).
void set_journal(int slot, sqlite3* journal) {
    std::unique_lock<std::shared_mutex> lock(journal_mutex);
    if (sqlite3* old = dbref_restore(slot)) sqlite3_close_v2(old);
    dbref_setrestore(slot, journal);
}

}  // namespace

sqlite3* restore_open_journal(const char* name) {
    const std::string path = restore_file(std::string(JOURNAL_PREFIX) + name);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, settings.lock_db_time);
    return db;
}

void restore_detach_journal(sqlite3** field) {
    std::unique_lock<std::shared_mutex> lock(journal_mutex);
    if (*field) sqlite3_close_v2(*field);
    *field = nullptr;
}

bool restore_journal_open(int slot) {
    std::shared_lock<std::shared_mutex> lock(journal_mutex);
    return dbref_restore(slot) != nullptr;
}

void restore_statement_begin(client* c) {
    c->restore_deferring = 1;
    c->restore_pending.clear();
}

void restore_statement_end(client* c, bool ok) {
    c->restore_deferring = 0;
    if (ok && !c->restore_pending.empty()) record(c, c->restore_pending.c_str());
    c->restore_pending.clear();
}

void restore_trace_sync(client* c) {
    if (!c->db) return;
    if (restore_journal_open(c->dbref)) {
        sqlite3_trace_v2(c->db, SQLITE_TRACE_STMT, client_trace, c);
        c->trace_installed = 1;
    } else if (c->trace_installed) {
        sqlite3_trace_v2(c->db, 0, nullptr, nullptr);
        c->trace_installed = 0;
    }
}

void restore_delete_files(const char* name) {
    for (const char* prefix : {"", JOURNAL_PREFIX, OLD_JOURNAL_PREFIX})
        delete_with_companions(restore_file(std::string(prefix) + name));
}

void restore_rename_files(const char* old_name, const char* new_name) {
    for (const char* prefix : {"", JOURNAL_PREFIX, OLD_JOURNAL_PREFIX})
        rename_with_companions(restore_file(std::string(prefix) + old_name),
                               restore_file(std::string(prefix) + new_name));
}

int kestrix_enable_restore(const char* name, int slot, int timeout, std::string* error) {
    WriteHold hold(slot, timeout);
    if (!hold.held()) {
        *error = "the database is locked for write operations";
        return 0;
    }
    set_journal(slot, nullptr);
    restore_delete_files(name);
    char source[KESTRIX_PATH_MAX];
    get_path_to_database(source, name);
    const std::string key = getkey_for_database_text(name);
    CopyOptions options;
    options.key = key.c_str();
    if (!online_copy(source, restore_file(name).c_str(), options, error)) {
        kestrix_disable_restore(name, slot);
        return 0;
    }
    sqlite3* journal = restore_open_journal(name);
    if (!journal || kestrix_exec(journal, JOURNAL_TABLE) != SQLITE_OK) {
        *error = journal ? sqlite3_errmsg(journal) : "unable to create the journal";
        sqlite3_close_v2(journal);
        kestrix_disable_restore(name, slot);
        return 0;
    }
    dbpref_write(nullptr, name, "RESTORE", "1");
    set_journal(slot, journal);
    return 1;
}

int kestrix_disable_restore(const char* name, int slot) {
    if (slot == -1) return 0;
    set_journal(slot, nullptr);
    clear_restore_flag(name);
    restore_delete_files(name);
    return 1;
}

int restore_with_journal(int slot, const std::function<int(sqlite3* journal)>& fn) {
    std::shared_lock<std::shared_mutex> lock(journal_mutex);
    sqlite3* journal = dbref_restore(slot);
    return journal ? fn(journal) : -1;
}

namespace {

// Lends the session's identity as the owner of database `slot` to a replay
// on `db`: the authorizer then judges "main" as that database.
class LentSession {
public:
    LentSession(client* c, int slot, sqlite3* db, const char* name)
        : c_(c), dbref_(c->dbref), db_(c->db), admin_(c->is_db_admin) {
        c->dbref = slot;
        c->db = db;
        c->is_db_admin = kestrix_strcmpi(c->db_admin_databases.c_str(), name) == 0 ? 1 : 0;
        c->authz.attached.clear();
    }
    ~LentSession() {
        c_->dbref = dbref_;
        c_->db = db_;
        c_->is_db_admin = admin_;
        c_->authz.attached.clear();
    }
    LentSession(const LentSession&) = delete;
    LentSession& operator=(const LentSession&) = delete;

private:
    client* c_;
    int dbref_;
    sqlite3* db_;
    int admin_;
};

struct Replay {
    int64_t last_id = 0;      // the last entry replayed
    int64_t boundary_id = 0;  // the last entry after which no transaction was open
    std::string error;
};

// Replays the entries up to `to_id` onto `db`; false when the journal could
// not be read.
bool replay_entries(client* c, int slot, sqlite3* db, const char* name, int64_t to_id, Replay* r) {
    int rc = restore_with_journal(slot, [&](sqlite3* journal) {
        Stmt st(journal, "SELECT id, sql FROM kestrix_restore WHERE id<=?1 ORDER BY id ASC;");
        if (!st.ok()) {
            r->error = std::string("An error occured while trying to compile the sql statement: ") +
                       sqlite3_errmsg(journal);
            return 0;
        }
        st.bind(1, to_id);
        LentSession lent(c, slot, db, name);
        int step;
        while ((step = st.step()) == SQLITE_ROW) {
            r->last_id = st.int64_at(0);
            const std::string sql = st.text_at(1);
            authorizer_exec(c, sql.c_str());  // a statement that failed then fails again
            if (sqlite3_get_autocommit(db)) r->boundary_id = r->last_id;
        }
        if (step != SQLITE_DONE) {
            r->error =
                std::string("Unable to read the restore journal: ") + sqlite3_errmsg(journal);
            return 0;
        }
        return 1;
    });
    if (rc < 0) r->error = "The restore journal is not open.";
    return rc == 1;
}

// Puts `rebuilt` in place of the database file `live`; the old file is deleted.
bool swap_in(client* c, const std::string& rebuilt, const std::string& live) {
    char old[KESTRIX_PATH_MAX];
    file_gettemp(old, PATH_DATABASES);
    if (!file_rename(live.c_str(), old)) {
        client_seterror(c, 7015, "Unable to rename main database to temp");
        return false;
    }
    rename_with_companions(live, old);  // a log left over belongs to the old file
    if (!file_rename(rebuilt.c_str(), live.c_str())) {
        file_rename(old, live.c_str());
        rename_with_companions(std::string(old), live);
        client_seterror(c, 7015, "Unable to rename restored database to main");
        return false;
    }
    delete_with_companions(old);
    return true;
}

// Rebuilds into `rebuilt`; false with the session error set.
bool rebuild(client* c, const char* name, int slot, int64_t to_id, const std::string& rebuilt,
             Replay* r) {
    const std::string key = getkey_for_database_text(name);
    sqlite3* db = nullptr;
    if (kestrix_open_key(rebuilt.c_str(), &db, key.empty() ? nullptr : key.c_str()) != SQLITE_OK) {
        sqlite3_close_v2(db);
        client_seterror(c, 7015, "brnxs_open_key failed");
        return false;
    }
    kestrix_register_functions(db, c);
    const bool ok = replay_entries(c, slot, db, name, to_id, r);
    if (!sqlite3_get_autocommit(db)) kestrix_exec(db, "ROLLBACK;");  // an unfinished transaction
    sqlite3_close_v2(db);
    if (!ok) client_seterror(c, 7015, "%s", r->error.c_str());
    return ok;
}

}  // namespace

int kestrix_restore_database(client* c, const char* name, int slot, int64_t to_id) {
    char rebuilt[KESTRIX_PATH_MAX];
    file_gettemp(rebuilt, PATH_DATABASES);
    if (!file_copy(restore_file(name).c_str(), rebuilt)) {
        file_delete(rebuilt);
        client_seterror(c, 7015, "copy_file failed on database %s", name);
        return 0;
    }
    Replay r;
    char live[KESTRIX_PATH_MAX];
    get_path_to_database(live, name);
    if (!rebuild(c, name, slot, to_id, rebuilt, &r) || !swap_in(c, rebuilt, live)) {
        delete_with_companions(rebuilt);
        return 0;
    }
    restore_with_journal(slot, [&](sqlite3* journal) {
        Stmt(journal, "DELETE FROM kestrix_restore WHERE id>?1;").bind(1, r.boundary_id).run();
        return 1;
    });
    return 1;
}
