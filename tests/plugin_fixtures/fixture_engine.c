/* fixture_engine.c - an external engine for the tests. Its name is its file
 * name up to "_kestrix_engine" (so copies under other names are other
 * engines). Each session's handle remembers the connection text and how many
 * times the session connected; statements steer its behaviour:
 *
 *   LOSE ONCE ...    answers -1 (connection lost) on a session's first
 *                    connection, succeeds after the reconnect
 *   LOSE ALWAYS ...  answers -1 every time
 *   FAIL ...         sets error 7100 "fixture failure: <statement>"
 *   anything else    succeeds: affected rows = connections, last row id 42
 *
 * select answers one row (statement, connections, conninfo); tables lists
 * alpha and beta; tableinfo describes one column of the named table.
 * A connection text "refuse" makes connect fail with 7100.
 * Built with FIXTURE_NO_TABLEINFO, the tableinfo entry is missing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrix_engine.h"

static const kestrix_engine_services *S;
static char engine_name[128];

struct handle {
    int connects;
    char conninfo[256];
};

static int starts_with(const char *text, const char *word) {
    return strncmp(text, word, strlen(word)) == 0;
}

KESTRIX_EXPORT int kestrix_engine_internal_init(const kestrix_engine_services *services) {
    S = services;
    return 1;
}

KESTRIX_EXPORT int kestrix_engine_init(void) {
    Dl_info info;
    if (!dladdr((void *)kestrix_engine_init, &info) || !info.dli_fname) return 0;
    const char *base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    snprintf(engine_name, sizeof(engine_name), "%s", base);
    char *end = strstr(engine_name, "_kestrix_engine");
    if (end) *end = 0;
    return strcmp(engine_name, "failinit") != 0;
}

KESTRIX_EXPORT void kestrix_engine_info(const char **name, const char **text1,
                                        const char **text2, const char **text3) {
    *name = strcmp(engine_name, "noname") == 0 ? NULL : engine_name;
    *text1 = "fixture engine";
    *text2 = NULL;
    *text3 = "tests";
}

KESTRIX_EXPORT void *kestrix_engine_connect(kestrix_client *session, const char *conninfo) {
    if (strcmp(conninfo, "refuse") == 0) {
        S->set_error(session, KESTRIX_ENGINE_ERROR, "fixture refuses the connection");
        return NULL;
    }
    struct handle *old = S->client_getdb(session);
    struct handle *h = calloc(1, sizeof(*h));
    if (!h) return NULL;
    h->connects = old ? old->connects + 1 : 1;
    snprintf(h->conninfo, sizeof(h->conninfo), "%s", conninfo);
    free(old);
    return h;
}

KESTRIX_EXPORT int kestrix_engine_close(kestrix_client *session) {
    free(S->client_getdb(session));
    return 1;
}

static int lost(struct handle *h, const char *sql) {
    return starts_with(sql, "LOSE ALWAYS") || (starts_with(sql, "LOSE ONCE") && h->connects == 1);
}

KESTRIX_EXPORT int kestrix_engine_execute(kestrix_client *session, const char *sql) {
    struct handle *h = S->client_getdb(session);
    if (lost(h, sql)) return -1;
    if (starts_with(sql, "FAIL")) {
        char message[300];
        snprintf(message, sizeof(message), "fixture failure: %.256s", sql);
        S->set_error(session, KESTRIX_ENGINE_ERROR, message);
        return 0;
    }
    S->set_affectedrows(session, h->connects);
    S->set_lastrowid(session, 42);
    return 1;
}

static int send_texts(kestrix_client *session, int ncols, const char *const *names,
                      const int *types, int nrows, const char *const *values) {
    kestrix_cursor *cur = S->cursor_allocate(nrows, ncols);
    for (int c = 0; c < ncols; ++c) S->cursor_copy_int(cur, types[c]);
    for (int c = 0; c < ncols; ++c) S->cursor_copy_char(cur, names[c], (int)strlen(names[c]) + 1);
    for (int i = 0; i < nrows * ncols; ++i) {
        if (!values[i]) {
            S->cursor_copy_int(cur, -1);
            continue;
        }
        S->cursor_copy_int(cur, (int)strlen(values[i]));
        S->cursor_copy_char(cur, values[i], (int)strlen(values[i]));
    }
    S->cursor_set_nrows(cur, nrows);
    int sent = S->sendcursor(session, cur);
    S->cursor_release(cur);
    return sent ? 1 : 0;
}

KESTRIX_EXPORT int kestrix_engine_select(kestrix_client *session, const char *sql) {
    struct handle *h = S->client_getdb(session);
    if (lost(h, sql)) return -1;
    if (starts_with(sql, "FAIL")) {
        S->set_error(session, KESTRIX_ENGINE_ERROR, "fixture select failure");
        return 0;
    }
    char connects[16];
    snprintf(connects, sizeof(connects), "%d", h->connects);
    static const char *const names[] = {"statement", "connects", "conninfo"};
    static const int types[] = {3, 1, 3};
    const char *values[] = {sql, connects, h->conninfo};
    return send_texts(session, 3, names, types, 1, values);
}

KESTRIX_EXPORT int kestrix_engine_tables(kestrix_client *session) {
    static const char *const names[] = {"tablename"};
    static const int types[] = {3};
    static const char *const values[] = {"alpha", "beta"};
    return send_texts(session, 1, names, types, 2, values);
}

#ifndef FIXTURE_NO_TABLEINFO
KESTRIX_EXPORT int kestrix_engine_tableinfo(kestrix_client *session, const char *table) {
    static const char *const names[] = {"cid", "name", "type"};
    static const int types[] = {1, 3, 3};
    const char *values[] = {"0", table, NULL};
    return send_texts(session, 3, names, types, 1, values);
}
#endif
