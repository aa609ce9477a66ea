// prefs_runtime.cpp - preference changes while the server runs (pref_notify,
// pref_drop) and the JSON start-up file, which writes rows once and is then
// deleted.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/json.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// Run-time key that is applied only when its parsed value is above `above`; values at or below the
// bound are still stored.
struct RunBound {
    const char* key;
    aint* field;
    int32_t above;  // applied when value > above
};

// Keys applied at once when their value passes the bound.
const RunBound RUN_BOUNDS[] = {
    {"MINIMUM_BUFFER_SIZE", &settings.min_buffer_size, 2047},
    {"MAX_BACKUPS", &settings.max_backups, -1},
    {"MAX_TIMEOUT", &settings.max_timeout, -1},
    {"MAX_COMMANDLEN", &settings.max_commandlen, 99999},
    {"MAX_MEMALLOC", &settings.max_memalloc, 99999},
    {"CHUNK_SIZE", &settings.chunk_size, 49999},
    {"UPDATE_PERIOD_STATS", &settings.update_period_stats, 59},
    {"DISABLED_LOGIN_ATTEMPTS", &settings.disabled_login_attempts, -1},
    {"DISABLED_LOGIN_HOURS", &settings.disabled_login_hours, -1},
    {"DONT_CREATE_BACKUP_FOLDER", &settings.dont_check_backup_folder, -1},
    {"DONT_CHECK_BACKUP_FOLDER", &settings.dont_check_backup_folder, -1},
    {"LOCK_DB_TIME", &settings.lock_db_time, 299},
    {"LOGIN_TIMEOUT", &settings.login_timeout, -1},
    {"IDLE_TRANSACTION_TIMEOUT", &settings.idle_transaction_timeout, -1},
};

// Run-time key whose value is read as a boolean by kestrix_strbool; any text is accepted.
struct BoolKey {
    const char* key;
    aint* field;
};

const BoolKey RUN_BOOLEANS[] = {
    {"DEBUG_SCHEDULER", &settings.debug_scheduler},
    {"SSL_CONNECTIONS_ONLY", &settings.ssl_connections_only},
    {"SSL_DISABLE_RENEGOTATION", &settings.ssl_disable_renegotiation},
    {"AUTOMATIC_ROWID_ENABLED", &settings.automatic_rowid},
    {"TOKEN_CONNECTIONS_ONLY", &settings.token_connections_only},
};

// Case-insensitive equality, used both for key names and for value words.
bool is(const char* key, const char* name) {
    return kestrix_strcmpi(key, name) == 0;
}

// Applies the value where the key allows it; false refuses the change (it is
// then not stored).
bool apply_run_value(const char* key, const char* value) {
    // An unknown mode word refuses the change, so nothing is stored. Leaving FILE mode closes the
    // debug file first: FILE to CONSOLE calls debug_close_file, while FILE to FILE does not.
    if (is(key, "DEBUG_FORMAT")) {
        int mode = -1;
        if (is(value, "NONE"))
            mode = DEBUG_NONE;
        else if (is(value, "FILE"))
            mode = DEBUG_FILE;
        else if (is(value, "CONSOLE"))
            mode = DEBUG_CONSOLE;
        else if (is(value, "SYSTEM"))
            mode = DEBUG_SYSTEM;
        if (mode < 0) return false;
        if (mode != settings.debug_mode && settings.debug_mode == DEBUG_FILE) debug_close_file();
        settings.debug_mode = mode;
        return true;
    }
    // Boolean keys are always accepted.
    for (const auto& b : RUN_BOOLEANS) {
        if (is(key, b.key)) {
            *b.field = kestrix_strbool(value) ? 1 : 0;
            return true;
        }
    }
    if (is(key, "SECRET_TOKEN")) {
        settings.secret_token.set(value);
        return true;
    }
    // Word-valued keys are handled before the numeric parse below.
    if (is(key, "LOG_FORMAT")) {
        if (is(value, "SQLITE"))
            log_switch(LOG_FORMAT_SQLITE);
        else if (is(value, "TEXT"))
            log_switch(LOG_FORMAT_TEXT);
        else
            return false;
        return true;
    }
    // From here every remaining key, unknown ones included, needs a non-negative number; "-1"
    // refuses the change and nothing is stored.
    int64_t n64 = kestrix_parse_int64(value);
    if (n64 < 0) return false;
    // HEAP_LIMIT is stored even when it is not applied. For example, 4 MiB is at or below
    // MIN_HEAP_LIMIT, so it is stored while the current limit stays.
    if (is(key, "HEAP_LIMIT")) {
        if (n64 == 0 || n64 > MIN_HEAP_LIMIT) pref_apply_heap_limit(n64);
        return true;
    }
    // Narrowed only after the sign check; HEAP_LIMIT was handled above with its full 64 bits.
    int32_t n = static_cast<int32_t>(n64);
    // Only lowering is allowed. With a limit of 100, 80 is accepted and 150 is refused and not
    // stored; with 0, any value is accepted.
    if (is(key, "MAX_CONNECTIONS")) {
        if (settings.max_connections != 0 && n >= settings.max_connections) return false;
        settings.max_connections = n;
        return true;
    }
    if (is(key, "VERBOSE_LOG")) {
        // Values other than 0, 10 and 20 are stored but do not change verbosity.
        if (n == 0 || n == 10 || n == 20) settings.log_verbosity = n;
        return true;
    }
    for (const auto& r : RUN_BOUNDS) {
        if (is(key, r.key)) {
            // Example: MINIMUM_BUFFER_SIZE 1024 is stored but leaves the field, while 4096 is
            // stored and applied.
            if (n > r.above) *r.field = n;
            return true;
        }
    }
    // Keys not listed above are stored without any run-time effect.
    return true;  // stored only
}

// Maps the five folder keys listed below to their shared text fields; any other key yields null.
SharedText* folder_field(const char* key) {
    if (is(key, "HTTP_PATH")) return &settings.http_path;
    if (is(key, "UPLOAD_PATH")) return &settings.upload_path;
    if (is(key, "BACKUP_PATH")) return &settings.backup_path;
    if (is(key, "MANUAL_BACKUP_PATH")) return &settings.manual_backup_path;
    if (is(key, "DATABASES_PATH")) return &settings.databases_path;
    return nullptr;
}

}  // namespace

int pref_notify(const char* key, const char* value) {
    if (!key || !value) return 0;
    // Any key containing "_PATH" (in any case) bypasses apply_run_value, so its value is stored as
    // given.
    bool is_path = kestrix_strcasestr(key, "_PATH") != nullptr;
    if (!is_path && !apply_run_value(key, value)) return 0;
    // The row is written before the folder field changes, so a failed write leaves the running
    // value as it was.
    if (!pref_write(key, value)) return 0;
    if (SharedText* field = folder_field(key)) field->set(value);
    // Any key containing "HTTP_" restarts the web side after the store. For example, HTTP_PATH
    // first updates its folder and then restarts.
    if (kestrix_strcasestr(key, "HTTP_")) web_restart();
    return 1;
}

// Changes only in-memory fields: folder fields and the two library paths are cleared, and every
// non-null key answers 1, unknown ones included.
int pref_drop(const char* key) {
    if (!key) return 0;
    if (SharedText* field = folder_field(key))
        field->clear();
    else if (is(key, "SSL_LIBPATH"))
        settings.ssl_libpath.clear();
    else if (is(key, "CRYPTO_LIBPATH"))
        settings.crypto_libpath.clear();
    return 1;
}

void pref_load_config() {
    char path[KESTRIX_PATH_MAX];
    // An explicitly configured path wins; otherwise the fixed start-up file location is used.
    if (auto p = settings.config_file_path.value())
        snprintf(path, sizeof(path), "%s", p->c_str());
    else
        get_fixed_path(path, PATH_CONFIG_FILE);
    size_t size = 0;
    char* text = read_file(path, &size);
    // No readable file means nothing is written or deleted.
    if (!text) return;

    constexpr unsigned MAX_TOKENS = 100;
    // Token 0 must be the enclosing object, which leaves 99 slots for the key/value pairs that
    // follow.
    std::vector<jsmntok_t> tokens(MAX_TOKENS);
    jsmn_parser parser;
    jsmn_init_parser(&parser, tokens.data(), MAX_TOKENS);
    int rc = jsmn_parse(&parser, text, size);
    // Out of tokens still applies the pairs that were read (at most 49).
    bool usable = (rc == JSMN_SUCCESS || rc == JSMN_ERROR_NOMEM) && tokens[0].type == JSMN_OBJECT;
    // Only slots that were filled (start >= 0) are checked, so a short file leaves trailing empty
    // slots that pass.
    for (unsigned i = 1; usable && i < MAX_TOKENS; ++i) {
        // One flat object: a nested value would shift every pair after it.
        if (tokens[i].start >= 0 && tokens[i].type != JSMN_PRIMITIVE_OR_STRING) usable = false;
    }
    // A malformed file is logged and left on disk, not deleted.
    if (!usable) {
        log_system("The JSON startup file is malformed and was ignored.");
        free(text);
        return;
    }
    // Walks keys at odd slots and values at the next slot; the first slot with a negative start or
    // end ends the walk.
    for (unsigned i = 1; i + 1 < MAX_TOKENS; i += 2) {
        const jsmntok_t& k = tokens[i];
        const jsmntok_t& v = tokens[i + 1];
        if (k.start < 0 || k.end < 0 || v.start < 0 || v.end < 0) break;
        // Keys and values are the raw text spans of their tokens.
        std::string key(text + k.start, static_cast<size_t>(k.end - k.start));
        std::string value(text + v.start, static_cast<size_t>(v.end - v.start));
        // The JSON words true and false are stored as "1" and "0", null deletes the row, and
        // anything else is stored as its raw text.
        if (is(value.c_str(), "true"))
            pref_write(key.c_str(), "1");
        else if (is(value.c_str(), "false"))
            pref_write(key.c_str(), "0");
        else if (is(value.c_str(), "null"))
            pref_delete(key.c_str());
        else
            pref_write(key.c_str(), value.c_str());
    }
    free(text);
    // The file is deleted once its pairs are written, even if some writes failed, so later starts
    // see these values only as stored rows.
    file_delete(path);
}
