// group_commit.h - commits of many sessions on one database sharing one
// fdatasync of the write-ahead log; owns the per-database commit group and
// the durability wait that every acknowledgement of a commit passes.
//
// Session connections commit with synchronous=NORMAL: SQLite appends the
// commit's frames to the WAL and returns without syncing it. Such a commit is
// safe against a crash of the process (the frames are in the kernel) but not
// yet against a power cut, so the server must not acknowledge it yet. The
// commit group of the database counts commits whose frames are written
// (`written`) and commits covered by a finished sync (`durable`). A committer
// takes its sequence number after its COMMIT returned, gives the write ticket
// back (the next writer appends its frames meanwhile) and then waits until
// `durable` reaches its number. The first waiter that finds no sync running
// becomes the leader: it notes `written` as its target, syncs the WAL through
// its own connection's WAL handle (xSync of the VFS stack, so the page codec
// and a test VFS see it) and, on success, raises `durable` to the target and
// wakes every waiter. Everyone it covered replies at once; the others elect
// the next leader. A sync of one descriptor makes every write of the file
// that finished before it durable, whichever descriptor wrote it, and every
// commit up to the target had finished writing when the target was taken.
//
// Why this keeps the durability of synchronous=FULL:
// - A commit is acknowledged only after a sync of the WAL that began after
//   its frames were written. WAL frames are appended in commit order and
//   recovery reads the WAL up to the first frame whose checksum chain breaks,
//   so a later durable commit never stands on a lost earlier one.
// - SQLite keeps its own syncs where NORMAL needs them for consistency: the
//   WAL header of a restarted log, and checkpoints (WAL before the database
//   is written, database before the log is reused).
// - FULL pads the last frame of a commit to a sector so that later writes
//   cannot tear a synced frame; NORMAL does not. That is safe only on files
//   with power-safe overwrite (SQLite's unix default): a connection whose
//   database file does not declare it keeps synchronous=FULL (the group sync
//   is then only redundant).
// - A failed sync is never retried into success (the kernel may have dropped
//   the dirty pages): the group stays failed, every later wait answers the
//   error, and the next first open of the database starts a new group.
// - Commits that are not acknowledged to anyone (restore replays, commands
//   on their own connections) keep their connection's own settings.
// A reader may see a commit before it is durable (as with any write-back
// group commit); a later commit that depends on it is durable only together
// with it, since the log is synced in order.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

// The counters are atomics: a committer takes its number and checks its
// durability without a lock, and followers sleep on `epoch` (raised and
// notified at the end of every sync), so a sync that covers hundreds of
// commits wakes its followers without making them queue for a mutex. Only
// the leader, elected by `syncing`, writes `durable`, `failed` and `syncs`.
struct commit_group {
    std::atomic<uint64_t> written{0};  // commits whose frames are in the WAL
    std::atomic<uint64_t> durable{0};  // commits covered by a finished sync
    std::atomic<bool> syncing{false};  // a leader's sync runs
    std::atomic<int> failed{0};        // result code of a failed sync, 0 none
    std::atomic<uint32_t> epoch{0};    // syncs ended; followers wait for it to move
    std::atomic<uint64_t> syncs{0};    // syncs run (statistics and tests)
};

// Sets up a session connection of a WAL database for group commit:
// synchronous=NORMAL on "main" when its file declares power-safe overwrite,
// and a commit hook that sets *pending whenever the connection commits. The
// flag must outlive the connection.
void group_commit_attach(sqlite3* db, int* pending);
// The sequence number of a commit whose COMMIT has returned.
uint64_t group_commit_written(commit_group* g);
// Waits until commit `seq` is durable, leading a sync through `db` (a
// connection of the group's database) when none runs; SQLITE_OK or the sync's
// error.
int group_commit_wait(commit_group* g, uint64_t seq, sqlite3* db);
// Both of the above: the commit just made on `db` is durable on SQLITE_OK.
int group_commit_durable(commit_group* g, sqlite3* db);
// Forgets counters and failure (a database that no session has open).
void group_commit_reset(commit_group* g);
