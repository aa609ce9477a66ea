// package.cpp - unpacking ".kestrixplugin" packages into the plug-in cache.
//
// A package is an SQLite database: table Package (first row: stamp, name,
// description, copyright, version, type) and table Executables (name and the
// object code of each shared object in linux64code). It is opened read-only,
// without a key, with defensive settings (no trusted schema), since its
// content comes from outside.
//
// Invariant: nothing is ever written outside the cache folder. The target
// file name is derived from the package's name by plugin_build_name, which
// keeps only a plain file-name component (no "/", no leading "."); an
// existing entry of that name (a file or a link someone left) is removed
// first and the object is written into a new file created exclusively,
// without following links, readable and writable by the server's user only.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/sqlite_raii.h"
#include "ext/plugin_internal.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/util.h"

namespace {

struct PackageInfo {
    std::string name, description, copyright, version;
    bool has_description = false, has_copyright = false, has_version = false;
    int kind = PLUGIN_UNKNOWN;
};

bool read_package(sqlite3* db, PackageInfo* info) {
    Stmt st(db, "SELECT stamp, name, description, copyright, version, type FROM Package;");
    if (st.step() != SQLITE_ROW) return false;
    info->name = st.text_at(1);
    info->description = st.text_at(2);
    info->copyright = st.text_at(3);
    info->version = st.text_at(4);
    info->has_description = !st.is_null(2);
    info->has_copyright = !st.is_null(3);
    info->has_version = !st.is_null(4);
    const std::string type = st.text_at(5);
    if (kestrix_strcmpi(type.c_str(), "SQLITE") == 0) info->kind = PLUGIN_SQLITE;
    if (kestrix_strcmpi(type.c_str(), "SERVER") == 0) info->kind = PLUGIN_SERVER;
    return true;
}

// Writes the object into a new file at `path`; false when it cannot.
bool write_object(const char* path, const void* bytes, size_t length) {
    if (unlink(path) != 0 && errno != ENOENT) return false;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == length && fsync(fd) == 0;
    close(fd);
    if (!ok) unlink(path);
    return ok;
}

sqlite3* open_package(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    return db;
}

}  // namespace

std::string plugin_build_name(const char* text) {
    std::string name = text ? text : "";
    if (name.size() >= PLUGIN_NAME_LIMIT) name.resize(PLUGIN_NAME_LIMIT - 2);
    for (char& ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (isspace(u) || ch == '/' || ch == '\\' || u < 0x20 || u == 0x7f)
            ch = '_';
        else
            ch = static_cast<char>(tolower(u));
    }
    if (name.empty() || name[0] == '.') name.insert(0, "_");
    return name;
}

void plugin_extract(const char* package_path, const char* cache_folder, const char* file_name,
                    const char* display_name) {
    DbHandle db(open_package(package_path));
    if (!db) return;
    PackageInfo info;
    if (!read_package(db.get(), &info)) return;
    if (info.name.empty()) info.name = display_name;
    const std::string target_name = plugin_build_name(info.name.c_str());
    char target[KESTRIX_PATH_MAX];
    build_path(target, cache_folder, target_name.c_str());
    Stmt rows(db.get(), "SELECT name, linux64code FROM Executables;");
    while (rows.step() == SQLITE_ROW) {
        const std::string executable = rows.is_null(0) ? info.name : rows.text_at(0);
        const void* code = sqlite3_column_blob(rows.get(), 1);
        const int length = sqlite3_column_bytes(rows.get(), 1);
        if (!code || length <= 0) {
            std::string line =
                "An error occured while processing plugin " + executable + " (length is 0)";
            log_system(line.c_str());
            continue;
        }
        if (!write_object(target, code, static_cast<size_t>(length))) {
            std::string line = std::string("Unable to write plugin ") + target;
            log_system(line.c_str());
            continue;
        }
        PluginTexts texts{info.has_description ? info.description.c_str() : nullptr,
                          info.has_copyright ? info.copyright.c_str() : nullptr,
                          info.has_version ? info.version.c_str() : nullptr};
        plugin_create(target, executable.c_str(), texts, info.kind, display_name);
    }
    (void)file_name;
}
