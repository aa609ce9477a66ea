// online_copy.cpp - the online copy of a database file.
//
// Model: open the source with its key, checkpoint what the write-ahead log
// holds (so the copy reads mostly from the main file), open a read
// transaction on the source, and let sqlite3_backup copy N pages per step
// into the destination, opened with the same key. Because the source
// connection keeps its read transaction across steps, a commit by another
// connection never restarts the copy: every step reads the same snapshot.
// Busy or locked answers (the destination, or a source that is being
// checkpointed) sleep 100 ms and retry; any other answer ends the copy with
// the engine's messages of both files.
//
// Invariants: both connections are closed on every path; the destination is
// never left open; nothing here deletes files (the caller decides what a
// partial destination means).
#include "core/online_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/dbhelpers.h"
#include "core/sqlite_raii.h"

namespace {

std::string messages(sqlite3* source, sqlite3* destination) {
    std::string text;
    if (source) text += std::string("source: ") + sqlite3_errmsg(source);
    if (destination) {
        if (!text.empty()) text += "; ";
        text += std::string("destination: ") + sqlite3_errmsg(destination);
    }
    return text;
}

void pause_for_lock() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Writes the destination's dirty pages to disk. On a journalling file system
// a commit of any other file waits for the dirty data of every file: a copy
// that leaves hundreds of megabytes to one final sync stalls every writer of
// the machine meanwhile, one that syncs each step keeps that wait to a step.
void flush_destination(int fd) {
    if (fd >= 0) fdatasync(fd);
}

// Steps the backup object to its end; 1 when the copy completed.
int run_steps(sqlite3_backup* b, sqlite3* source, sqlite3* destination, const CopyOptions& o,
              std::string* error) {
    const int n = o.pages_per_step > 0 ? o.pages_per_step : -1;
    const char* file = sqlite3_db_filename(destination, "main");
    const int fd = file && file[0] ? open(file, O_RDONLY | O_CLOEXEC) : -1;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } closer{fd};
    for (;;) {
        const int rc = sqlite3_backup_step(b, n);
        if (rc == SQLITE_OK) flush_destination(fd);
        if (o.progress) {
            const int total = sqlite3_backup_pagecount(b);
            o.progress(total - sqlite3_backup_remaining(b), total);
        }
        if (rc == SQLITE_DONE) return 1;
        if (rc == SQLITE_OK) continue;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            pause_for_lock();
            continue;
        }
        *error = messages(source, destination);
        return 0;
    }
}

int copy_between(sqlite3* source, sqlite3* destination, const CopyOptions& o, std::string* error) {
    sqlite3_backup* b = sqlite3_backup_init(destination, "main", source, "main");
    if (!b) {
        *error = "An error occured while executing the sqlite3_backup_init function. " +
                 messages(source, destination);
        return 0;
    }
    int ok = run_steps(b, source, destination, o, error);
    const int rc = sqlite3_backup_finish(b);
    if (ok && rc != SQLITE_OK) {
        *error = messages(nullptr, destination);
        ok = 0;
    }
    return ok;
}

// Opens the read transaction that pins the snapshot the copy reads.
int begin_snapshot(sqlite3* source, std::string* error) {
    if (kestrix_exec(source, "BEGIN;") != SQLITE_OK) {
        *error = messages(source, nullptr);
        return 0;
    }
    for (int tries = 0;; ++tries) {
        Stmt st(source, "SELECT count(*) FROM sqlite_master;");
        const int rc = st.step();
        if (rc == SQLITE_ROW) return 1;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || tries > 600) {
            *error = messages(source, nullptr);
            return 0;
        }
        pause_for_lock();
    }
}

int open_destination(const char* path, const char* key, sqlite3** db, std::string* error) {
    if (kestrix_open_key(path, db, key && key[0] ? key : nullptr) != SQLITE_OK) {
        *error = std::string("An error occured while opening destination database '") + path +
                 "'. " + (*db ? sqlite3_errmsg(*db) : "out of memory");
        return 0;
    }
    return 1;
}

}  // namespace

int online_copy(const char* source_path, const char* destination_path, const CopyOptions& o,
                std::string* error) {
    sqlite3* source = nullptr;
    sqlite3* destination = nullptr;
    const char* key = o.key && o.key[0] ? o.key : nullptr;
    if (kestrix_open_key(source_path, &source, key) != SQLITE_OK) {
        *error = std::string("An error occured while opening source database '") + source_path +
                 "'. " + (source ? sqlite3_errmsg(source) : "out of memory");
        sqlite3_close_v2(source);
        return 0;
    }
    sqlite3_busy_timeout(source, 800);
    int ok = open_destination(destination_path, key, &destination, error);
    if (ok) {
        kestrix_exec(source, "PRAGMA wal_checkpoint(PASSIVE);");
        ok = begin_snapshot(source, error);
        if (ok) ok = copy_between(source, destination, o, error);
        kestrix_exec(source, "COMMIT;");
    }
    sqlite3_close_v2(destination);
    sqlite3_close_v2(source);
    return ok;
}

int online_copy_from(sqlite3* source, const char* destination_path, const CopyOptions& o,
                     std::string* error) {
    sqlite3* destination = nullptr;
    int ok = open_destination(destination_path, o.key, &destination, error);
    if (ok) ok = copy_between(source, destination, o, error);
    sqlite3_close_v2(destination);
    return ok;
}

int file_copy(const char* from, const char* to) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return 0;
    }
    char buf[65536];
    int ok = 1;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = 0;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (ok && fsync(out) != 0) ok = 0;
    close(in);
    if (close(out) != 0) ok = 0;
    return ok;
}
