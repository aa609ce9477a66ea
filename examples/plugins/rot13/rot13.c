/* rot13.c - an example SQLite loadable extension: rot13(text).
 *
 * Dropped into the plug-ins folder as rot13.so, or packaged as
 * rot13.kestrixplugin, it is loaded into every database connection of a
 * client session, so rot13() works in every database:
 *
 *   SELECT rot13('Kestrix');   -> 'Xrfgevk'
 */
#include <sqlite3ext.h>
#include <stddef.h>

SQLITE_EXTENSION_INIT1

static void rot13(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    (void)argc;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const unsigned char *in = sqlite3_value_text(argv[0]);
    int n = sqlite3_value_bytes(argv[0]);
    char *out = sqlite3_malloc(n + 1);
    if (!out) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    for (int i = 0; i < n; ++i) {
        unsigned char ch = in[i];
        if (ch >= 'a' && ch <= 'z') ch = (unsigned char)('a' + (ch - 'a' + 13) % 26);
        else if (ch >= 'A' && ch <= 'Z') ch = (unsigned char)('A' + (ch - 'A' + 13) % 26);
        out[i] = (char)ch;
    }
    out[n] = 0;
    sqlite3_result_text(ctx, out, n, sqlite3_free);
}

__attribute__((visibility("default"))) int sqlite3_extension_init(
    sqlite3 *db, char **error, const sqlite3_api_routines *api) {
    (void)error;
    SQLITE_EXTENSION_INIT2(api);
    return sqlite3_create_function(db, "rot13", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL,
                                   rot13, NULL, NULL);
}
