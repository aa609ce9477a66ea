/* gatekeeper.c - an example server plug-in: login and database rules kept in
 * a private database, the commands that manage them, and an SQL function.
 *
 *   GATEKEEPER DENY USER name                 refuse name's logins
 *   GATEKEEPER DENY USER name DATABASE db     refuse name's USE DATABASE db
 *   GATEKEEPER ALLOW USER name                drop every rule of name
 *   SHOW GATEKEEPER RULES                     list the rules
 *   SELECT gatekeeper_mask('secret')          -> 's****t'
 *
 * The commands are administrators' only. The rules live in the plug-in's
 * private database (file "kestrix_plugin_gatekeeper" of the databases
 * folder), so they survive restarts. The hooks run on many worker threads at
 * once; the database handle is safe for that (SQLite serialises it).
 *
 * Client texts reach SQL as literals quoted by quote_literal (every ' is
 * doubled), since the service table offers no statement binding.
 */
#include <stdio.h>
#include <string.h>

#include "kestrix_plugin.h"

static const kestrix_services *K;
static sqlite3 *rules;

enum { CMD_DENY_LOGIN = 1, CMD_DENY_DATABASE = 2, CMD_ALLOW = 3, CMD_SHOW = 4 };

/* 'text' with quotes doubled, as a new SQL literal (free it with K->free). */
static char *quote_literal(const char *text) {
    size_t n = 3;
    for (const char *p = text; *p; ++p) n += *p == '\'' ? 2 : 1;
    char *out = K->malloc((int)n);
    if (!out) return NULL;
    char *q = out;
    *q++ = '\'';
    for (const char *p = text; *p; ++p) {
        if (*p == '\'') *q++ = '\'';
        *q++ = *p;
    }
    *q++ = '\'';
    *q = 0;
    return out;
}

/* Runs a statement built from a format with two quoted texts. */
static int run2(const char *format, const char *a, const char *b, char *answer, int size) {
    char *qa = quote_literal(a), *qb = quote_literal(b);
    int rc = -1;
    if (qa && qb) {
        size_t len = strlen(format) + strlen(qa) + strlen(qb) + 1;
        char *sql = K->malloc((int)len);
        if (sql) {
            snprintf(sql, len, format, qa, qb);
            if (answer)
                rc = K->db_column_read(rules, sql, 0, answer, size) ? 0 : 1;
            else
                rc = K->db_write(rules, sql);
            K->free(sql);
        }
    }
    K->free(qa);
    K->free(qb);
    return rc;
}

static int is_denied(const char *user, const char *database) {
    char found[8];
    return run2("SELECT 1 FROM rules WHERE username=%s AND database=%s;", user, database, found,
                sizeof(found)) == 0;
}

static int handle(kestrix_client *session, char **args, int code) {
    switch (code) {
        case CMD_DENY_LOGIN:
        case CMD_DENY_DATABASE:
            if (run2("INSERT OR IGNORE INTO rules (username, database) VALUES (%s, %s);", args[0],
                     code == CMD_DENY_LOGIN ? "*" : args[1], NULL, 0) != 0) {
                K->client_set_error(session, 7015, K->db_errmsg(rules));
                return KESTRIX_CMD_FAILED;
            }
            return KESTRIX_CMD_DONE;
        case CMD_ALLOW:
            run2("DELETE FROM rules WHERE username=%s OR username=%s;", args[0], args[0], NULL, 0);
            return KESTRIX_CMD_DONE;
        case CMD_SHOW:
            K->db_send_cursor(rules, "SELECT username, database FROM rules ORDER BY 1, 2;",
                              session);
            return KESTRIX_CMD_REPLIED;
    }
    K->client_set_error(session, 7015, "Unknown gatekeeper command.");
    return KESTRIX_CMD_FAILED;
}

/* gatekeeper_mask(text): every character but the first and the last as '*'. */
static void fn_mask(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    (void)argc;
    if (K->value_type(argv[0]) == SQLITE_NULL) {
        K->result_null(ctx);
        return;
    }
    const char *text = (const char *)K->value_text(argv[0]);
    int n = K->value_bytes(argv[0]);
    char *out = K->malloc(n + 1);
    if (!out) {
        K->result_error_nomem(ctx);
        return;
    }
    for (int i = 0; i < n; ++i) out[i] = (i == 0 || i == n - 1) ? text[i] : '*';
    out[n] = 0;
    K->result_text(ctx, out, n, K->free);
}

KESTRIX_EXPORT int kestrix_plugin_main(const kestrix_services *services) {
    K = services;
    K->register_command(NULL, "GATEKEEPER DENY USER %", 1, 0, KESTRIX_KIND_EXECUTE,
                        CMD_DENY_LOGIN, KESTRIX_PRIV_ADMIN, handle);
    K->register_command(NULL, "GATEKEEPER DENY USER % DATABASE %", 1, 0, KESTRIX_KIND_EXECUTE,
                        CMD_DENY_DATABASE, KESTRIX_PRIV_ADMIN, handle);
    K->register_command(NULL, "GATEKEEPER ALLOW USER %", 1, 0, KESTRIX_KIND_EXECUTE, CMD_ALLOW,
                        KESTRIX_PRIV_ADMIN, handle);
    K->register_command(NULL, "SHOW GATEKEEPER RULES", 1, 0, KESTRIX_KIND_SELECT, CMD_SHOW,
                        KESTRIX_PRIV_ADMIN, handle);
    return 1;
}

KESTRIX_EXPORT void kestrix_plugin_init(void) {
    rules = K->db_open("gatekeeper", NULL, NULL);
    if (!rules) {
        K->log("gatekeeper: unable to open its rules database");
        return;
    }
    K->db_write(rules,
                "CREATE TABLE IF NOT EXISTS rules (username TEXT COLLATE NOCASE, database TEXT "
                "COLLATE NOCASE, UNIQUE (username, database));");
}

KESTRIX_EXPORT void kestrix_plugin_info(const char **name, const char **version,
                                        const char **copyright, const char **description) {
    *name = "gatekeeper";
    *version = "1.0";
    *copyright = "Kestrix examples";
    *description = "Login and database rules per user";
}

KESTRIX_EXPORT void kestrix_plugin_register(sqlite3 *db) {
    if (db) K->register_sql_function(db, "gatekeeper_mask", 1, SQLITE_UTF8, NULL, fn_mask);
}

KESTRIX_EXPORT int kestrix_plugin_auth_connect(const char *user, const char *token,
                                               const char *address, const char *local_time) {
    (void)token;
    if (!rules || !is_denied(user, "*")) return 1;
    char line[512];
    snprintf(line, sizeof(line), "gatekeeper: login of %.200s from %.64s refused at %.32s", user,
             address, local_time);
    K->log(line);
    return 0;
}

KESTRIX_EXPORT int kestrix_plugin_auth_database(const char *user, const char *token,
                                                const char *address, const char *local_time,
                                                const char *database) {
    (void)token;
    (void)address;
    (void)local_time;
    return !rules || !is_denied(user, database);
}

KESTRIX_EXPORT void kestrix_plugin_exit(void) {
    K->db_close(rules);
    rules = NULL;
}
