// dbkeys.cpp - sealing, storing and reading database keys, and the
// announcement that makes a key change survive a crash.
//
// Values reach the settings database bound. Each step of a key change is
// one statement on the shared settings connection (no transaction of its
// own, which would take in the statements of other threads); the order of
// the steps keeps the invariant of dbkeys.h at every point between them.
#include "core/dbkeys.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/dbhelpers.h"
#include "core/digest.h"
#include "core/sqlite_raii.h"
#include "net/cipher.h"
#include "net/random.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

constexpr const char* PENDING_KEY = "KEY_PENDING";

const unsigned char* stored_key_cipher_key() {
    return reinterpret_cast<const unsigned char*>(SETTINGS_DB_KEY);  // 32 digits: AES-256
}

// The stored value of `key` for the database ("" when none).
std::string stored_value(const char* name, const char* key) {
    Stmt st(settings.settings_db,
            "SELECT value FROM DBPreferences WHERE databasename=?1 AND key=?2;");
    st.bind(1, name).bind(2, key);
    if (st.step() != SQLITE_ROW || st.is_null(0)) return {};
    return st.text_at(0);
}

bool delete_value(const char* name, const char* key) {
    Stmt st(settings.settings_db, "DELETE FROM DBPreferences WHERE databasename=?1 AND key=?2;");
    st.bind(1, name).bind(2, key);
    return st.run() == SQLITE_DONE;
}

// Whether the file opens with `key` ("" for none).
bool opens_with(const char* path, const std::string& key) {
    sqlite3* db = nullptr;
    const int rc = kestrix_open_key_len(path, &db, key.data(), static_cast<int>(key.size()));
    if (db) sqlite3_close_v2(db);
    return rc == SQLITE_OK;
}

// Settles one announced change of `name`; its announcement is `sealed`.
void recover_one(const std::string& name, const std::string& sealed) {
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name.c_str());
    if (!check_db_validname(name.c_str()) || !file_exists(path)) {
        dbkeys_withdraw(name.c_str());
        return;
    }
    // The stored key first: a re-key cut short rolls back under it.
    if (opens_with(path, getkey_for_database_text(name.c_str()))) {
        dbkeys_withdraw(name.c_str());
        return;
    }
    auto announced = open_database_key(sealed);
    if (announced && opens_with(path, *announced) && dbkeys_settle(name.c_str(), *announced)) {
        std::string line = "Database \"" + name + "\": the interrupted re-keying completed.";
        log_system(line.c_str());
        return;
    }
    std::string line = "Database \"" + name +
                       "\": neither its stored nor its announced secret opens it after an "
                       "interrupted re-keying.";
    log_system(line.c_str());
}

}  // namespace

std::optional<std::string> seal_database_key(const std::string& key) {
    if (key.size() > MAX_DATABASE_KEY) return std::nullopt;
    std::vector<unsigned char> packet(16 + key.size());
    unsigned char iv[20];
    rand_fill(iv);
    memcpy(packet.data(), iv, 16);
    memcpy(packet.data() + 16, key.data(), key.size());
    encrypt_buffer(stored_key_cipher_key(), 32, packet.data(), key.size());
    return base64_encode(packet.data(), packet.size());
}

std::optional<std::string> open_database_key(const std::string& sealed) {
    auto raw = base64_decode(sealed);
    if (!raw || raw->size() < 16 || raw->size() > 16 + MAX_DATABASE_KEY) return std::nullopt;
    std::vector<unsigned char> packet(raw->begin(), raw->end());
    size_t len = packet.size() - 16;
    decrypt_buffer(stored_key_cipher_key(), 32, packet.data(), len);
    return std::string(reinterpret_cast<const char*>(packet.data()), len);
}

bool store_database_key(const char* name, const std::string& key) {
    auto sealed = seal_database_key(key);
    return sealed && dbpref_write(nullptr, name, "KEY", sealed->c_str()) == 1;
}

int getkey_for_database(const char* name, char* buffer) {
    const std::string value = stored_value(name, "KEY");
    if (value.empty()) return 0;
    if (!buffer) return 1;
    auto key = open_database_key(value);
    if (!key) return 0;
    memcpy(buffer, key->data(), key->size());
    buffer[key->size()] = 0;
    return 1;
}

std::string getkey_for_database_text(const char* name) {
    const std::string value = stored_value(name, "KEY");
    if (value.empty()) return {};
    return open_database_key(value).value_or(std::string());
}

bool dbkeys_announce(const char* name, const std::string& key) {
    auto sealed = seal_database_key(key);
    return sealed && dbpref_write(nullptr, name, PENDING_KEY, sealed->c_str()) == 1;
}

bool dbkeys_settle(const char* name, const std::string& key) {
    const bool stored = key.empty() ? delete_value(name, "KEY") : store_database_key(name, key);
    // A failure leaves the announcement in place for the next start-up.
    return stored && delete_value(name, PENDING_KEY);
}

void dbkeys_withdraw(const char* name) {
    delete_value(name, PENDING_KEY);
}

void dbkeys_recover_pending() {
    if (!settings.settings_db) return;
    std::vector<std::pair<std::string, std::string>> pending;
    {
        Stmt st(settings.settings_db,
                "SELECT databasename, value FROM DBPreferences WHERE key=?1 AND value IS NOT "
                "NULL;");
        st.bind(1, PENDING_KEY);
        while (st.step() == SQLITE_ROW) pending.emplace_back(st.text_at(0), st.text_at(1));
    }
    for (const auto& [name, sealed] : pending) recover_one(name, sealed);
}
