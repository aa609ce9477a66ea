/* kestrix_engine.h - the interface between the Kestrix server and an
 * external database engine.
 *
 * An external engine lets Kestrix clients use another database system
 * through the server: after "USE DATABASE engine:database" a session's SQL
 * statements, COMMIT and ROLLBACK, SHOW TABLES and SHOW TABLE INFO go to the
 * engine. An engine is a shared object in the engines folder (data folder +
 * "engines") whose file name contains "_kestrix_engine." and ".so", for
 * example "postgres_kestrix_engine.so". It is loaded at start-up and stays
 * loaded; it runs inside the server process with the server's rights.
 *
 * Every entry point is required (C linkage):
 *
 *   int  kestrix_engine_internal_init(const kestrix_engine_services *s);
 *   int  kestrix_engine_init(void);                 0 refuses the engine
 *   void kestrix_engine_info(const char **name, const char **text1,
 *                            const char **text2, const char **text3);
 *   void *kestrix_engine_connect(kestrix_client *session, const char *conninfo);
 *   int  kestrix_engine_close(kestrix_client *session);
 *   int  kestrix_engine_execute(kestrix_client *session, const char *sql);
 *   int  kestrix_engine_select(kestrix_client *session, const char *sql);
 *   int  kestrix_engine_tables(kestrix_client *session);
 *   int  kestrix_engine_tableinfo(kestrix_client *session, const char *table);
 *
 * info's name is the engine name clients use (compared without regard to
 * case); the three texts are shown in the load message.
 *
 * connect answers the connection handle (NULL on failure, with an error set
 * through set_error); the server keeps it in the session, and client_getdb
 * gives it back. connect is also called to reconnect a lost connection: the
 * session's old handle is then still returned by client_getdb and is the
 * engine's to free. close frees the session's handle.
 *
 * execute answers -1 when the connection is lost (the server reconnects once
 * with the same connection text and calls again); otherwise the server
 * replies with the error the engine set (none: a plain acknowledgement),
 * after the engine reported affected rows and the last row id.
 * select, tables and tableinfo answer non-zero when the engine has sent the
 * reply itself (a cursor with sendcursor, or an error with senderror), 0
 * when the server is to send the error the engine set, -1 when the
 * connection is lost.
 *
 * A cursor is filled in the server's cursor layout: first one column type per
 * column (copy_int) and one NUL-terminated column name per column
 * (copy_char, length including the NUL); then for each row and each column
 * the value's byte length (copy_int; -1 for NULL) and the value's bytes
 * without terminator (copy_char). set_nrows gives the row count;
 * sendcursor sends it (the cursor stays the engine's: release it after).
 * Column types: 0 none, 1 integer, 2 float, 3 text, 4 blob, 5 boolean,
 * 6 date, 7 time, 8 timestamp, 9 currency.
 *
 * Calls arrive on worker threads, many sessions at once, each session with
 * its own handle: the engine must be thread-safe across sessions.
 */
#ifndef KESTRIX_ENGINE_H
#define KESTRIX_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks an entry point for export when the object hides its symbols. */
#ifndef KESTRIX_EXPORT
#define KESTRIX_EXPORT __attribute__((visibility("default")))
#endif

typedef struct kestrix_client kestrix_client;
typedef struct kestrix_cursor kestrix_cursor;

/* Error code of engine failures as clients see them. */
#define KESTRIX_ENGINE_ERROR 7100

/* The engine service table: 13 function pointers in this order. */
typedef struct kestrix_engine_services {
    void* (*client_getdb)(kestrix_client* session);
    void (*set_error)(kestrix_client* session, int code, const char* message);
    void (*set_affectedrows)(kestrix_client* session, int count);
    void (*set_lastrowid)(kestrix_client* session, int64_t rowid);
    void (*senderror)(kestrix_client* session);
    int (*sendcursor)(kestrix_client* session, kestrix_cursor* cursor);
    /* NULL when columns < 1. */
    kestrix_cursor* (*cursor_allocate)(int rows, int columns);
    void (*cursor_release)(kestrix_cursor* cursor);
    int (*cursor_copy_char)(kestrix_cursor* cursor, const void* bytes, int length);
    int (*cursor_copy_int)(kestrix_cursor* cursor, int value);
    void (*cursor_set_nrows)(kestrix_cursor* cursor, int rows);
    int (*get_fixed_path)(char* buffer4096, int kind);
    void (*build_path)(char* output4096, const char* folder, const char* name);
} kestrix_engine_services;

#define KESTRIX_ENGINE_SERVICES_COUNT 13

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_ENGINE_H */
