// keys.cpp - the database key commands: SET KEY ... FOR DATABASE, ENCRYPT
// DATABASE ... WITH KEY and DECRYPT DATABASE.
//
// A key changes only while no session has the database open: each command
// reserves the name for its whole run (USE DATABASE and the other exclusive
// operations then find it unavailable) and refuses a database that a session
// has open, its own session included. SET KEY only records the key of a file
// that is already encrypted, after proving that the key opens it. ENCRYPT and
// DECRYPT re-key the file and store the new key only once the file is
// re-keyed; a failed re-key leaves the file and the stored key as they were,
// and a crash in between is settled at the next start (core/dbkeys.h).
// Keys never appear in a message or a log line.
#include "commands/keys.h"

#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/dbhelpers.h"
#include "core/dbkeys.h"
#include "core/dbref.h"
#include "net/client.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"

namespace {

enum KeyCode { ENCRYPT_DATABASE = 138, DECRYPT_DATABASE = 139 };

// The name reserved in NotAvailableDB for the guard's lifetime.
class Reservation {
public:
    explicit Reservation(const char* name) : name_(name), held_(check_db_available(name, 3) == 1) {}
    ~Reservation() {
        if (held_) check_db_available(name_.c_str(), 2);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    explicit operator bool() const { return held_; }

private:
    std::string name_;
    bool held_;
};

int fail(client* c, int code, const char* format, const char* name = nullptr) {
    client_seterror(c, code, format, name);
    return CMD_FAILED;
}

bool open_by_a_session(const char* name) {
    const int slot = dbref_get(name, 0);
    return slot >= 0 && dbref_value(slot, DBREF_NCLIENTS, DBREF_READ) > 0;
}

// The checks SET KEY, ENCRYPT and DECRYPT share; on success the name is
// reserved by `guard` and `path` is the file. CMD_DONE or CMD_FAILED.
int claim_database(client* c, const char* name, std::string* path, Reservation& guard) {
    char buffer[KESTRIX_PATH_MAX];
    get_path_to_database(buffer, name);
    *path = buffer;
    if (!check_db_validname(name) || !file_exists(buffer))
        return fail(c, 7007, "No database named \"%s\" exists.", name);
    if (!guard) return fail(c, 7015, "Database \"%s\" is temporary unavailable.", name);
    if (open_by_a_session(name))
        return fail(c, 7029,
                    "The database named \"%s\" is in use by another client (or by current "
                    "connection) and cannot be re-keyed.",
                    name);
    return CMD_DONE;
}

// Test hook of the crash tests: KESTRIX_TEST_REKEY_HOOK=kill ends the
// process right after a file was re-keyed, before its key is stored.
bool kill_after_rekey() {
    static const bool kill = [] {
        const char* hook = getenv("KESTRIX_TEST_REKEY_HOOK");
        return hook && strcmp(hook, "kill") == 0;
    }();
    return kill;
}

// Re-keys the open file to `key` ("" for none); the engine's result code.
int rekey_file(sqlite3* db, const std::string& key) {
    const int rc = sqlite3_rekey_v2(db, "main", key.empty() ? nullptr : key.data(),
                                    static_cast<int>(key.size()));
    if (rc == SQLITE_OK && kill_after_rekey()) raise(SIGKILL);
    return rc;
}

// Re-keys the file of `name` from `old_key` to `new_key`, announcing the
// change first and storing it after; CMD_DONE or CMD_FAILED.
int change_key(client* c, const char* name, const char* path, const std::string& old_key,
               const std::string& new_key) {
    sqlite3* db = nullptr;
    if (kestrix_open_key_len(path, &db, old_key.data(), static_cast<int>(old_key.size())) !=
        SQLITE_OK) {
        if (db) sqlite3_close_v2(db);
        return fail(c, 7015, "An error occured while trying to open \"%s\".", name);
    }
    if (!dbkeys_announce(name, new_key)) {
        sqlite3_close_v2(db);
        return fail(c, 7015, "Key can't be set.");
    }
    const int rc = rekey_file(db, new_key);
    if (rc != SQLITE_OK) {
        client_seterror(c, 7015, "Unable to re-key database \"%s\": %s", name, sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        dbkeys_withdraw(name);
        return CMD_FAILED;
    }
    sqlite3_close_v2(db);
    if (dbkeys_settle(name, new_key)) return CMD_DONE;
    // The settings database refused the new key: the file takes its old key
    // back. Should that fail too, the announcement settles it at the next start.
    db = nullptr;
    if (kestrix_open_key_len(path, &db, new_key.data(), static_cast<int>(new_key.size())) ==
            SQLITE_OK &&
        rekey_file(db, old_key) == SQLITE_OK)
        dbkeys_withdraw(name);
    if (db) sqlite3_close_v2(db);
    return fail(c, 7015, "Key can't be set.");
}

}  // namespace

int SetKey(client* c, const char* name, const char* key) {
    const std::string k = key ? key : "";
    if (k.size() > MAX_DATABASE_KEY)
        return fail(c, 7015, "Key too long (maximum size is 512 bytes).");
    if (!store_database_key(name, k)) return fail(c, 7015, "Key can't be set.");
    return CMD_DONE;
}

// SET KEY key FOR DATABASE name: records the key of an encrypted file.
int DoSetKeyForDatabase(client* c, char** args, int) {
    const char* key = args[0];
    const std::string stored = database_stored_name(args[1]);
    const char* name = stored.c_str();
    if (strlen(key) > MAX_DATABASE_KEY)
        return fail(c, 7015, "Key too long (maximum size is 512 bytes).");
    Reservation guard(name);
    std::string path;
    if (claim_database(c, name, &path, guard) != CMD_DONE) return CMD_FAILED;
    if (is_valid_sqlite3_database_using_file(path.c_str()))
        return fail(c, 7029, "The database named \"%s\" doesn't seems to be encrypted.", name);
    sqlite3* db = nullptr;
    const int rc = kestrix_open_key(path.c_str(), &db, key);
    if (db) sqlite3_close_v2(db);
    if (rc != SQLITE_OK) return fail(c, 7015, "Encryption key seems wrong.");
    return SetKey(c, name, key);
}

// ENCRYPT DATABASE name WITH KEY key / DECRYPT DATABASE name.
int DoReKeyDatabase(client* c, char** args, int code) {
    const std::string stored = database_stored_name(args[0]);
    const char* name = stored.c_str();
    const std::string new_key = code == ENCRYPT_DATABASE ? args[1] : "";
    if (new_key.size() > MAX_DATABASE_KEY)
        return fail(c, 7015, "Key too long (maximum size is 512 bytes).");
    if (code == ENCRYPT_DATABASE && new_key.empty())
        return fail(c, 7015, "An empty key cannot encrypt a database.");
    Reservation guard(name);
    std::string path;
    if (claim_database(c, name, &path, guard) != CMD_DONE) return CMD_FAILED;
    const std::string old_key = getkey_for_database_text(name);
    if (code == DECRYPT_DATABASE && old_key.empty() &&
        is_valid_sqlite3_database_using_file(path.c_str()))
        return CMD_DONE;  // a plain file with no key: nothing to decrypt
    return change_key(c, name, path.c_str(), old_key, new_key);
}
