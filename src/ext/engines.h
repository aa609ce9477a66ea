// engines.h - external database engines: loading, the calls the server
// makes on a session's engine connection, and opening that connection.
//
// A session on an engine has `ext_conn` set (net/client.h); statement
// execution, the schema commands and the direct ENGINE commands then hand
// their work to the calls below. Each call that finds the connection lost
// (the engine answers -1) reconnects once with the kept connection text and
// runs again.
#pragma once

#include <string>

struct client;

// One loaded engine; owned by the engine list for the life of the process.
struct engine_record;

struct kestrix_engine_services;
// The service table handed to every engine.
const kestrix_engine_services* engine_service_table();

// The registered engine named `name` (without regard to case), or NULL.
engine_record* engine_load(const char* name);
const char* engine_name(const engine_record* e);

int engine_connect(client* c, const char* conninfo);
void engine_close(client* c);
int engine_execute(client* c, const char* sql);
int engine_select(client* c, const char* sql);
int engine_tables(client* c);
int engine_tableinfo(client* c, const char* table);

// Opens the engine connection named by "engine:database" for the session
// ("engine:" means every database, "*"). 1 on success; 0 with the session
// error set (7100, or the engine's own).
int client_open_external_database(client* c, const char* text);

// USE DATABASE engine:database: the plug-in hook, then up to
// ENGINE_CONNECTION_ATTEMPTS connection attempts. Answers a command result.
int engine_use_database(client* c, const char* text);

// The command result of an engine call that may have replied itself
// (select, tables, tableinfo).
int engine_reply_result(client* c, int answer);

// `text` with the secrets of a connection text (password=..., the password
// of a user:password@ URI) replaced by "***", for listings and logs.
std::string engine_mask_conninfo(const std::string& text);
