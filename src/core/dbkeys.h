// dbkeys.h - stored database keys. A database's key lives in the settings
// database (DBPreferences, key "KEY") as Base64 of a random 16-byte IV and the
// key enciphered with the packet cipher under the fixed AES-256 stored-key
// cipher key, so every session can open the file. Every place that opens a
// user database asks for its key here (getkey_for_database, or
// getkey_for_database_text of dbhelpers.h) and passes it to kestrix_open_key.
//
// Changing the key of an existing file (ENCRYPT / DECRYPT DATABASE) rewrites
// the file in one engine transaction, and the settings database can only be
// written before or after that. The change is therefore announced first: the
// new key (empty for "no key") is stored as "KEY_PENDING", the file is
// re-keyed, then "KEY" takes the new key and the announcement goes. The file
// is always readable with KEY or, after a crash, with KEY_PENDING; the stored
// KEY is tried first, since a file whose re-key was cut short rolls back under
// its old key. dbkeys_recover_pending settles such a crash at start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t MAX_DATABASE_KEY = 512;
// Room for the longest key and its terminator.
constexpr size_t DATABASE_KEY_BUFFER = MAX_DATABASE_KEY + 1;

// The stored form of `key`; nullopt for a key above 512 bytes.
std::optional<std::string> seal_database_key(const std::string& key);
// The key back from its stored form; nullopt when it cannot be read.
std::optional<std::string> open_database_key(const std::string& sealed);

// Stores the key of `name`; false when it is too long or cannot be written.
bool store_database_key(const char* name, const std::string& key);

// Whether a non-empty key is stored for `name` (1) or not (0). With a buffer
// of at least DATABASE_KEY_BUFFER bytes it also receives the key,
// NUL-terminated; a stored value that cannot be read answers 0.
int getkey_for_database(const char* name, char* buffer);

// The steps of a key change (see above). `key` empty means "no key".
bool dbkeys_announce(const char* name, const std::string& key);
bool dbkeys_settle(const char* name, const std::string& key);
void dbkeys_withdraw(const char* name);

// At start-up, before any session opens a database: every announced key
// change is settled by opening the file with the stored key and then with
// the announced one; the key that opens it stays stored.
void dbkeys_recover_pending();
