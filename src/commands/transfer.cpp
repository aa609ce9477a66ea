// transfer.cpp - file and database transfers: FILE UPLOAD, FILE DOWNLOAD,
// UPLOAD DATABASE, DOWNLOAD DATABASE, ABORT CHUNK, the upload and download
// loops the CHUNK requests drive, and the clean-up when a session ends.
//
// See transfer.h for the model. The session fields (client.h) hold the one
// transfer in place: its kind, the open descriptor, the file written or
// read, where a finished upload goes, the byte total and the limit, and the
// download buffer. transfer_clear is the only way back to idle; every
// failure after a start passes through it, so no descriptor or temporary
// file outlives a transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "backup/backup.h"
#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/transfer.h"
#include "core/auth.h"
#include "core/dbhelpers.h"
#include "core/privileges.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "net/wire.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

enum { FILE_UPLOAD_REPLACE = 215, CHUNK_ABORT = 26, CHUNK_END = 10 };
constexpr size_t SQLITE_HEADER_SIZE = 100;

const char* const BUSY_UPLOAD_FILE =
    "Cannot upload file because another upload/download operation is in place.";
const char* const BUSY_DOWNLOAD_FILE =
    "Cannot download file because another upload/download operation is in place.";
const char* const BUSY_UPLOAD_DB =
    "Cannot upload database because another upload/download operation is in place.";
const char* const BUSY_DOWNLOAD_DB =
    "Cannot download database because another upload/download operation is in place.";

int fail(client* c, int code, const char* format, const std::string& arg = std::string()) {
    client_seterror(c, code, format, arg.c_str());
    return CMD_FAILED;
}

bool is_upload(int kind) {
    return kind == TRANSFER_FILE_UPLOAD || kind == TRANSFER_DB_UPLOAD;
}

// Back to idle: closes the file, deletes what must not remain (a partial
// upload, a download snapshot) and clears every transfer field.
void transfer_clear(client* c, bool delete_upload) {
    if (c->xfer_fd >= 0) close(c->xfer_fd);
    c->xfer_fd = -1;
    if (delete_upload && is_upload(c->xfer_kind) && !c->xfer_path.empty())
        unlink(c->xfer_path.c_str());
    if (c->xfer_kind == TRANSFER_DB_DOWNLOAD && !c->xfer_path.empty())
        backup_delete_file(c->xfer_path);
    if (c->pending_op == PENDING_UPLOAD || c->pending_op == PENDING_DOWNLOAD)
        c->pending_op = PENDING_NONE;
    c->transfer_active = 0;
    c->xfer_kind = TRANSFER_NONE;
    c->xfer_is_file = 0;
    c->xfer_replace = 0;
    c->xfer_total = 0;
    c->xfer_limit = 0;
    c->xfer_name.clear();
    c->xfer_path.clear();
    c->xfer_target.clear();
    std::vector<unsigned char>().swap(c->blob_buf);
}

// Fails a start the session may not make: a JSON session carries no chunks,
// and one transfer is in place at a time.
bool refuse_start(client* c, const char* busy_message) {
    if (c->is_json) {
        client_seterror(c, 7015, "File transfers need the binary protocol.");
        return true;
    }
    if (c->transfer_active) {
        client_seterror(c, 7015, "%s", busy_message);
        return true;
    }
    return false;
}

// Whether the user holds `privilege` on database `name` itself (or on "*"):
// the command's gate only asks whether it is held on some database.
bool allowed_on_database(client* c, int privilege, const std::string& name) {
    if (c->is_admin) return true;
    if (!c->db_admin_databases.empty() &&
        kestrix_strcmpi(c->db_admin_databases.c_str(), name.c_str()) == 0)
        return true;
    return privilege_row_exists(c, {privilege, PRIV_ADMIN}, name.c_str(), "");
}

int open_for_writing(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string staging_path(client* c) {
    char folder[KESTRIX_PATH_MAX];
    get_path_to_databases_folder(folder);
    return std::string(folder) + "/kestrix_temp_" + std::to_string(c->id);
}

std::string database_file(const std::string& name) {
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name.c_str());
    return path;
}

// Moves `from` to `to` unless `to` exists (or, with `replace`, over it).
// Answers 0 or the errno of the failure (EEXIST when `to` exists).
int move_file(const std::string& from, const std::string& to, bool replace) {
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

// The online copy gives the snapshot a file change counter of its own
// (header bytes 24-27, repeated at 92-95); a plain snapshot takes the
// source's counter instead, so that a database nobody changed downloads as
// the very bytes that were uploaded. Both fields stay equal, as a valid
// header needs. Enciphered headers are left alone.
void carry_change_counter(const std::string& source, const std::string& snapshot) {
    unsigned char src[SQLITE_HEADER_SIZE], dst[SQLITE_HEADER_SIZE];
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const bool got = in >= 0 && pread(in, src, sizeof(src), 0) == sizeof(src);
    if (in >= 0) close(in);
    const int out = open(snapshot.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) return;
    if (got && pread(out, dst, sizeof(dst), 0) == sizeof(dst) &&
        memcmp(src, "SQLite format 3", 16) == 0 && memcmp(dst, "SQLite format 3", 16) == 0 &&
        memcmp(src + 24, src + 92, 4) == 0 && memcmp(dst + 24, dst + 92, 4) == 0) {
        pwrite(out, src + 24, 4, 24);
        pwrite(out, src + 24, 4, 92);
    }
    close(out);
}

}  // namespace

// ---- starting transfers ----

int DoFileUpload(client* c, char** args, int code) {
    if (refuse_start(c, BUSY_UPLOAD_FILE) || !sanityze_filename(c, args[0])) return CMD_FAILED;
    std::string target, area;
    if (!get_upload_path(c, args[0], &target) || !get_upload_path(c, nullptr, &area))
        return fail(c, 7015, "Error while creating file %s.", args[0]);
    struct stat st;
    const bool replace = code == FILE_UPLOAD_REPLACE;
    if (!replace && lstat(target.c_str(), &st) == 0)
        return fail(c, 7028, "A file named \"%s\" already exists.", args[0]);
    // The bytes go to a dot-name no client can address; the file takes its
    // name when the closing request arrives.
    const std::string temp = area + "/.kestrix_temp_" + std::to_string(c->id);
    const int fd = open_for_writing(temp);
    if (fd < 0) return fail(c, 7015, "Error while creating file %s.", args[0]);
    c->transfer_active = 1;
    c->xfer_kind = TRANSFER_FILE_UPLOAD;
    c->xfer_is_file = 1;
    c->xfer_fd = fd;
    c->xfer_replace = replace ? 1 : 0;
    c->xfer_name = args[0];
    c->xfer_path = temp;
    c->xfer_target = target;
    c->xfer_total = 0;
    const int64_t limit = pref_read_int64(nullptr, "MAX_UPLOAD_FILESIZE", 0);
    settings.max_upload_filesize = limit;
    c->xfer_limit = limit > 0 ? limit : 0;
    c->pending_op = PENDING_UPLOAD;
    return CMD_DONE;
}

// The WITH REPLACE form behaves as the plain one: a database that exists is
// never replaced by an upload.
int DoUploadDatabase(client* c, char** args, int) {
    if (refuse_start(c, BUSY_UPLOAD_DB)) return CMD_FAILED;
    const std::string name = args[0];
    if (!check_db_validname(name.c_str()) || kestrix_strengine(name.c_str()))
        return fail(c, 7015, "Database \"%s\" contains invalid characters.", name);
    if (!allowed_on_database(c, PRIV_UPLOAD, name))
        return fail(c, 7022, "Insufficient privileges to execute the custom command.");
    if (file_exists(database_file(name).c_str()))
        return fail(c, 7028, "A database named \"%s\" already exists.", name);
    const std::string staging = staging_path(c);
    unlink(staging.c_str());
    const int fd = open_for_writing(staging);
    if (fd < 0) return fail(c, 7015, "Error while creating database %s.", name);
    c->transfer_active = 1;
    c->xfer_kind = TRANSFER_DB_UPLOAD;
    c->xfer_is_file = 0;
    c->xfer_fd = fd;
    c->xfer_name = name;
    c->xfer_path = staging;
    c->xfer_total = 0;
    c->xfer_limit = 0;
    c->pending_op = PENDING_UPLOAD;
    return CMD_DONE;
}

int transfer_start_download(client* c, const std::string& path, const std::string& name, int kind) {
    if (refuse_start(c, BUSY_DOWNLOAD_DB)) {
        if (kind == TRANSFER_DB_DOWNLOAD) backup_delete_file(path);
        return CMD_FAILED;
    }
    try {
        c->blob_buf.assign(TRANSFER_PIECE_SIZE, 0);
    } catch (const std::bad_alloc&) {
        if (kind == TRANSFER_DB_DOWNLOAD) backup_delete_file(path);
        return fail(c, 7003, "Not enough memory to allocate output buffer.");
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::vector<unsigned char>().swap(c->blob_buf);
        if (kind == TRANSFER_DB_DOWNLOAD) backup_delete_file(path);
        return fail(c, 7015,
                    kind == TRANSFER_FILE_DOWNLOAD ? "Error while opening file %s."
                                                   : "Error while opening database %s.",
                    name);
    }
    c->transfer_active = 1;
    c->xfer_kind = kind;
    c->xfer_is_file = kind == TRANSFER_FILE_DOWNLOAD ? 1 : 0;
    c->xfer_fd = fd;
    c->xfer_name = name;
    c->xfer_path = path;
    c->pending_op = PENDING_DOWNLOAD;
    client_sendack(c, 0);
    DoFileDownloadLoop(c, CMD_CHUNK, 25);
    return CMD_REPLIED;
}

int DoFileDownload(client* c, char** args, int) {
    if (refuse_start(c, BUSY_DOWNLOAD_FILE) || !sanityze_filename(c, args[0])) return CMD_FAILED;
    std::string path;
    struct stat st;
    if (!get_upload_path(c, args[0], &path) || lstat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return fail(c, 7015, "A file named \"%s\" does not exists.", args[0]);
    return transfer_start_download(c, path, args[0], TRANSFER_FILE_DOWNLOAD);
}

int DoDownloadDatabase(client* c, char** args, int) {
    if (refuse_start(c, BUSY_DOWNLOAD_DB)) return CMD_FAILED;
    const std::string name = database_stored_name(args[0]);
    if (!check_db_validname(name.c_str()) || kestrix_strengine(name.c_str()))
        return fail(c, 7015, "Database \"%s\" contains invalid characters.", name);
    if (!allowed_on_database(c, PRIV_DOWNLOAD, name))
        return fail(c, 7022, "Insufficient privileges to execute the custom command.");
    const std::string source = database_file(name);
    if (!file_exists(source.c_str()))
        return fail(c, 7015, "A database named \"%s\" does not exists.", name);
    const std::string snapshot = staging_path(c);
    backup_delete_file(snapshot);
    if (!backup_database(source.c_str(), snapshot.c_str(), name.c_str())) {
        backup_delete_file(snapshot);
        return fail(c, 7015,
                    "Unable to create a snapshot for the database \"%s\". Details are written in "
                    "the log file.",
                    name);
    }
    carry_change_counter(source, snapshot);
    const char* slash = strrchr(snapshot.c_str(), '/');
    return transfer_start_download(c, snapshot, slash ? slash + 1 : snapshot, TRANSFER_DB_DOWNLOAD);
}

int DoAbortChunk(client* c, char**, int) {
    transfer_abort(c);
    return CMD_DONE;
}

void transfer_abort(client* c) {
    if (!c->transfer_active && c->xfer_fd < 0) return;
    transfer_clear(c, true);
}

// ---- checking an uploaded database ----

namespace {

bool readable_schema(sqlite3* db) {
    Stmt st(db, "SELECT count(*) FROM sqlite_schema;");
    return st.ok() && st.step() == SQLITE_ROW;
}

// Bytes 16 to 23 of page 1 stay plain in an encrypted file of this server:
// the page size, the file format versions and the payload fractions must be
// those of an SQLite file, and the file a whole number of pages.
bool encrypted_geometry(const unsigned char* h, int64_t size) {
    uint32_t page = (static_cast<uint32_t>(h[16]) << 8) | h[17];
    if (page == 1) page = 65536;
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return false;
    if (h[18] < 1 || h[18] > 2 || h[19] < 1 || h[19] > 2) return false;
    if (h[21] != 64 || h[22] != 32 || h[23] != 32) return false;
    return size % page == 0;
}

// "" when the file at `path` may become database `name`, else why not. A
// plain file must open and show its schema; an encrypted one must have the
// geometry of one and, when the server keeps a key for `name`, open with it.
std::string uploaded_database_problem(const std::string& path, const std::string& name) {
    const char* const not_database = "The uploaded file is not an SQLite database.";
    unsigned char h[SQLITE_HEADER_SIZE];
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return not_database;
    struct stat st;
    const bool whole = fstat(fd, &st) == 0 && pread(fd, h, sizeof(h), 0) == sizeof(h);
    close(fd);
    if (!whole) return not_database;
    const bool plain = memcmp(h, "SQLite format 3", 16) == 0;
    if (!plain && !encrypted_geometry(h, st.st_size)) return not_database;
    const std::string key = getkey_for_database_text(name.c_str());
    if (!plain && key.empty()) return "";  // its key can be given later
    sqlite3* db = nullptr;
    const int rc = kestrix_open_key(path.c_str(), &db, plain ? nullptr : key.c_str());
    const bool ok = rc == SQLITE_OK && readable_schema(db);
    sqlite3_close_v2(db);
    if (ok) return "";
    return plain ? not_database
                 : "The uploaded database does not open with the key of the database.";
}

// Files the engine keeps beside a database: stale ones would be applied to
// the new file of the same name.
void delete_companions(const std::string& path) {
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    unlink((path + "-journal").c_str());
}

// The closing request of a database upload: the staging file becomes the
// database when it is one and the name is still free.
bool finish_database_upload(client* c) {
    const std::string problem = uploaded_database_problem(c->xfer_path, c->xfer_name);
    if (!problem.empty()) {
        client_seterror(c, 7015, "%s", problem.c_str());
        return false;
    }
    const std::string& name = c->xfer_name;
    if (!check_db_available(name.c_str(), 3)) {
        client_seterror(c, 7015, "Database \"%s\" is temporary unavailable.", name.c_str());
        return false;
    }
    const std::string target = database_file(name);
    int err = EEXIST;
    if (!file_exists(target.c_str())) {
        delete_companions(target);
        err = move_file(c->xfer_path, target, false);
    }
    check_db_available(name.c_str(), 2);
    if (err == 0) c->xfer_path.clear();
    if (err == EEXIST)
        client_seterror(c, 7028, "A database named \"%s\" already exists.", name.c_str());
    else if (err != 0)
        client_seterror(c, 7015, "An IO error %d occurs while uploading file %s.", err,
                        name.c_str());
    return err == 0;
}

bool finish_file_upload(client* c) {
    const int err = move_file(c->xfer_path, c->xfer_target, c->xfer_replace != 0);
    if (err == 0) c->xfer_path.clear();
    if (err == EEXIST)
        client_seterror(c, 7028, "A file named \"%s\" already exists.", c->xfer_name.c_str());
    else if (err != 0)
        client_seterror(c, 7015, "An IO error %d occurs while uploading file %s.", err,
                        c->xfer_name.c_str());
    return err == 0;
}

bool write_all(int fd, const unsigned char* p, size_t n, int* err) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *err = w < 0 ? errno : EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The closing request: the file is flushed to disk before it takes its name.
void close_upload(client* c) {
    int err = 0;
    if (fsync(c->xfer_fd) != 0) err = errno;
    if (close(c->xfer_fd) != 0 && err == 0) err = errno;
    c->xfer_fd = -1;
    bool ok = err == 0;
    if (!ok)
        client_seterror(c, 7015, "An IO error %d occurs while uploading file %s.", err,
                        c->xfer_name.c_str());
    else
        ok = c->xfer_kind == TRANSFER_DB_UPLOAD ? finish_database_upload(c) : finish_file_upload(c);
    transfer_clear(c, true);  // after a successful move nothing is left to delete
    if (ok)
        client_sendack(c, 0);
    else
        client_senderror(c);
}

}  // namespace

// ---- the loops ----

void DoFileUploadLoop(client* c, int chunk_type, int chunk_code) {
    if (chunk_code == CHUNK_ABORT) {
        transfer_clear(c, true);
        client_sendack(c, 0);
        return;
    }
    if (!is_upload(c->xfer_kind) || c->xfer_fd < 0) {
        transfer_clear(c, true);
        client_sendreply(c, 7040, nullptr);
        return;
    }
    if (chunk_type == CHUNK_END) {
        close_upload(c);
        return;
    }
    const size_t size = wire_be32(c->req_header + 4) == 0 ? 0 : c->inbuf_used;
    c->xfer_total += static_cast<int64_t>(size);
    int err = 0;
    if (c->xfer_is_file && c->xfer_limit > 0 && c->xfer_total >= c->xfer_limit) {
        client_seterror(c, 7060, "Maximum upload file size limit reached.");
    } else if (!write_all(c->xfer_fd, c->inbuf.data(), size, &err)) {
        client_seterror(c, 7015, "An IO error %d occurs while uploading file %s.", err,
                        c->xfer_name.c_str());
    } else {
        client_sendack(c, 0);
        return;
    }
    transfer_clear(c, true);
    client_senderror(c);
}

void DoFileDownloadLoop(client* c, int, int chunk_code) {
    if (chunk_code == CHUNK_ABORT || c->xfer_fd < 0 || c->blob_buf.empty()) {
        transfer_clear(c, false);
        client_sendack(c, 0);
        return;
    }
    ssize_t n;
    do {
        n = read(c->xfer_fd, c->blob_buf.data(), c->blob_buf.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        client_senddata(c, 0, c->blob_buf.data(), static_cast<size_t>(n), REPLY_FLAG_PARTIAL);
        return;
    }
    transfer_clear(c, false);
    if (n == 0)
        client_sendack(c, REPLY_END_CHUNK);
    else
        client_sendreply(c, 7015, "An error occured while reading from the file.");
}
