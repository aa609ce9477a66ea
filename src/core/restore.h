// restore.h - the SQL restore journal of a database: point-in-time restore.
//
// While restore is on for a database, the server keeps a copy of the file as
// it was when restore was enabled (the restore copy, "<restore folder>/NAME")
// and records every statement that changes the database, in execution order,
// in an SQLite journal ("<restore folder>/kestrix_restore_NAME", table
// kestrix_restore). RESTORE DATABASE rebuilds the file from a fresh copy of
// the restore copy by replaying the journal, completely or up to an id.
//
// The journal connection lives in the database's reference (`restore_db`);
// this module owns every access to it: the statement trace of the sessions
// reads it, enabling, disabling and the release of a reference replace it,
// all under one reader/writer lock, so it is never closed under a writer.
//
// Module invariants: (1) the restore copy plus the replay of the journal is
// the database: restore is enabled while the database's write ticket is
// held, so no commit falls between the copy and the first entry, and a
// restore keeps the entries it replayed; (2) an entry never holds a key
// (ATTACH, DETACH and key pragmas are not recorded) and never a read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

struct client;

// Opens (creating) the journal of database `name`, without a key, with the
// busy time-out LOCK_DB_TIME; NULL on failure.
sqlite3* restore_open_journal(const char* name);
// Closes a reference's journal connection and clears the field, under the
// journal lock (the reference table releases slots through it).
void restore_detach_journal(sqlite3** field);
// Whether the reference `slot` has its journal open.
bool restore_journal_open(int slot);

// Turns restore on for the database of `slot` (named `name`): a new restore
// copy, an empty journal, the RESTORE flag. `timeout` is the write-lock wait
// in seconds. 1 on success; 0 with `error` set (restore is then off).
int kestrix_enable_restore(const char* name, int slot, int timeout, std::string* error);
// Turns restore off: closes the journal, clears the flag, deletes the files.
int kestrix_disable_restore(const char* name, int slot);

// Rebuilds the database of `slot` from its restore copy and the journal
// entries up to `to_id` (INT64_MAX: all), replayed with the rights of the
// session `c`, and swaps the result in. Entries after the last complete
// transaction replayed are dropped. 1 on success; 0 with the session error set.
int kestrix_restore_database(client* c, const char* name, int slot, int64_t to_id);

// Keeps the statement trace of the session's connection in step with its
// database's journal. REQUIRES: the session holds its database's write
// ticket (so restore cannot be switched on or off under it).
void restore_trace_sync(client* c);
// Around the steps of one client statement: its journal entry is kept back
// and recorded only when the statement ran without error.
void restore_statement_begin(client* c);
void restore_statement_end(client* c, bool ok);

// Runs `fn` with the journal connection of `slot` while no one can close it;
// answers fn's result, or -1 when the database has no journal open.
int restore_with_journal(int slot, const std::function<int(sqlite3* journal)>& fn);

// The restore files follow their database: deleted with it, renamed with it.
void restore_delete_files(const char* name);
void restore_rename_files(const char* old_name, const char* new_name);
