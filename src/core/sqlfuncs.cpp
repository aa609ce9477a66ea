// sqlfuncs.cpp - the SQL functions the server adds to its connections:
// md5 (folded to 4 bytes, 8 upper-case hex digits), sha1 (40 lower-case hex
// digits), base64, and JSON_AUTH on the settings database. Session
// connections also get the lock check (core/locks.cpp) and the privilege
// authorizer.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "core/authorizer.h"
#include "core/dbhelpers.h"
#include "core/digest.h"
#include "core/locks.h"
#include "core/sqlite_raii.h"
#include "ext/plugins.h"
#include "net/client.h"
#include "query/execute.h"
#include "server/settings.h"

namespace {

void fn_md5(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (!text) {
        sqlite3_result_error(ctx, "Unable to retrieve first argument of the MD5 function.", -1);
        return;
    }
    auto d = md5_bytes(text, strlen(reinterpret_cast<const char*>(text)));
    char out[9];
    for (int i = 0; i < 4; ++i) {
        unsigned folded = d[i] ^ d[i + 4] ^ d[i + 8] ^ d[i + 12];
        snprintf(out + 2 * i, 3, "%02X", folded);
    }
    sqlite3_result_text(ctx, out, 8, SQLITE_TRANSIENT);
}

void fn_sha1(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_error(ctx, "Unable to retrieve first argument of the SHA1 function.", -1);
        return;
    }
    const void* data = sqlite3_value_blob(argv[0]);
    int len = sqlite3_value_bytes(argv[0]);
    std::string hex = sha1_hex(data ? data : "", static_cast<size_t>(len));
    sqlite3_result_text(ctx, hex.c_str(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
}

void fn_base64(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_error(ctx, "Unable to retrieve first argument of the BASE64 function.", -1);
        return;
    }
    const void* data = sqlite3_value_blob(argv[0]);
    int len = sqlite3_value_bytes(argv[0]);
    std::string out = base64_encode(data ? data : "", static_cast<size_t>(len));
    sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void fn_json_auth(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* a = sqlite3_value_text(argv[0]);
    const unsigned char* b = sqlite3_value_text(argv[1]);
    if (!a || !b) {
        sqlite3_result_error(ctx, "Unable to retrieve arguments of the JSON_AUTH function.", -1);
        return;
    }
    std::string joined =
        std::string(reinterpret_cast<const char*>(a)) + reinterpret_cast<const char*>(b);
    if (joined.size() + 1 >= 2048) {
        sqlite3_result_error(ctx, "Arguments exceeds maximum size in the JSON_AUTH function.", -1);
        return;
    }
    std::string hex = sha1_hex(joined.data(), joined.size());
    sqlite3_result_text(ctx, hex.c_str(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
}

}  // namespace

void kestrix_register_functions(sqlite3* db, client* c) {
    // No statement may load a shared object into the server: both the C call
    // and the SQL function load_extension() stay off on session connections.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_enable_load_extension(db, 0);
    sqlite3_busy_timeout(db, settings.lock_db_time);
    c->busy_timeout_set = settings.lock_db_time;
    kestrix_register_sql_functions(db);
    locks_register_check(db, c);
    // Plug-ins register before the authorizer: a tokenizer is registered by
    // SQL text that the authorizer refuses to every client statement. The
    // SQLite extensions among them load through the C interface only.
    plugins_register(db);
    sqlite3_set_authorizer(db, kestrix_authorizer, c);
}

void kestrix_register_sql_functions(sqlite3* db) {
    sqlite3_create_function(db, "md5", 1, SQLITE_ANY, nullptr, fn_md5, nullptr, nullptr);
    sqlite3_create_function(db, "base64", 1, SQLITE_ANY, nullptr, fn_base64, nullptr, nullptr);
    sqlite3_create_function(db, "sha1", 1, SQLITE_ANY, nullptr, fn_sha1, nullptr, nullptr);
}

void kestrix_register_settings_functions(sqlite3* db) {
    sqlite3_create_function(db, "JSON_AUTH", 2, SQLITE_ANY, nullptr, fn_json_auth, nullptr,
                            nullptr);
    sqlite3_create_function(db, "SHA1", 1, SQLITE_ANY, nullptr, fn_sha1, nullptr, nullptr);
}
