// locks.h - record and table locks of user databases, and their enforcement.
//
// Owns: the rows of `Locks` in the bookkeeping database (one row per lock:
// database, table, record id, holder's client id; record id 0 locks the
// whole table), the lock triggers on session connections, and the SQL
// function kestrix_check_locks that those triggers call.
//
// A lock lasts from LOCK until UNLOCK or until its holder closes the
// database. Other sessions' changes of a locked row, or of any row of a
// locked table, fail inside the engine with "Record is already locked by
// another client." (SQLITE_CONSTRAINT): every table that ever got a lock is
// registered with the database's reference (dbref_locktbl_insert), and every
// session connection of that database gets BEFORE UPDATE, DELETE and INSERT
// triggers on it before its next change (client_check_trigger). A trigger
// asks kestrix_check_locks whether a lock of another session covers the row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct client;

// The message of a change refused by a lock.
inline constexpr const char* LOCKED_RECORD_MESSAGE = "Record is already locked by another client.";

// A record id from client text: a decimal 64-bit integer with an optional
// sign and nothing else; nullopt otherwise.
std::optional<int64_t> locks_parse_id(const char* text);

// Lock operations on the session's current database. The check of an
// existing lock and the insert of a new one are one step for all sessions.
enum class LockOutcome {
    Taken,          // the lock is new
    AlreadyOwn,     // the session held it already
    HeldByOther,    // another session holds it
    OthersInTable,  // LOCK TABLE: another session holds locks in the table
    Failed,         // the bookkeeping database refused the row
};
LockOutcome locks_lock_record(client* c, const char* table, int64_t rowid);
LockOutcome locks_lock_table(client* c, const char* table);
// Unlocking removes the lock whoever holds it.
void locks_unlock_record(client* c, const char* table, int64_t rowid);
void locks_unlock_table(client* c, const char* table);

// The lock with this id (any database).
struct LockRow {
    int64_t id = 0;
    std::string database;
    std::string table;
    int64_t recordid = 0;
    int64_t clientid = 0;
};
std::optional<LockRow> locks_find(int64_t id);
void locks_remove(int64_t id);

// Every lock, ordered by database, table, record id and holder.
std::vector<LockRow> locks_all();

// Installs on the session's connection the lock triggers of the tables
// registered since it last looked. Called before every change statement.
void client_check_trigger(client* c);
// Creates on `db` the lock triggers of the tables registered for `slot`
// after `last_id`; answers the newest registration id seen (`last_id` when
// there was none).
int64_t dbref_locktbl_create(sqlite3* db, int slot, int64_t last_id);

// Creates kestrix_check_locks(table, rowid) on a session connection. It
// answers 1 when a lock of another session covers the row of the session's
// current database, else 0 (also for tables named sqlite_..., while the
// session runs VACUUM, and for NULL arguments). The locks of the database
// are kept per connection and reloaded only after `Locks` changed.
void locks_register_check(sqlite3* db, client* c);

// What the session authorizer answers for the lock triggers: everything
// while the server installs them; reads and the check function inside them;
// no statement of a client may create or drop one (a DROP TABLE that was
// allowed drops its table's triggers along) or set temp_store (which drops
// the temp schema). LOCKS_UNDECIDED otherwise.
inline constexpr int LOCKS_UNDECIDED = -1;
// True while this thread installs lock triggers: statements of the server's
// own, which the restore journal must not record.
bool locks_installing_triggers();
int locks_authorize(int action, const char* arg1, const char* arg2, const char* trigger,
                    bool ddl_authorized);
