/* fixture_plugin.c - server plug-ins that probe the loader and the service
 * table for the tests. One source, built into several objects:
 *
 *   FIXTURE_PROBE   registers "FIXTURE ..." commands and the SQL function
 *                   fixture_results(), which reports what the registration
 *                   services answered in main and in register(db) (after
 *                   start-up), and what the preference and database services
 *                   answered.
 *   FIXTURE_NOINFO  main and init only: refused as a bare object.
 *   FIXTURE_HOOK    login hooks refusing the user named FIXTURE_HOOK.
 */
#include <stdio.h>
#include <string.h>

#include "kestrix_plugin.h"

/* Holds the service table passed to kestrix_plugin_main; every handler, SQL function and later
   entry point reads through it, so each relies on main having stored it first. */
static const kestrix_services *K;

#ifdef FIXTURE_PROBE
/* Each result starts at -99, a value none of the calls is expected to return, so fixture_results
   shows -99 for a call that never happened; the test expects main_sql=0, init_cmd=-2 and
   late_cmd=0. */
static int main_sql_result = -99;
static int late_command_result = -99;
static int init_command_result = -99;
/* Filled once by probe_services during init and appended to every fixture_results answer; it stays
   an empty string if init never ran. */
static char pref_results[256];
/* Counts calls of kestrix_plugin_register with a NULL database, which do nothing else; the test
   expects exactly 1. */
static int register_calls_with_null;
/* Not NULL, so that no sanitizer check reports the store before it faults. */
static int *volatile fault_address = (int *)16;

/* One handler serves every FIXTURE command and picks its work from the code given at registration;
   codes 6 and 7 have no case and end in KESTRIX_CMD_DONE. */
static int handle(kestrix_client *session, char **args, int code) {
    (void)args;
    char sql[512];
    switch (code) {
        case 1: { /* FIXTURE WHOAMI: the client services of this thread */
            /* The group name at index 1 comes from the service, is released with K->free below,
               and may be NULL, which the snprintf turns into an empty string; the test expects
               "admin" here even for a non-administrator. */
            char *group = K->client_groupname(1);
            /* The client values become literals of a one-row SELECT, so the answer goes back as an
               ordinary cursor; snprintf cuts the text at 511 characters. */
            snprintf(sql, sizeof(sql),
                     "SELECT '%s' AS username, %d AS userid, '%s' AS groups, '%s' AS address, "
                     "'%s' AS group1;",
                     K->client_username(), K->client_userid(), K->client_groupid(),
                     K->client_ip_address(), group ? group : "");
            K->free(group);
            /* A throwaway in-memory database only runs that SELECT and streams its rows to the
               session; REPLIED tells the server a reply has already been sent. */
            sqlite3 *mem = K->db_create_inmemory();
            K->db_send_cursor(mem, sql, session);
            K->db_close(mem);
            return KESTRIX_CMD_REPLIED;
        }
        case 2: /* FIXTURE FAIL */
            /* The error is set on the session before FAILED is returned; the test reads back
               exactly "fixture failure". */
            K->client_set_error(session, 7015, "fixture failure");
            return KESTRIX_CMD_FAILED;
        case 3: /* FIXTURE BAD RESULT */
            /* A result matching none of the KESTRIX_CMD_ constants the other cases use; the test
               expects one error reply (7015) and a connection that still answers a ping. */
            return 42;
        case 4: /* FIXTURE CRASH */
            *fault_address = 1;
            /* The store above faults first, since address 16 is not mapped; the test expects the
               server to report signal 11 in this handler and then exit. */
            return KESTRIX_CMD_DONE;
        case 5: /* FIXTURE ECHO % */
            /* args[0] is the text matched by the % of "FIXTURE ECHO %"; the test sends 'any text'
               and expects the message without the quotes. */
            K->client_set_error(session, 7015, args[0]);
            return KESTRIX_CMD_FAILED;
    }
    return KESTRIX_CMD_DONE;
}

static void fn_results(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    (void)argc;
    (void)argv;
    char text[512];
    snprintf(text, sizeof(text), "main_sql=%d init_cmd=%d late_cmd=%d null_calls=%d %s",
             main_sql_result, init_command_result, late_command_result, register_calls_with_null,
             pref_results);
    /* SQLITE_TRANSIENT makes the result keep its own copy, which is needed because text lives on
       this function's stack. */
    K->result_text(ctx, text, -1, SQLITE_TRANSIENT);
}

/* The preference and database services, answered once at init. */
static void probe_services(void) {
    /* The value written next has 10 characters, so buf10 lacks room for the terminator while buf11
       fits it; the test expects read10=none and read11=buffer. */
    char buf10[10], buf11[11];
    K->pref_write("FIXTURE_VALUE", "0123456789", "fixture");
    const char *r10 = K->pref_read("FIXTURE_VALUE", "fixture", buf10, 10);
    /* Success is judged by the returned pointer being the caller's buffer, whereas the 10-byte
       read only checks for non-NULL. */
    const char *r11 = K->pref_read("FIXTURE_VALUE", "fixture", buf11, 11);
    /* A NULL owner name addresses a server-level preference; the test expects the delete below to
       return 0 and the value to stay readable. */
    K->pref_write("FIXTURE_SERVER_PREF", "kept", NULL);
    int del = K->pref_delete("FIXTURE_SERVER_PREF", NULL);
    /* With a NULL buffer and size 0 the service returns its own allocation, released with K->free
       after it has been reported. */
    char *port = K->pref_read("FIXTURE_SERVER_PREF", NULL, NULL, 0);
    /* The flag is both input and output: with MUST_EXIST on a missing database the test expects no
       handle and flag reset to 0. */
    int flag = KESTRIX_DB_MUST_EXIST;
    sqlite3 *missing = K->db_open("fixture_missing", NULL, &flag);
    int flag2 = 0;
    /* Flag 0 lets the database be created; the test then finds it as
       db/kestrix_plugin_fixture_created. */
    sqlite3 *created = K->db_open("fixture_created", NULL, &flag2);
    /* A name leading out of the databases folder; the test expects no handle and no file named
       escape. */
    sqlite3 *escape = K->db_open("../escape", NULL, NULL);
    snprintf(pref_results, sizeof(pref_results),
             "read10=%s read11=%s delete=%d server_pref_kept=%d missing=%s flag=%d created=%s "
             "created_flag=%d escape=%s",
             r10 ? "buffer" : "none", r11 == buf11 ? "buffer" : "none", del, port != NULL,
             missing ? "db" : "none", flag, created ? "db" : "none", flag2,
             escape ? "db" : "none");
    K->free(port);
    /* All three handles are closed whether or not they opened, including the two the test expects
       to be NULL. */
    K->db_close(created);
    K->db_close(missing);
    K->db_close(escape);
}
#endif

KESTRIX_EXPORT int kestrix_plugin_main(const kestrix_services *services) {
    K = services;
#ifdef FIXTURE_PROBE
    /* The handle is a dummy non-NULL pointer; the test expects 0, and the name never appears as a
       function. */
    main_sql_result = K->register_sql_function((sqlite3 *)1, "never", 0, SQLITE_UTF8, NULL, NULL);
    K->register_command(NULL, "FIXTURE WHOAMI", 1, 0, KESTRIX_KIND_SELECT, 1, 0, handle);
    K->register_command(NULL, "FIXTURE FAIL", 1, 0, KESTRIX_KIND_EXECUTE, 2, 0, handle);
    K->register_command(NULL, "FIXTURE BAD RESULT", 1, 0, KESTRIX_KIND_EXECUTE, 3, 0, handle);
    /* Unlike the other commands this one needs KESTRIX_PRIV_ADMIN, so a plain user gets 7022 and
       never reaches the fault. */
    K->register_command(NULL, "FIXTURE CRASH", 0, 0, KESTRIX_KIND_EXECUTE, 4, KESTRIX_PRIV_ADMIN,
                        handle);
    /* The % stands for one argument, handed to the handler in args[0]. */
    K->register_command(NULL, "FIXTURE ECHO %", 1, 0, KESTRIX_KIND_EXECUTE, 5, 0, handle);
#endif
    return 7;
}

KESTRIX_EXPORT void kestrix_plugin_init(void) {
#ifdef FIXTURE_PROBE
    /* FIXTURE plus the 21 letters A to U makes 22 words; the test expects -2 and finds no such
       command later. */
    init_command_result = K->register_command(NULL, "FIXTURE " "A B C D E F G H I J K L M N O P Q R S T U",
                                              1, 0, KESTRIX_KIND_EXECUTE, 6, 0, handle);
    /* Runs the preference and database probes exactly once, after main has stored K. */
    probe_services();
#endif
}

#ifndef FIXTURE_NOINFO
KESTRIX_EXPORT void kestrix_plugin_info(const char **name, const char **version,
                                        const char **copyright, const char **description) {
#ifdef FIXTURE_HOOK
    *name = "hook " FIXTURE_HOOK;
#else
    *name = "probe";
#endif
    *version = "2.5";
    *copyright = "fixture copyright";
    *description = "fixture description";
}
#endif

#ifdef FIXTURE_PROBE
/* The test expects one NULL call; a later call with a database registers fixture_results there,
   while the command registration it attempts returns 0 and leaves no FIXTURE LATE command. */
KESTRIX_EXPORT void kestrix_plugin_register(sqlite3 *db) {
    if (!db) {
        ++register_calls_with_null;
        return;
    }
    late_command_result =
        K->register_command(NULL, "FIXTURE LATE", 1, 0, KESTRIX_KIND_EXECUTE, 7, 0, handle);
    K->register_sql_function(db, "fixture_results", 0, SQLITE_UTF8, NULL, fn_results);
}
#endif

#ifdef FIXTURE_HOOK
/* Returns 0, a refusal, only for the user named FIXTURE_HOOK; every other user gets 1 and logs in. */
KESTRIX_EXPORT int kestrix_plugin_auth_connect(const char *user, const char *token,
                                               const char *address, const char *local_time) {
    (void)token;
    (void)address;
    (void)local_time;
    return strcmp(user, FIXTURE_HOOK) != 0;
}

/* Refuses only the database named forbidden_ followed by FIXTURE_HOOK, whoever the user is. */
KESTRIX_EXPORT int kestrix_plugin_auth_database(const char *user, const char *token,
                                                const char *address, const char *local_time,
                                                const char *database) {
    (void)token;
    (void)address;
    (void)local_time;
    (void)user;
    return strcmp(database, "forbidden_" FIXTURE_HOOK) != 0;
}
#endif
