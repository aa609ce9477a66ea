/* postgres_engine.c - an external engine that puts PostgreSQL behind Kestrix.
 *
 * Installed as "postgres_kestrix_engine.so" in the engines folder, it
 * registers the engine "pg". An administrator stores a libpq connection text
 * per PostgreSQL database and group:
 *
 *   SET ENGINE PREFERENCE pg FOR bench GROUP * KEY CONNECTION_DATA
 *       VALUE 'host=db1 port=5432 dbname=bench user=app password=...'
 *
 * and a client then works with "USE DATABASE pg:bench": its statements run
 * on its own PostgreSQL connection (one per session), queries come back as
 * ordinary Kestrix cursors, writes report their affected rows, SHOW TABLES
 * lists the tables of the current schema and SHOW TABLE INFO describes a
 * table's columns in the shape of SQLite's table_info. PostgreSQL's errors
 * reach the client as error 7100 with PostgreSQL's message.
 *
 * Values travel as text (PostgreSQL's text format), bytea as raw bytes and
 * booleans as 1 and 0. A connection that PostgreSQL dropped answers -1, and
 * the server reconnects once and runs the statement again: a write that
 * PostgreSQL committed just before the connection broke may then run twice.
 * Whole results are held in memory before they are sent.
 */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrix_engine.h"

static const kestrix_engine_services *S;

/* PostgreSQL type OIDs (pg_type.h) and the Kestrix column types. */
enum {
    OID_BOOL = 16,
    OID_BYTEA = 17,
    OID_INT8 = 20,
    OID_INT2 = 21,
    OID_INT4 = 23,
    OID_OID = 26,
    OID_FLOAT4 = 700,
    OID_FLOAT8 = 701,
    OID_MONEY = 790,
    OID_DATE = 1082,
    OID_TIME = 1083,
    OID_TIMESTAMP = 1114,
    OID_TIMESTAMPTZ = 1184,
    OID_NUMERIC = 1700
};

static int column_type(Oid oid) {
    switch (oid) {
        case OID_INT2:
        case OID_INT4:
        case OID_INT8:
        case OID_OID:
            return 1;
        case OID_FLOAT4:
        case OID_FLOAT8:
        case OID_NUMERIC:
            return 2;
        case OID_BYTEA:
            return 4;
        case OID_BOOL:
            return 5;
        case OID_DATE:
            return 6;
        case OID_TIME:
            return 7;
        case OID_TIMESTAMP:
        case OID_TIMESTAMPTZ:
            return 8;
        case OID_MONEY:
            return 9;
        default:
            return 3;
    }
}

/* PostgreSQL's message without its trailing line feeds. */
static void set_pg_error(kestrix_client *session, const char *message) {
    char text[512];
    size_t n = strlen(message ? message : "");
    if (n >= sizeof(text)) n = sizeof(text) - 1;
    memcpy(text, message ? message : "", n);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    text[n] = 0;
    S->set_error(session, KESTRIX_ENGINE_ERROR, n ? text : "PostgreSQL error");
}

static int lost(PGconn *conn, PGresult *res) {
    if (res && PQstatus(conn) != CONNECTION_BAD) return 0;
    PQclear(res);
    return 1;
}

static int copy_value(kestrix_cursor *cur, const PGresult *res, int row, int col) {
    if (PQgetisnull(res, row, col)) return S->cursor_copy_int(cur, -1);
    const char *value = PQgetvalue(res, row, col);
    int length = PQgetlength(res, row, col);
    Oid type = PQftype(res, col);
    if (type == OID_BOOL) {
        const char *b = value[0] == 't' ? "1" : "0";
        return S->cursor_copy_int(cur, 1) && S->cursor_copy_char(cur, b, 1);
    }
    if (type == OID_BYTEA) {
        size_t raw_length = 0;
        unsigned char *raw = PQunescapeBytea((const unsigned char *)value, &raw_length);
        if (!raw) return 0;
        int ok = S->cursor_copy_int(cur, (int)raw_length) &&
                 S->cursor_copy_char(cur, raw, (int)raw_length);
        PQfreemem(raw);
        return ok;
    }
    return S->cursor_copy_int(cur, length) && S->cursor_copy_char(cur, value, length);
}

/* Sends a result with rows as a cursor; 1 when a reply went out. */
static int send_rows(kestrix_client *session, const PGresult *res) {
    int rows = PQntuples(res), cols = PQnfields(res);
    kestrix_cursor *cur = S->cursor_allocate(rows, cols);
    if (!cur) return 0;
    int ok = 1;
    for (int c = 0; c < cols && ok; ++c) ok = S->cursor_copy_int(cur, column_type(PQftype(res, c)));
    for (int c = 0; c < cols && ok; ++c) {
        const char *name = PQfname(res, c);
        ok = S->cursor_copy_char(cur, name, (int)strlen(name) + 1);
    }
    for (int r = 0; r < rows && ok; ++r)
        for (int c = 0; c < cols && ok; ++c) ok = copy_value(cur, res, r, c);
    if (ok) {
        S->cursor_set_nrows(cur, rows);
        S->sendcursor(session, cur);
    } else {
        S->set_error(session, 7003, "Unable to allocate enough memory to handle query request.");
    }
    S->cursor_release(cur);
    return ok;
}

/* The answer of select, tables and tableinfo for one result. */
static int answer_query(kestrix_client *session, PGconn *conn, PGresult *res) {
    if (lost(conn, res)) return -1;
    int answer = 0;
    switch (PQresultStatus(res)) {
        case PGRES_TUPLES_OK:
            if (PQnfields(res) > 0) {
                answer = send_rows(session, res);
                break;
            }
            S->set_affectedrows(session, atoi(PQcmdTuples(res)));
            break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            S->set_affectedrows(session, atoi(PQcmdTuples(res)));
            break;
        default:
            set_pg_error(session, PQresultErrorMessage(res));
    }
    PQclear(res);
    return answer;
}

KESTRIX_EXPORT int kestrix_engine_internal_init(const kestrix_engine_services *services) {
    S = services;
    return 1;
}

KESTRIX_EXPORT int kestrix_engine_init(void) {
    return PQisthreadsafe();
}

KESTRIX_EXPORT void kestrix_engine_info(const char **name, const char **text1,
                                        const char **text2, const char **text3) {
    *name = "pg";
    *text1 = "PostgreSQL through libpq";
    *text2 = "1.0";
    *text3 = "Kestrix examples";
}

KESTRIX_EXPORT void *kestrix_engine_connect(kestrix_client *session, const char *conninfo) {
    PGconn *old = S->client_getdb(session);
    if (old) PQfinish(old);
    PGconn *conn = PQconnectdb(conninfo);
    if (PQstatus(conn) != CONNECTION_OK) {
        set_pg_error(session, PQerrorMessage(conn));
        PQfinish(conn);
        return NULL;
    }
    return conn;
}

KESTRIX_EXPORT int kestrix_engine_close(kestrix_client *session) {
    PGconn *conn = S->client_getdb(session);
    if (conn) PQfinish(conn);
    return 1;
}

KESTRIX_EXPORT int kestrix_engine_execute(kestrix_client *session, const char *sql) {
    PGconn *conn = S->client_getdb(session);
    PGresult *res = PQexec(conn, sql);
    if (lost(conn, res)) return -1;
    int ok = 1;
    switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            S->set_affectedrows(session, atoi(PQcmdTuples(res)));
            S->set_lastrowid(session, PQoidValue(res) == InvalidOid ? 0 : PQoidValue(res));
            break;
        case PGRES_TUPLES_OK:
            S->set_affectedrows(session, PQntuples(res));
            break;
        default:
            set_pg_error(session, PQresultErrorMessage(res));
            ok = 0;
    }
    PQclear(res);
    return ok;
}

KESTRIX_EXPORT int kestrix_engine_select(kestrix_client *session, const char *sql) {
    PGconn *conn = S->client_getdb(session);
    return answer_query(session, conn, PQexec(conn, sql));
}

KESTRIX_EXPORT int kestrix_engine_tables(kestrix_client *session) {
    PGconn *conn = S->client_getdb(session);
    return answer_query(session, conn,
                        PQexec(conn,
                               "SELECT table_name AS tablename FROM information_schema.tables "
                               "WHERE table_schema = current_schema() ORDER BY 1;"));
}

KESTRIX_EXPORT int kestrix_engine_tableinfo(kestrix_client *session, const char *table) {
    static const char sql[] =
        "SELECT c.ordinal_position - 1 AS cid, c.column_name AS name, c.data_type AS type, "
        "CASE WHEN c.is_nullable = 'NO' THEN 1 ELSE 0 END AS notnull, "
        "c.column_default AS dflt_value, "
        "COALESCE((SELECT k.ordinal_position FROM information_schema.table_constraints t "
        "JOIN information_schema.key_column_usage k ON k.constraint_name = t.constraint_name "
        "AND k.table_schema = t.table_schema AND k.table_name = t.table_name "
        "WHERE t.constraint_type = 'PRIMARY KEY' AND k.table_schema = c.table_schema "
        "AND k.table_name = c.table_name AND k.column_name = c.column_name), 0) AS pk "
        "FROM information_schema.columns c "
        "WHERE c.table_schema = current_schema() AND c.table_name = $1 "
        "ORDER BY c.ordinal_position;";
    PGconn *conn = S->client_getdb(session);
    const char *params[1] = {table};
    PGresult *res = PQexecParams(conn, sql, 1, NULL, params, NULL, NULL, 0);
    if (lost(conn, res)) return -1;
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 0) {
        char message[300];
        snprintf(message, sizeof(message), "no such table: %.256s", table);
        S->set_error(session, KESTRIX_ENGINE_ERROR, message);
        PQclear(res);
        return 0;
    }
    return answer_query(session, conn, res);
}
