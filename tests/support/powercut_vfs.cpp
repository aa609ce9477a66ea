// powercut_vfs.cpp - the power-cut VFS: an undo record per change not yet
// covered by a sync, applied newest first to copies of the files.
#include "support/powercut_vfs.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

// How to undo one change: put `old` back at `offset`, then cut the file to
// `old_size`.
struct Undo {
    // Orders records across all files; a sync drops those of its file with seq below the value
    // taken when it began.
    uint64_t seq;
    std::string path;
    int64_t offset;
    std::string old;
    // Rolling back truncates to this, which also removes bytes that a write added past the old
    // end.
    int64_t old_size;
};

// One state shared by every handle and file of the VFS, guarded by its mutex.
struct State {
    std::mutex mutex;
    std::vector<Undo> log;
    uint64_t next_seq = 1;
    std::function<void()> on_sync;
};
State& state() {
    static State s;
    return s;
}

// The engine allocates szOsFile = sizeof(CutFile) bytes for each handle, so base must come first
// for the sqlite3_file* casts; the parent's file is a separate block of the parent's szOsFile
// bytes.
struct CutFile {
    sqlite3_file base;
    std::string* path;  // null for files without a name
    sqlite3_file* real;
};

sqlite3_vfs* parent = nullptr;
sqlite3_vfs cut_vfs;
sqlite3_io_methods cut_methods;

CutFile* cf(sqlite3_file* f) {
    return reinterpret_cast<CutFile*>(f);
}
sqlite3_file* real(sqlite3_file* f) {
    return cf(f)->real;
}

// The bytes [offset, offset+amount) that exist before a change, and the size.
// REQUIRES: state().mutex held.
void record(sqlite3_file* f, int64_t offset, int64_t amount) {
    // Files without a name (temporary ones) are never recorded, since snapshots find files by
    // path.
    if (!cf(f)->path) return;
    sqlite3_int64 size = 0;
    real(f)->pMethods->xFileSize(real(f), &size);
    Undo u{state().next_seq++, *cf(f)->path, offset, {}, size};
    // Only bytes that exist are saved: size 4096 and a write of 1024 at 4000 give end 4096, 96
    // bytes saved and old_size 4096, so rollback puts back 96 bytes and cuts off the 928 appended.
    const int64_t end = std::min<int64_t>(offset + amount, size);
    if (end > offset) {
        u.old.resize(static_cast<size_t>(end - offset));
        real(f)->pMethods->xRead(real(f), u.old.data(), static_cast<int>(u.old.size()), offset);
    }
    state().log.push_back(std::move(u));
}

int x_close(sqlite3_file* f) {
    // When the parent's methods are null there is nothing to close; the name and the parent's
    // block are freed either way.
    int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    delete cf(f)->path;
    sqlite3_free(cf(f)->real);
    return rc;
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real(f)->pMethods->xRead(real(f), b, n, o);
}
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    // The lock covers both recording and writing, so seq order follows write order and a snapshot
    // never sees a write without its record.
    std::lock_guard<std::mutex> g(state().mutex);
    record(f, o, n);
    return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    std::lock_guard<std::mutex> g(state().mutex);
    sqlite3_int64 now = 0;
    real(f)->pMethods->xFileSize(real(f), &now);
    // Only a shrink is recorded, as the bytes being cut off; growing the file records nothing.
    if (now > size) record(f, size, now - size);
    return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
    uint64_t begun;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(state().mutex);
        // Taken before the hook and the sync, so changes recorded while they run get seq >= begun
        // and stay uncovered.
        begun = state().next_seq;
        hook = state().on_sync;
    }
    // The hook runs without the lock, so it can call powercut_snapshot, which takes it, and
    // capture the disk as it stood before this sync.
    if (hook) hook();
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    // A failed sync covers nothing, and unnamed files have no records.
    if (rc != SQLITE_OK || !cf(f)->path) return rc;
    std::lock_guard<std::mutex> g(state().mutex);
    // Matching is by path, so a sync through one handle covers changes made through any handle of
    // the same file.
    std::erase_if(state().log,
                  [&](const Undo& u) { return u.seq < begun && u.path == *cf(f)->path; });
    return rc;
}
int x_size(sqlite3_file* f, sqlite3_int64* s) {
    return real(f)->pMethods->xFileSize(real(f), s);
}
int x_lock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xLock(real(f), l);
}
int x_unlock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xUnlock(real(f), l);
}
int x_check(sqlite3_file* f, int* r) {
    return real(f)->pMethods->xCheckReservedLock(real(f), r);
}
int x_fcntl(sqlite3_file* f, int op, void* a) {
    return real(f)->pMethods->xFileControl(real(f), op, a);
}
int x_sector(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int x_device(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shmmap(sqlite3_file* f, int p, int s, int e, void volatile** m) {
    return real(f)->pMethods->xShmMap(real(f), p, s, e, m);
}
int x_shmlock(sqlite3_file* f, int o, int n, int fl) {
    return real(f)->pMethods->xShmLock(real(f), o, n, fl);
}
void x_shmbarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int x_shmunmap(sqlite3_file* f, int d) {
    return real(f)->pMethods->xShmUnmap(real(f), d);
}

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    CutFile* c = cf(f);
    // pMethods stays null until the open succeeds, since the engine calls xClose only on a handle
    // whose pMethods is set.
    c->base.pMethods = nullptr;
    c->real = static_cast<sqlite3_file*>(sqlite3_malloc(parent->szOsFile));
    if (!c->real) return SQLITE_NOMEM;
    memset(c->real, 0, static_cast<size_t>(parent->szOsFile));
    c->path = nullptr;
    const int rc = parent->xOpen(parent, name, c->real, flags, out);
    if (rc != SQLITE_OK) {
        sqlite3_free(c->real);
        return rc;
    }
    // The name is copied for matching against the undo log; it is null for files without a name.
    if (name) c->path = new std::string(name);
    c->base.pMethods = &cut_methods;
    return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int dirsync) {
    {
        std::lock_guard<std::mutex> g(state().mutex);
        // Deleting a file drops its records, so a later file under the same name is not rolled
        // back with old bytes.
        std::erase_if(state().log, [&](const Undo& u) { return u.path == name; });
    }
    return parent->xDelete(parent, name, dirsync);
}

// Applies the undo records of `path` to its copy `out`, newest first.
void roll_back(const std::string& path, const std::string& out) {
    // Each record restores the state from before its own change, so undoing newest first ends at
    // the last synced contents: write A then B over one range, undoing B puts A back, and undoing
    // A puts back the original.
    auto& log = state().log;
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->path != path) continue;
        // Opened for both input and output so the copy is changed in place and not truncated.
        std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(it->offset);
        file.write(it->old.data(), static_cast<std::streamsize>(it->old.size()));
        file.close();
        // Runs after the bytes go back, so a change that grew the file is cut back to the old
        // size.
        std::filesystem::resize_file(out, static_cast<uintmax_t>(it->old_size));
    }
}

}  // namespace

void powercut_register() {
    // Registers at most once; later calls do nothing.
    if (sqlite3_vfs_find("powercut")) return;
    parent = sqlite3_vfs_find(nullptr);
    // Starting from a copy of the default VFS passes every method not replaced here straight
    // through.
    cut_vfs = *parent;
    cut_vfs.zName = "powercut";
    cut_vfs.szOsFile = static_cast<int>(sizeof(CutFile));
    cut_vfs.pNext = nullptr;
    cut_vfs.xOpen = v_open;
    cut_vfs.xDelete = v_delete;
    cut_vfs.iVersion = 2;  // no system-call overrides through this layer
    // Version 2 of the methods forwards the shared-memory calls; the two version-3 slots stay
    // null.
    cut_methods = sqlite3_io_methods{
        2,         x_close,      x_read,     x_write, x_truncate, x_sync,   x_size,
        x_lock,    x_unlock,     x_check,    x_fcntl, x_sector,   x_device, x_shmmap,
        x_shmlock, x_shmbarrier, x_shmunmap, nullptr, nullptr};
    // The 0 keeps the default VFS unchanged, so only opens that name "powercut" use it.
    sqlite3_vfs_register(&cut_vfs, 0);
}

void powercut_reset() {
    std::lock_guard<std::mutex> g(state().mutex);
    state().log.clear();
    state().on_sync = nullptr;
}

void powercut_on_sync(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(state().mutex);
    state().on_sync = std::move(hook);
}

void powercut_snapshot(const std::vector<std::string>& files, const std::string& folder) {
    // The lock is held for the whole copy, so writes, truncations and syncs on other threads wait
    // until it is done.
    std::lock_guard<std::mutex> g(state().mutex);
    for (const std::string& path : files) {
        if (!std::filesystem::exists(path)) continue;
        const std::string out = folder + "/" + std::filesystem::path(path).filename().string();
        std::filesystem::copy_file(path, out, std::filesystem::copy_options::overwrite_existing);
        roll_back(path, out);
    }
}
