// online_copy.h - copying a live database file into a new file with the
// engine's online-backup interface, while other connections keep reading and
// writing the source.
//
// The copy is one snapshot: the source connection holds a read transaction
// from the first page to the last, so the destination holds exactly the
// transactions committed before the copy began, whatever writers commit
// meanwhile (in WAL mode they are not held up; the log only grows until the
// copy ends). Both files are opened with the same key, so an encrypted
// database is copied encrypted.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

// Called after every step with the pages copied so far and the total.
using CopyProgress = std::function<void(int64_t done, int64_t total)>;

struct CopyOptions {
    const char* key = nullptr;  // key of both files, NULL or "" for none
    int pages_per_step = 500;
    CopyProgress progress;  // may be empty
};

// Copies `source` into `destination` (created; an existing file is
// overwritten). Answers 1 on success; 0 with `error` holding the message to
// log or report. A failed copy leaves a partial destination: the caller
// deletes it.
int online_copy(const char* source, const char* destination, const CopyOptions& options,
                std::string* error);

// Copies from an open connection's "main" schema (the settings database,
// shared by the whole server) into `destination`, opened with `key`.
int online_copy_from(sqlite3* source, const char* destination, const CopyOptions& options,
                     std::string* error);

// Plain byte copy of a closed file into a new file (mode 0600); 1 on success.
int file_copy(const char* from, const char* to);
