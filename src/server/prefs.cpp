// prefs.cpp - preference rows: reading, writing, the start-up reader with its
// per-key rules, the run-time setter, and the JSON start-up file.
//
// Command-line values win over stored preferences: a stored value is applied
// at start-up only while its field still holds the default (or is unset).
// At run time a changed value is applied where its key allows it and stored;
// values outside a run bound are stored but not applied.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/dbhelpers.h"
#include "core/sqlite_raii.h"
#include "net/json.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/sqlite_memory.h"
#include "server/util.h"

namespace {

// Default reader statement, used whenever a caller passes a null `sql`; its single parameter ?1
// receives the key.
const char* const DEFAULT_PREF_SQL = "SELECT value FROM preferences WHERE key=?1;";

// First column of the first row of `sql` (?1 = key) on `db`, when not NULL.
std::optional<std::string> read_value(sqlite3* db, const char* sql, const char* key) {
    // A null `sql` selects DEFAULT_PREF_SQL. A statement that fails to prepare answers nullopt, so
    // a bad caller-supplied statement reads the same as a missing key.
    Stmt st(db, sql ? sql : DEFAULT_PREF_SQL);
    if (!st.ok()) return std::nullopt;
    // The key is bound only when the statement has a parameter, so a caller's statement without ?1
    // also works and a null key leaves ?1 unbound.
    if (key && sqlite3_bind_parameter_count(st.get()) >= 1) st.bind(1, key);
    // Only the first row is looked at; no row and a NULL value both read as absent.
    if (st.step() != SQLITE_ROW || st.is_null(0)) return std::nullopt;
    return st.text_at(0);
}

// A start-up read: values of 255 bytes or more read as absent.
std::optional<std::string> start_value(const char* key) {
    // Always reads the settings database with the default statement.
    auto v = read_value(settings.settings_db, nullptr, key);
    // This cut matches pref_read_static with a 256-byte buffer. For example, a 300-byte stored
    // value counts as unset, so the field keeps its command-line or default value.
    if (v && v->size() >= 255) return std::nullopt;
    return v;
}

// Narrows the 64-bit parse to int32_t, so the rule and bound checks in apply_numeric see the
// narrowed number.
int32_t as_int32(const std::string& text) {
    return static_cast<int32_t>(kestrix_parse_int64(text.c_str()));
}

// Matches the four mode words in any case and returns `fallback` for any other word, so "file"
// gives DEBUG_FILE and "verbose" gives `fallback`.
int debug_mode_word(const char* word, int fallback) {
    if (kestrix_strcmpi(word, "NONE") == 0) return DEBUG_NONE;
    if (kestrix_strcmpi(word, "FILE") == 0) return DEBUG_FILE;
    if (kestrix_strcmpi(word, "CONSOLE") == 0) return DEBUG_CONSOLE;
    if (kestrix_strcmpi(word, "SYSTEM") == 0) return DEBUG_SYSTEM;
    return fallback;
}

// Start rules for numeric keys.
enum class Rule { NotMinusOne, Positive, Boolean };

// One row of a start-up table: which stored key feeds which settings field, and under which guard,
// bound and rule.
struct NumericKey {
    const char* key;
    aint* field;
    int32_t only_while;  // applied only while the field holds this (or INT32_MIN: always)
    int32_t above;       // value must be greater (INT32_MIN: no bound)
    Rule rule;
};

// Checks run in this order: stored value present, then the only_while guard (so a non-default
// command-line value is never overwritten), then the Boolean rule, then the numeric rule and
// bound. Example for BACKLOG with the field at DEFAULT_BACKLOG: a stored "50" fails the n <= 99
// test and is ignored, while "200" is applied.
void apply_numeric(const NumericKey& k) {
    auto v = start_value(k.key);
    if (!v) return;
    if (k.only_while != INT32_MIN && *k.field != k.only_while) return;
    if (k.rule == Rule::Boolean) {
        *k.field = kestrix_strbool(v->c_str()) ? 1 : 0;
        return;
    }
    int32_t n = as_int32(*v);
    // NotMinusOne rejects only -1; a value such as -5 still passes unless the bound excludes it.
    if (k.rule == Rule::NotMinusOne && n == -1) return;
    // For Positive keys this bound is the only check. For example, LOGIN_TIMEOUT has `above` = -1,
    // so 0 and every larger value are accepted.
    if (k.above != INT32_MIN && n <= k.above) return;
    *k.field = n;
}

// With only_while_unset true a field already set, such as one from the command line, is kept; with
// false the stored value replaces whatever the field holds. A missing row leaves the field alone,
// and the copy is freed right after `set`.
void apply_text(const char* key, SharedText& field, bool only_while_unset) {
    if (only_while_unset && field.is_set()) return;
    char* v = pref_read_str(nullptr, key);
    if (v) field.set(v);
    sqlite3_free(v);
}

// Fills a folder that is still unset from the fixed path of its kind. pref_init calls it after the
// stored paths are read, so stored paths win.
void default_folder(SharedText& field, int kind) {
    if (field.is_set()) return;
    char path[KESTRIX_PATH_MAX];
    get_fixed_path(path, kind);
    field.set(path);
}

// Sentinel for NumericKey: as `only_while` it means no guard, and as `above` it means no bound.
constexpr int32_t ALWAYS = INT32_MIN;

// A memory limit written in a control-group file, 0 when absent or "max".
int64_t cgroup_limit(const char* path) {
    // A file that cannot be opened, or text that does not parse as an integer such as "max",
    // leaves the extraction failed and yields 0. A value of 0 or below also yields 0.
    std::ifstream in(path);
    long long n = 0;
    return (in >> n) && n > 0 ? static_cast<int64_t>(n) : 0;
}

void apply_heap_limit_pref() {
    // Starts from the computed default. A stored HEAP_LIMIT replaces it only when it is 0 (no
    // limit) or above MIN_HEAP_LIMIT, so a stored 1000000 is ignored. The limit is applied even
    // when no row exists.
    int64_t bytes = pref_default_heap_limit();
    if (auto v = start_value("HEAP_LIMIT")) {
        const int64_t n = kestrix_parse_int64(v->c_str());
        if (n == 0 || n > MIN_HEAP_LIMIT) bytes = n;
    }
    pref_apply_heap_limit(bytes);
}

}  // namespace

int64_t pref_default_heap_limit() {
    // A failed sysconf returns -1, so physical memory counts as unknown (0) unless both results
    // are positive.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    int64_t available = pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : 0;
    // Checks the cgroup v2 file and then the v1 file. Each positive limit replaces `available`
    // when it is smaller or when physical memory is unknown.
    for (const char* path :
         {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const int64_t limit = cgroup_limit(path);
        if (limit > 0 && (available == 0 || limit < available)) available = limit;
    }
    // Example: 16 GiB physical with memory.max at 4 GiB gives 2 GiB. When physical memory and both
    // files are unknown, the result is 0, which means no limit.
    return available / 2;
}

void pref_apply_heap_limit(int64_t bytes) {
    // Records the limit in `settings` and then hands it to the SQLite memory layer; callers check
    // the MIN_HEAP_LIMIT bound before calling.
    settings.heap_limit = bytes;
    sqlite_memory_set_limit(bytes);
}

int db_read_static(sqlite3* db, const char* sql, const char* key, char* buffer, size_t size) {
    auto v = read_value(db, sql, key);
    // The value needs v->size() < size so the terminator fits. With size 256, values up to 255
    // bytes are copied; a longer value returns 0 and leaves `buffer` untouched.
    if (!v || v->size() >= size) return 0;
    memcpy(buffer, v->c_str(), v->size() + 1);
    return 1;
}

int pref_read_static(const char* sql, const char* key, char* buffer, size_t size) {
    return db_read_static(settings.settings_db, sql, key, buffer, size);
}

int mem_read_static(const char* sql, const char* key, char* buffer, size_t size) {
    return db_read_static(settings.inmemorydb, sql, key, buffer, size);
}

int32_t pref_read_int(const char* sql, const char* key, int32_t def) {
    // Goes through the 64-bit reader and narrows the result; `def` comes back unchanged.
    return static_cast<int32_t>(pref_read_int64(sql, key, def));
}

int64_t pref_read_int64(const char* sql, const char* key, int64_t def) {
    char buf[256];
    // Missing rows, NULL values, errors and values of 256 bytes or more all give `def`.
    if (!pref_read_static(sql, key, buf, sizeof(buf))) return def;
    return kestrix_parse_int64(buf);
}

char* pref_read_str(const char* sql, const char* key) {
    auto v = read_value(settings.settings_db, sql, key);
    // Returns a heap copy owned by the caller, or null for a missing row, a NULL value or an
    // error.
    return v ? kestrix_strdup(v->c_str()) : nullptr;
}

std::optional<std::string> pref_value(const char* key) {
    // Unlike start_value, this applies no length cap.
    return read_value(settings.settings_db, nullptr, key);
}

int pref_fast_read(const char* sql) {
    // No parameter is bound, so `sql` must be complete. Answers 1 when at least one row comes
    // back, and 0 on no row or a prepare failure.
    Stmt st(settings.settings_db, sql);
    return st.ok() && st.step() == SQLITE_ROW;
}

int pref_write(const char* key, const char* value) {
    // A null key or value is refused before any SQL runs.
    if (!key || !value) return 0;
    Stmt st(settings.settings_db, "REPLACE INTO Preferences (key, value) VALUES (?1, ?2)");
    st.bind(1, key).bind(2, value);
    if (st.run() == SQLITE_DONE) return 1;
    // The SQLite error is logged only while debugging; the caller just sees 0.
    if (debugging()) debug_write("pref_write: %s", sqlite3_errmsg(settings.settings_db));
    return 0;
}

int pref_write_sql(const char* sql) {
    // A null statement counts as success, not failure.
    if (!sql) return 1;
    Stmt st(settings.settings_db, sql);
    if (st.step() == SQLITE_DONE) return 1;
    if (debugging()) debug_write("pref_write_sql: %s", sqlite3_errmsg(settings.settings_db));
    return 0;
}

int pref_delete(const char* key) {
    if (!key) return 0;
    Stmt st(settings.settings_db, "DELETE FROM Preferences WHERE key=?1;");
    st.bind(1, key);
    // Also answers 1 when no row matched, because a DELETE that removes nothing still reaches
    // SQLITE_DONE.
    return st.run() == SQLITE_DONE;
}

int dbpref_write(sqlite3* db, const char* databasename, const char* key, const char* value) {
    if (!databasename || !key || !value) return 0;
    // A null `db` falls back to the settings database, while null names are refused.
    if (!db) db = settings.settings_db;
    Stmt st(db, "REPLACE INTO DBPreferences (databasename, key, value) VALUES (?1, ?2, ?3)");
    st.bind(1, databasename).bind(2, key).bind(3, value);
    if (st.run() == SQLITE_DONE) return 1;
    if (debugging()) debug_write("dbpref_write: %s", sqlite3_errmsg(db));
    return 0;
}

void pref_init() {
    // Order matters: pref_load_config writes the JSON file's rows into Preferences before any
    // reader below runs, so those values take part in this start-up.
    pref_update();
    pref_load_config();

    // NUM_THREADS, BACKLOG and SERVER_PORT apply only while their field still holds its default,
    // and PG_PORT only while it is 0; the rest apply whenever a usable row exists.
    const NumericKey keys[] = {
        {"NUM_THREADS", &settings.num_threads, DEFAULT_NUM_THREADS, 0, Rule::Positive},
        {"BACKLOG", &settings.backlog, DEFAULT_BACKLOG, 99, Rule::Positive},
        {"SERVER_PORT", &settings.port, DEFAULT_PORT, ALWAYS, Rule::NotMinusOne},
        {"PG_PORT", &settings.pg_port, 0, ALWAYS, Rule::NotMinusOne},
        {"PG_CLEARTEXT_PASSWORD", &settings.pg_cleartext_password, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"MINIMUM_BUFFER_SIZE", &settings.min_buffer_size, ALWAYS, ALWAYS, Rule::NotMinusOne},
        {"MAX_BACKUPS", &settings.max_backups, ALWAYS, ALWAYS, Rule::NotMinusOne},
        {"MAX_TIMEOUT", &settings.max_timeout, ALWAYS, ALWAYS, Rule::NotMinusOne},
        {"DISABLED_LOGIN_ATTEMPTS", &settings.disabled_login_attempts, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"DISABLED_LOGIN_HOURS", &settings.disabled_login_hours, ALWAYS, ALWAYS, Rule::NotMinusOne},
        {"DONT_CREATE_BACKUP_FOLDER", &settings.dont_check_backup_folder, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"DONT_CHECK_BACKUP_FOLDER", &settings.dont_check_backup_folder, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"SSL_DISABLE_RENEGOTATION", &settings.ssl_disable_renegotiation, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"SHARED_CACHE", &settings.shared_cache, ALWAYS, ALWAYS, Rule::NotMinusOne},
    };
    for (const auto& k : keys) apply_numeric(k);

    // VERBOSE_LOG is considered only while verbosity is still LOG_VERBOSITY_SQL_ERRORS, and only
    // 0, 10 and 20 are taken; a stored "15" leaves verbosity unchanged.
    if (settings.log_verbosity == LOG_VERBOSITY_SQL_ERRORS) {
        if (auto v = start_value("VERBOSE_LOG")) {
            int32_t n = as_int32(*v);
            if (n == 0 || n == 10 || n == 20) settings.log_verbosity = n;
        }
    }
    // DEBUG_FORMAT applies only while the mode is DEBUG_NONE; an unknown word maps back to
    // DEBUG_NONE.
    if (settings.debug_mode == DEBUG_NONE) {
        if (auto v = start_value("DEBUG_FORMAT"))
            settings.debug_mode = debug_mode_word(v->c_str(), DEBUG_NONE);
    }
    const NumericKey flags[] = {
        {"AUTOMATIC_ROWID_ENABLED", &settings.automatic_rowid, ALWAYS, ALWAYS, Rule::Boolean},
        {"DEBUG_SCHEDULER", &settings.debug_scheduler, ALWAYS, ALWAYS, Rule::Boolean},
        {"SSL_CONNECTIONS_ONLY", &settings.ssl_connections_only, ALWAYS, ALWAYS, Rule::Boolean},
        {"TOKEN_CONNECTIONS_ONLY", &settings.token_connections_only, ALWAYS, ALWAYS, Rule::Boolean},
    };
    for (const auto& k : flags) apply_numeric(k);
    // Any stored word other than "TEXT" (in any case) keeps the SQLite format.
    if (settings.log_format == LOG_FORMAT_SQLITE) {
        if (auto v = start_value("LOG_FORMAT"))
            settings.log_format =
                kestrix_strcmpi(v->c_str(), "TEXT") == 0 ? LOG_FORMAT_TEXT : LOG_FORMAT_SQLITE;
    }
    // Example: CHUNK_SIZE must exceed 49999, so "50000" is applied and "4096" is ignored.
    const NumericKey sizes[] = {
        {"MAX_COMMANDLEN", &settings.max_commandlen, ALWAYS, 99999, Rule::Positive},
        {"CHUNK_SIZE", &settings.chunk_size, ALWAYS, 49999, Rule::Positive},
        {"MAX_MEMALLOC", &settings.max_memalloc, ALWAYS, 99999, Rule::Positive},
    };
    for (const auto& k : sizes) apply_numeric(k);
    // The listening address is read only when the command line left it unset.
    apply_text("LISTENING_ADDRESS", settings.listen_address, true);
    const NumericKey late[] = {
        {"LOCK_DB_TIME", &settings.lock_db_time, ALWAYS, 299, Rule::Positive},
        {"UPDATE_PERIOD_STATS", &settings.update_period_stats, ALWAYS, 59, Rule::Positive},
        {"JSON_CONNECT_ENABLED", &settings.json_connect_enabled, ALWAYS, ALWAYS, Rule::NotMinusOne},
        {"CLEAR_CONNECT_ENABLED", &settings.clear_connect_enabled, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"ENCRYPT_CONNECT_ENABLED", &settings.encrypt_connect_enabled, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"TOKEN_CONNECT_ENABLED", &settings.token_connect_enabled, ALWAYS, ALWAYS,
         Rule::NotMinusOne},
        {"LOGIN_TIMEOUT", &settings.login_timeout, ALWAYS, -1, Rule::Positive},
        {"IDLE_TRANSACTION_TIMEOUT", &settings.idle_transaction_timeout, ALWAYS, -1,
         Rule::Positive},
    };
    for (const auto& k : late) apply_numeric(k);
    apply_heap_limit_pref();

    // SECRET_TOKEN, HTTP_PATH, SSL_LIBPATH and CRYPTO_LIBPATH pass false, so a stored row replaces
    // the current value; the other paths respect an earlier setting.
    apply_text("SECRET_TOKEN", settings.secret_token, false);
    apply_text("DATABASES_PATH", settings.databases_path, true);
    apply_text("BACKUP_PATH", settings.backup_path, true);
    apply_text("MANUAL_BACKUP_PATH", settings.manual_backup_path, true);
    apply_text("RESTORE_PATH", settings.restore_path, true);
    apply_text("HTTP_PATH", settings.http_path, false);
    apply_text("UPLOAD_PATH", settings.upload_path, true);
    apply_text("SSL_LIBPATH", settings.ssl_libpath, false);
    apply_text("CRYPTO_LIBPATH", settings.crypto_libpath, false);
    // Runs after the stored paths, so fixed defaults fill only the folders still unset;
    // MANUAL_BACKUP_PATH gets no default here.
    default_folder(settings.databases_path, PATH_DATABASES);
    default_folder(settings.backup_path, PATH_BACKUPS);
    default_folder(settings.restore_path, PATH_RESTORE);
    default_folder(settings.http_path, PATH_WEB);
    default_folder(settings.upload_path, PATH_UPLOAD);

    char os[512];
    // These rows are rewritten on every start, after all reads, so they describe the running
    // server.
    pref_write("OS_VERSION", getos_version_string(os, sizeof(os)));
    pref_write("SERVER_PATH", settings.server_path);
    pref_write("SERVER_VERSION", KESTRIX_VERSION);
    pref_write("SERVER_RELEASE", KESTRIX_VERSION);

    // MAX_CONNECTIONS can only lower the limit. A field of 0 takes any non-negative value; with a
    // field of 100, a stored 50 gives 50 and a stored 200 is ignored.
    if (auto v = start_value("MAX_CONNECTIONS")) {
        int32_t n = as_int32(*v);
        if (n != -1 && n >= 0 && (settings.max_connections == 0 || n < settings.max_connections))
            settings.max_connections = n;
    }
}
