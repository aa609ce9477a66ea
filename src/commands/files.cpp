// files.cpp - the upload area of a session and the commands that list,
// inspect, rename and delete its files: SHOW FILES, SHOW FILE INFO,
// SHOW FILE EXISTS, FILE RENAME, FILE DELETE.
//
// The area is a folder of the upload root named after what the session is
// connected to (its database name up to the last ".", its external engine
// label, or "nodatabase"). A file name is accepted only when it is made of
// letters, digits, "-", "." and "_" and does not begin with "." (see
// sanityze_filename), so a name can neither leave the area nor reach the
// dot-files the transfers keep there. Entries are examined with lstat: a
// symbolic link placed in the area is never followed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/transfer.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/paths.h"
#include "server/settings.h"

namespace {

constexpr size_t MIN_FILE_NAME = 2;
constexpr size_t MAX_FILE_NAME = 1025;
const char* const NO_SCRATCH =
    "An error occured while trying to obtain in-memory database reference.";

bool name_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.' || ch == '_';
}

// A folder name made of name characters only, never "", "." or "..".
std::string area_component(const std::string& label) {
    std::string out;
    for (char ch : label) out += name_char(ch) ? ch : '_';
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

std::string area_label(client* c) {
    if (c->ext_conn) return c->ext_dbname.empty() ? "external" : c->ext_dbname;
    if (c->db && c->dbref >= 0) {
        std::string name = dbref_dbname(c->dbref);
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name.resize(dot);
        return name;
    }
    return "nodatabase";
}

std::string upload_root() {
    if (auto root = settings.upload_path.value(); root && !root->empty()) return *root;
    char path[KESTRIX_PATH_MAX];
    get_fixed_path(path, PATH_UPLOAD);
    return path;
}

bool make_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) chmod(path.c_str(), 0700);
    return is_directory(path.c_str());
}

// Size of a regular file (symbolic links are not followed); -1 when `path`
// is no regular file.
int64_t regular_file_size(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

int fail(client* c, int code, const char* message) {
    client_seterror(c, code, "%s", message);
    return CMD_FAILED;
}

// Runs `select` on the scratch table `create` made, then drops `table`.
int reply_table(client* c, sqlite3* scratch, const char* select, const char* table) {
    const int sent = kestrix_select_internal(c, scratch, select);
    kestrix_exec(scratch, (std::string("DROP TABLE ") + table + ";").c_str());
    return sent ? CMD_REPLIED : CMD_FAILED;
}

sqlite3* scratch_with_table(client* c, const char* create) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) {
        fail(c, 7003, NO_SCRATCH);
        return nullptr;
    }
    if (kestrix_exec(scratch, create) != SQLITE_OK) {
        client_seterror(c, 7009, "%s", sqlite3_errmsg(scratch));
        return nullptr;
    }
    return scratch;
}

}  // namespace

bool get_upload_path(client* c, const char* name, std::string* out) {
    const std::string root = upload_root();
    if (!is_directory(root.c_str()) && !make_folder(root)) return false;
    std::string area = root + "/" + area_component(area_label(c));
    if (!make_folder(area)) return false;
    *out = name ? area + "/" + name : area;
    return true;
}

int sanityze_filename(client* c, const char* name) {
    const size_t len = name ? strlen(name) : 0;
    bool ok = len >= MIN_FILE_NAME && len <= MAX_FILE_NAME && name[0] != '.' && name[0] != '/' &&
              name[0] != '\\';
    for (size_t i = 0; ok && i < len; ++i) ok = name_char(name[i]);
    if (!ok) client_seterror(c, 7059, "Invalid file name");
    return ok ? 1 : 0;
}

int DoFileList(client* c, char**, int) {
    sqlite3* scratch = scratch_with_table(c, "CREATE TABLE Files (name TEXT, size TEXT);");
    if (!scratch) return CMD_FAILED;
    std::string area;
    DIR* dir = get_upload_path(c, nullptr, &area) ? dir_init(area.c_str()) : nullptr;
    Stmt ins(scratch, "INSERT INTO Files (name, size) VALUES (?1, ?2);");
    while (const char* entry = dir_read(dir)) {
        if (entry[0] == '.') continue;
        const int64_t size = regular_file_size(area + "/" + entry);
        if (size < 0) continue;
        ins.bind(1, entry).bind(2, std::to_string(size)).run();
        ins.reset();
    }
    return reply_table(c, scratch, "SELECT * FROM Files ORDER BY rowid;", "Files");
}

int DoFileInfo(client* c, char** args, int) {
    if (!sanityze_filename(c, args[0])) return CMD_FAILED;
    std::string path;
    if (!get_upload_path(c, args[0], &path))
        return fail(c, 7015, "Unable to access the upload folder.");
    sqlite3* scratch = scratch_with_table(c, "CREATE TABLE FileInfo (key TEXT, value TEXT);");
    if (!scratch) return CMD_FAILED;
    const int64_t size = regular_file_size(path);
    Stmt ins(scratch, "INSERT INTO FileInfo (key, value) VALUES (?1, ?2);");
    ins.bind(1, "name").bind(2, args[0]).run();
    ins.reset();
    ins.bind(1, "path").bind(2, path).run();
    ins.reset();
    ins.bind(1, "size").bind(2, std::to_string(size < 0 ? 0 : size)).run();
    return reply_table(c, scratch, "SELECT * FROM FileInfo ORDER BY rowid;", "FileInfo");
}

int DoFileExists(client* c, char** args, int) {
    if (!sanityze_filename(c, args[0])) return CMD_FAILED;
    std::string path;
    const bool exists = get_upload_path(c, args[0], &path) && regular_file_size(path) >= 0;
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) return fail(c, 7003, NO_SCRATCH);
    return kestrix_select_internal(c, scratch, exists ? "SELECT 1;" : "SELECT 0;") ? CMD_REPLIED
                                                                                   : CMD_FAILED;
}

// The outcome of the rename is not reported: the command answers OK.
int DoFileRename(client* c, char** args, int) {
    if (!sanityze_filename(c, args[0]) || !sanityze_filename(c, args[1])) return CMD_FAILED;
    std::string from, to;
    if (get_upload_path(c, args[0], &from) && get_upload_path(c, args[1], &to) &&
        regular_file_size(from) >= 0)
        file_rename(from.c_str(), to.c_str());
    return CMD_DONE;
}

// The outcome of the deletion is not reported: the command answers OK.
int DoFileRemove(client* c, char** args, int) {
    if (!sanityze_filename(c, args[0])) return CMD_FAILED;
    std::string path;
    if (get_upload_path(c, args[0], &path)) unlink(path.c_str());
    return CMD_DONE;
}
