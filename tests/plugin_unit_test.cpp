// Unit tests of the plug-in and engine interfaces: the slot order of both
// service tables, package cache names, connection-text masking, engine
// cursors, and tokenizer registration.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "ext/engines.h"
#include "ext/plugin_internal.h"
#include "kestrix_engine.h"
#include "kestrix_plugin.h"
#include "query/cursor.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/util.h"

namespace {

// The table as the array of pointers a plug-in built elsewhere indexes.
const void* slot(const kestrix_services* t, int i) {
    // Treats the table as a plain pointer array, which only holds while every member is
    // pointer-sized; the size check in the next test guards that.
    return reinterpret_cast<const void* const*>(t)[i];
}

TEST(PluginServiceTable, SlotsAreInTheirFixedPlaces) {
    const kestrix_services* t = build_resolver();
    ASSERT_NE(t, nullptr);
    // 81 pointer-sized slots, none of them NULL; a plug-in indexes them by position, so adding or
    // moving a member would shift what it calls.
    EXPECT_EQ(sizeof(kestrix_services), 81 * sizeof(void*));
    for (int i = 0; i < 81; ++i) EXPECT_NE(slot(t, i), nullptr) << i;
    struct {
        int index;
        const void* function;
    } fixed[] = {
        {6, reinterpret_cast<const void*>(&file_delete)},
        {11, reinterpret_cast<const void*>(&build_path)},
        {14, reinterpret_cast<const void*>(&dir_read)},
        {34, reinterpret_cast<const void*>(&kestrix_strcmpi)},
        {42, reinterpret_cast<const void*>(&kestrix_struppercase)},
        {43, reinterpret_cast<const void*>(&sqlite3_aggregate_context)},
        {45, reinterpret_cast<const void*>(&sqlite3_malloc)},
        {58, reinterpret_cast<const void*>(&sqlite3_value_type)},
        {60, reinterpret_cast<const void*>(&sqlite3_result_blob)},
        {74, reinterpret_cast<const void*>(&sqlite3_result_zeroblob)},
    };
    // Spot checks that these slots hold exactly the server's and SQLite's own functions at their
    // fixed indices.
    for (const auto& f : fixed) EXPECT_EQ(slot(t, f.index), f.function) << f.index;
}

TEST(PluginServiceTable, TokenizersRegisterOnlyThroughTheService) {
    const kestrix_services* t = build_resolver();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The module of the built-in "simple" tokenizer, read with the switch on.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 1, nullptr);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT fts3_tokenizer('simple')", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const void* module = nullptr;
    ASSERT_EQ(sqlite3_column_bytes(st, 0), static_cast<int>(sizeof(module)));
    memcpy(&module, sqlite3_column_blob(st, 0), sizeof(module));
    sqlite3_finalize(st);
    // The switch is turned off before the service is called, so the service alone must make
    // registration possible.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);

    // A NULL database returns 0; a real one returns 1 and makes tokenize=copy usable below.
    EXPECT_EQ(t->register_tokenizer(nullptr, "copy", module), 0);
    EXPECT_EQ(t->register_tokenizer(db, "copy", module), 1);
    EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE d USING fts4(body, tokenize=copy)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // The switch is off again: SQL text cannot register one.
    EXPECT_NE(sqlite3_exec(db, "SELECT fts3_tokenizer('other', x'0000000000000000')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST(PluginPackages, CacheNamesStayInsideTheCache) {
    struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"My Plugin", "my_plugin"},
        {"../../etc/passwd", "_.._.._etc_passwd"},
        {"/abs/path", "_abs_path"},
        {"..", "_.."},
        {".hidden", "_.hidden"},
        {"a\\b\nc\td", "a_b_c_d"},
        {"", "_"},
    };
    // Spaces, slashes, backslashes and control characters become underscores and letters become
    // lower case; a leading dot, or an empty name, gets an underscore in front, so ".." becomes
    // "_..".
    for (const auto& c : cases) EXPECT_EQ(plugin_build_name(c.name), c.expected) << c.name;
    EXPECT_EQ(plugin_build_name(std::string(600, 'x').c_str()), std::string(510, 'x'));
    EXPECT_EQ(plugin_build_name(std::string(511, 'x').c_str()), std::string(511, 'x'));
}

TEST(EngineConnectionTexts, PasswordsAreMasked) {
    struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"host=db port=5432 password=s3cret user=app", "host=db port=5432 password=*** user=app"},
        {"password='with space' dbname=x", "password=*** dbname=x"},
        {"PWD=abc;Server=x", "PWD=***;Server=x"},
        {"postgresql://app:s3cret@db:5432/bench", "postgresql://app:***@db:5432/bench"},
        {"host=db user=app", "host=db user=app"},
        {"refuse", "refuse"},
        {"", ""},
    };
    // Values of password and PWD keys, quoted or not, and the password in a URL become ***; text
    // without such a key is returned unchanged, the empty text included.
    for (const auto& c : cases) EXPECT_EQ(engine_mask_conninfo(c.text), c.masked) << c.text;
}

TEST(EngineConnectionTexts, TheCommandThatStoresOneIsMaskedInTheLog) {
    const std::string masked = log_mask_secrets(
        "SET ENGINE PREFERENCE pg FOR bench GROUP * KEY CONNECTION_DATA VALUE 'host=db "
        "password=hunter2'");
    // The secret must vanish from the logged command whether the VALUE is quoted or not.
    EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
    EXPECT_EQ(log_mask_secrets("SET ENGINE PREFERENCE pg FOR bench GROUP * KEY CONNECTION_DATA "
                               "VALUE host=db password=hunter2")
                  .find("hunter2"),
              std::string::npos);
}

TEST(EngineServiceTable, CursorsFollowTheServerLayout) {
    const kestrix_engine_services* s = engine_service_table();
    // 13 pointer-sized slots, so an engine built elsewhere can index the table like the plug-in
    // table.
    EXPECT_EQ(sizeof(kestrix_engine_services), 13 * sizeof(void*));
    // Zero columns gives no cursor, while a negative row count is accepted and leaves nrows at 0
    // and done at 1.
    EXPECT_EQ(s->cursor_allocate(5, 0), nullptr);
    kestrix_cursor* k = s->cursor_allocate(-3, 2);
    ASSERT_NE(k, nullptr);
    auto* cur = reinterpret_cast<cursor*>(k);
    EXPECT_EQ(cur->ncols, 2);
    EXPECT_EQ(cur->nrows, 0u);
    EXPECT_EQ(cur->done, 1);
    EXPECT_EQ(s->cursor_copy_int(k, 3), 1);
    EXPECT_EQ(s->cursor_copy_int(k, -1), 1);
    EXPECT_EQ(s->cursor_copy_char(k, "ab", 3), 1);
    // Copying a NULL text returns 0, and the other three copies return 1.
    EXPECT_EQ(s->cursor_copy_char(k, nullptr, 1), 0);
    s->cursor_set_nrows(k, 7);
    EXPECT_EQ(cur->nrows, 7u);
    // sizes holds two four-byte entries: 3, stored high byte first, for the three bytes "ab\0"
    // kept in data, then four 0xff bytes.
    const unsigned char sizes[] = {0, 0, 0, 3, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(cur->sizes.size(), sizeof(sizes));
    EXPECT_EQ(memcmp(cur->sizes.data(), sizes, sizeof(sizes)), 0);
    EXPECT_EQ(std::string(cur->data.begin(), cur->data.end()), std::string("ab\0", 3));
    s->cursor_release(k);
    // Releasing a NULL cursor must return without effect.
    s->cursor_release(nullptr);
    EXPECT_EQ(s->client_getdb(nullptr), nullptr);
}

}  // namespace
