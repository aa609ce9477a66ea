/* kestrix_plugin.h - the interface between the Kestrix server and its
 * server plug-ins.
 *
 * A server plug-in is a shared object placed in the server's plug-ins folder
 * (data folder + "plugins") as a bare ".so" file or inside a ".kestrixplugin"
 * package. The server loads it once at start-up, before it accepts clients,
 * and keeps it loaded until it exits. The plug-in runs inside the server
 * process with the server's rights: a crash or a memory error in a plug-in
 * ends the whole server, exactly as a faulty SQLite extension would. Install
 * only plug-ins you trust as you trust the server itself.
 *
 * Entry points the server looks up by name (C linkage):
 *
 *   int  kestrix_plugin_main(const kestrix_services *services);     required
 *   void kestrix_plugin_init(void);                                   required
 *   void kestrix_plugin_info(const char **name, const char **version,
 *                            const char **copyright,
 *                            const char **description);               required
 *   void kestrix_plugin_activate_extension(void **a, void **b);       optional
 *   int  kestrix_plugin_auth_connect(const char *user, const char *token,
 *                                    const char *address,
 *                                    const char *local_time);          optional
 *   int  kestrix_plugin_auth_database(const char *user, const char *token,
 *                                     const char *address,
 *                                     const char *local_time,
 *                                     const char *database);           optional
 *   void kestrix_plugin_register(sqlite3 *db);                         optional
 *   void kestrix_plugin_exit(void);                                    optional
 *
 * A bare ".so" without main, init and info is refused (unless it is an SQLite
 * loadable extension, which is then loaded into every database connection).
 * The texts info returns must stay valid while the plug-in is loaded.
 *
 * The order of calls: main (keep the services pointer: it stays valid until
 * exit), init, info, activate_extension; then register(NULL) once when every
 * plug-in is loaded; then register(db) for every database connection a
 * client session opens, on the thread that opens it; finally exit.
 *
 * Registration windows: register_command works only during loading (main,
 * init, info, register(NULL)) and answers 0 afterwards without effect;
 * register_sql_function, _aggregate, _collation and register_tokenizer work
 * only from register(db) with a connection.
 *
 * Authentication hooks answer non-zero to accept and 0 to refuse. The
 * connect hook runs at every login (the token is NULL when the client sent
 * none; the local time is "%Y-%m-%d %H:%M:%S"), the database hook at every
 * USE DATABASE. When several plug-ins supply hooks, the one loaded last
 * (plug-ins load in file-name order) is used. Hooks and command handlers run
 * on worker threads, many at once: they must be thread-safe.
 *
 * A command handler answers KESTRIX_CMD_DONE (the server acknowledges),
 * KESTRIX_CMD_REPLIED (the handler sent the reply itself, for example with
 * db_send_cursor), KESTRIX_CMD_FAILED (the handler set an error with
 * client_set_error; the server sends it) or KESTRIX_CMD_DECLINED (the text
 * runs as SQL instead). Any other answer is sent to the client as an error.
 * args holds the command's argument texts, NULL after the last.
 *
 * Texts that the services return "new" are allocated with sqlite3_malloc:
 * free them with the free slot (sqlite3_free).
 */
#ifndef KESTRIX_PLUGIN_H
#define KESTRIX_PLUGIN_H

#include <dirent.h>
#include <sqlite3.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks an entry point for export when the object hides its symbols. */
#ifndef KESTRIX_EXPORT
#define KESTRIX_EXPORT __attribute__((visibility("default")))
#endif

/* A client session, opaque to plug-ins. */
typedef struct kestrix_client kestrix_client;

enum {
    KESTRIX_CMD_DONE = 1,
    KESTRIX_CMD_REPLIED = 2,
    KESTRIX_CMD_DECLINED = 3,
    KESTRIX_CMD_FAILED = 9
};

/* The request kind a command arrives in. */
enum { KESTRIX_KIND_SELECT = 2, KESTRIX_KIND_EXECUTE = 3 };

/* Privilege codes a command may require (0: any logged-in user). */
enum {
    KESTRIX_PRIV_NONE = 0,
    KESTRIX_PRIV_ADMIN = 3,
    KESTRIX_PRIV_PRIVILEGES = 4,
    KESTRIX_PRIV_PREFERENCES = 5,
    KESTRIX_PRIV_DATABASES = 6,
    KESTRIX_PRIV_SERVER = 16,
    KESTRIX_PRIV_PLUGIN = 19
};

/* The flag of db_open: on entry KESTRIX_DB_MUST_EXIST refuses a missing file;
 * on return it holds 1 when the file existed before the call, else 0. */
enum { KESTRIX_DB_MUST_EXIST = 8 };

typedef int (*kestrix_command_handler)(kestrix_client* session, char** args, int code);
typedef void (*kestrix_sql_function)(sqlite3_context*, int, sqlite3_value**);
typedef void (*kestrix_sql_final)(sqlite3_context*);
typedef int (*kestrix_sql_compare)(void*, int, const void*, int, const void*);

/* The service table: 81 function pointers whose order is the binary
 * interface. New slots are only ever appended. */
typedef struct kestrix_services {
    /* 0-4: registration */
    int (*register_sql_function)(sqlite3* db, const char* name, int nargs, int encoding,
                                 void* user_data, kestrix_sql_function function);
    int (*register_sql_aggregate)(sqlite3* db, const char* name, int nargs, int encoding,
                                  void* user_data, kestrix_sql_function step,
                                  kestrix_sql_final final);
    int (*register_sql_collation)(sqlite3* db, const char* name, int encoding, void* user_data,
                                  kestrix_sql_compare compare, void (*destroy)(void*));
    /* 0 on success; -1 no text, -2 more than 20 words, -3 no memory; 0 without
     * effect once loading has ended. */
    int (*register_command)(void* context, const char* text, int listed, int needs_database,
                            int kind, int code, int privilege, kestrix_command_handler handler);
    int (*register_protocol)(void);
    /* 5-19: files and system */
    int (*copy_file)(const char* destination, const char* source);
    int (*file_delete)(const char* path);
    int (*file_exists)(const char* path);
    int (*file_rename)(const char* from, const char* to);
    int (*write_file)(const char* path, const void* data, size_t length);
    int (*is_directory)(const char* path);
    void (*build_path)(char* output4096, const char* folder, const char* name);
    int (*create_folder)(const char* path);
    DIR* (*dir_init)(const char* path);
    const char* (*dir_read)(DIR* dir);
    void (*log)(const char* text);
    int (*num_processors)(void);
    const char* (*ip_address)(void);
    char* (*getos_version_string)(char* buffer, size_t length);
    /* One zlib stream over sizes then data, as cursor replies are compressed;
     * *output is new (sqlite3_free it). 1 on success. */
    int (*compress_buffers)(const void* sizes, size_t sizes_length, const void* data,
                            size_t data_length, void** output, size_t* output_length);
    /* 20-33: sessions, preferences and databases */
    void (*client_set_error)(kestrix_client* session, int code, const char* message);
    char* (*pref_read)(const char* key, const char* domain, char* buffer, int size);
    int (*pref_write)(const char* key, const char* value, const char* domain);
    int (*pref_delete)(const char* key, const char* domain);
    sqlite3* (*db_create_inmemory)(void);
    sqlite3* (*db_open)(const char* name, const char* key, int* flag);
    void (*db_close)(sqlite3* db);
    int (*db_write)(sqlite3* db, const char* sql);
    int (*db_read_table)(sqlite3* db, const char* sql, char*** table, int* rows, int* columns);
    void (*db_free_table)(char** table);
    char* (*db_column_read)(sqlite3* db, const char* sql, int column, char* buffer, int size);
    /* Sends the rows of sql as a result cursor, or the error; the handler then
     * answers KESTRIX_CMD_REPLIED. 1 when rows went out. */
    int (*db_send_cursor)(sqlite3* db, const char* sql, kestrix_client* session);
    int (*db_errcode)(sqlite3* db);
    const char* (*db_errmsg)(sqlite3* db);
    /* 34-42: string helpers */
    int (*strcmpi)(const char* a, const char* b);
    int (*strncmpi)(const char* a, const char* b, size_t n);
    char* (*strdup)(const char* s);
    char* (*strndup)(const char* s, size_t n);
    char* (*strtrim)(char* s);
    int (*strncasecmp)(const char* a, const char* b, size_t n);
    const char* (*strcasestr)(const char* haystack, const char* needle);
    char* (*strlowercase)(char* s);
    char* (*struppercase)(char* s);
    /* 43-74: the SQLite library's own functions */
    void* (*aggregate_context)(sqlite3_context*, int);
    void* (*user_data)(sqlite3_context*);
    void* (*malloc)(int);
    void* (*realloc)(void*, int);
    void (*free)(void*);
    const void* (*value_blob)(sqlite3_value*);
    int (*value_bytes)(sqlite3_value*);
    int (*value_bytes16)(sqlite3_value*);
    double (*value_double)(sqlite3_value*);
    int (*value_int)(sqlite3_value*);
    sqlite3_int64 (*value_int64)(sqlite3_value*);
    const unsigned char* (*value_text)(sqlite3_value*);
    const void* (*value_text16)(sqlite3_value*);
    const void* (*value_text16le)(sqlite3_value*);
    const void* (*value_text16be)(sqlite3_value*);
    int (*value_type)(sqlite3_value*);
    int (*value_numeric_type)(sqlite3_value*);
    void (*result_blob)(sqlite3_context*, const void*, int, void (*)(void*));
    void (*result_double)(sqlite3_context*, double);
    void (*result_error)(sqlite3_context*, const char*, int);
    void (*result_error16)(sqlite3_context*, const void*, int);
    void (*result_error_toobig)(sqlite3_context*);
    void (*result_error_nomem)(sqlite3_context*);
    void (*result_int)(sqlite3_context*, int);
    void (*result_int64)(sqlite3_context*, sqlite3_int64);
    void (*result_null)(sqlite3_context*);
    void (*result_text)(sqlite3_context*, const char*, int, void (*)(void*));
    void (*result_text16)(sqlite3_context*, const void*, int, void (*)(void*));
    void (*result_text16le)(sqlite3_context*, const void*, int, void (*)(void*));
    void (*result_text16be)(sqlite3_context*, const void*, int, void (*)(void*));
    void (*result_value)(sqlite3_context*, sqlite3_value*);
    void (*result_zeroblob)(sqlite3_context*, int);
    /* 75-80: the session the calling worker thread serves (empty values when
     * it serves none), and tokenizers */
    int (*client_userid)(void);
    const char* (*client_groupid)(void);
    const char* (*client_username)(void);
    char* (*client_groupname)(int groupid);
    const char* (*client_ip_address)(void);
    /* module points to an FTS3 tokenizer module (sqlite3_tokenizer_module). */
    int (*register_tokenizer)(sqlite3* db, const char* name, const void* module);
} kestrix_services;

#define KESTRIX_SERVICES_COUNT 81

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_PLUGIN_H */
