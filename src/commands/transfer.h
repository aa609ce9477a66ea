// transfer.h - the upload area of the sessions and the file and database
// transfers that move bytes in and out of the server in pieces.
//
// Model: a transfer starts with a command (FILE UPLOAD, FILE DOWNLOAD,
// UPLOAD DATABASE, DOWNLOAD DATABASE, DOWNLOAD BACKUP DATABASE) that fills the
// transfer fields of the session and sets its pending operation; the pieces
// then travel in CHUNK requests, which the chunk dispatcher hands to
// DoFileUploadLoop or DoFileDownloadLoop. One transfer per session.
//
// Invariants:
// - An upload writes a temporary file (a dot-name in the upload area, or the
//   session's "kestrix_temp_<id>" in the databases folder) and moves it to its
//   name only when the closing piece arrives and the content passed its
//   checks; an abort, an error or the session's end deletes it. No partial
//   file ever carries a client's name.
// - A database upload becomes a database only when it is an SQLite file or
//   an encrypted one of this server, and never replaces a database that
//   exists.
// - File names from clients pass sanityze_filename before they reach a path,
//   and files of the area are opened without following symbolic links, so
//   no command reaches outside the session's area.
// - DOWNLOAD DATABASE reads a snapshot made by the online copy, never the
//   live file; the snapshot is deleted when the transfer ends.
//
// All of it runs on the worker serving the session, one request at a time.
#pragma once

#include <string>

struct client;

enum TransferKind {
    TRANSFER_NONE = 0,
    TRANSFER_FILE_UPLOAD = 1,
    TRANSFER_DB_UPLOAD = 2,
    TRANSFER_FILE_DOWNLOAD = 3,
    TRANSFER_DB_DOWNLOAD = 4,      // the file read is a snapshot: deleted at the end
    TRANSFER_BACKUP_DOWNLOAD = 5,  // the file read is a backup: kept
};

// Size of the download pieces.
constexpr size_t TRANSFER_PIECE_SIZE = 131072;

// The session's upload area (created when missing), or the file `name`
// inside it when `name` is given. Answers false when the area cannot be made.
bool get_upload_path(client* c, const char* name, std::string* out);
// 1 when `name` is an acceptable file name, else 0 with 7059 set.
int sanityze_filename(client* c, const char* name);

// One upload piece (chunk type 9), the closing request (type 10) or an abort
// (code 26). Always replies.
void DoFileUploadLoop(client* c, int chunk_type, int chunk_code);
// Sends the next download piece, the end (777) or, for code 26, ends the
// download with an acknowledgement.
void DoFileDownloadLoop(client* c, int chunk_type, int chunk_code);

// Starts streaming the file at `path` (opened read-only here) as a download
// of `kind`; replies OK and sends the first piece. Answers a CommandResult.
int transfer_start_download(client* c, const std::string& path, const std::string& name, int kind);

// Drops the transfer in place, if any: closes the file, deletes a partial
// upload (and a download snapshot), clears the state. Run by ABORT CHUNK and
// when the session ends.
void transfer_abort(client* c);
