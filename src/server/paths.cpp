// paths.cpp - file kinds, folder checks and the thin file helpers.
#include "server/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dbhelpers.h"
#include "net/random.h"
#include "server/log.h"
#include "server/prefs.h"
#include "server/settings.h"

namespace {

// CONFIG_DIR holds the settings files when no settings path is configured; DATA_BASE is the parent
// under which data_folder looks for or makes the data folder.
const char* const CONFIG_DIR = "/etc/opt";
const char* const DATA_BASE = "/var/opt";

// Copies a configured path into a caller buffer that must hold KESTRIX_PATH_MAX bytes; snprintf
// truncates longer text and always ends it with a NUL.
void copy_path(char* buffer, const std::string& s) {
    snprintf(buffer, KESTRIX_PATH_MAX, "%s", s.c_str());
}

// "/etc/opt" and "/var/opt" are shared with other software: they keep the
// usual mode of such folders.
void create_shared_root(const char* path) {
    // The chmod follows a successful mkdir only, because the umask may strip bits from mkdir's
    // mode; a root that already exists keeps its mode.
    if (mkdir(path, 0775) == 0) chmod(path, 0775);
}

// The data folder: -x, else the first existing of exe_name, "kestrix",
// "thaldor", "brannox" below /var/opt, else exe_name created there.
std::string data_folder() {
    // A configured data path wins and is returned even if create_folder could not make it; there
    // is no fallback to /var/opt then.
    if (auto p = settings.data_path.value()) {
        create_folder(p->c_str());
        return *p;
    }
    create_shared_root(DATA_BASE);
    // Without the shared root no data folder can be placed, so the process ends here instead of
    // returning a path that cannot exist.
    if (!is_directory(DATA_BASE)) {
        log_fatal_message(
            "get_fixed_path aborted. The folder /var/opt is missing and cannot be created.");
        kestrix_exit(KESTRIX_EXIT_FATAL);
    }
    const char* candidates[] = {settings.exe_name, "kestrix", "thaldor", "brannox"};
    char path[KESTRIX_PATH_MAX];
    for (const char* c : candidates) {
        // An empty exe_name is skipped; e.g. exe_name "kestrix2" with only /var/opt/kestrix
        // present returns /var/opt/kestrix.
        if (!c[0]) continue;
        build_path(path, DATA_BASE, c);
        if (is_directory(path)) return path;
    }
    // No candidate exists: the folder is named after the executable, or "kestrix" when exe_name is
    // empty, and created with mode 0700.
    build_path(path, DATA_BASE, settings.exe_name[0] ? settings.exe_name : "kestrix");
    create_folder(path);
    return path;
}

// A folder file inside the data folder.
void data_file(char* buffer, const char* name) {
    // data_folder runs on every call, so each data path re-checks the folder, may recreate it, and
    // may end the process.
    std::string folder = data_folder();
    build_path(buffer, folder.c_str(), name);
}

void config_file(char* buffer, const char* name) {
    create_shared_root(CONFIG_DIR);
    build_path(buffer, CONFIG_DIR, name);
}

}  // namespace

// Fills buffer (KESTRIX_PATH_MAX bytes) with the path for kind and always answers 1; an unknown
// kind leaves an empty string. Except for the settings and config kinds and a configured log file,
// each kind goes through data_file and so may create the data folder.
int get_fixed_path(char* buffer, int kind) {
    char name[512];
    const char* exe = settings.exe_name[0] ? settings.exe_name : "kestrix";
    switch (kind) {
        case PATH_SETTINGS:
        case PATH_LEGACY_SETTINGS:
        case PATH_OLDEST_SETTINGS:
            // A configured settings file replaces all three settings kinds, so the legacy and
            // oldest kinds then name the same file as PATH_SETTINGS; pref_open skips their
            // handling when a path is configured.
            if (auto p = settings.settings_file_path.value()) {
                copy_path(buffer, *p);
            } else if (kind == PATH_SETTINGS) {
                snprintf(name, sizeof(name), "%s.settings", exe);
                config_file(buffer, name);
            } else {
                config_file(buffer,
                            kind == PATH_LEGACY_SETTINGS ? "thaldor.settings" : "brannox.settings");
            }
            break;
        case PATH_LOG_FILE:
            if (auto p = settings.log_file_path.value()) {
                copy_path(buffer, *p);
            } else {
                // The extension follows the log format; e.g. exe_name "kestrix" with
                // LOG_FORMAT_SQLITE gives "kestrix_log.sqlite" in the data folder.
                snprintf(name, sizeof(name),
                         settings.log_format == LOG_FORMAT_SQLITE ? "%s_log.sqlite" : "%s_log.txt",
                         exe);
                data_file(buffer, name);
            }
            break;
        case PATH_DATABASES:
            data_file(buffer, "databases");
            break;
        case PATH_BACKUPS:
            data_file(buffer, "backups");
            break;
        case PATH_PID_FILE:
            data_file(buffer, "kestrix.pid");
            break;
        case PATH_PLUGINS:
            data_file(buffer, "plugins");
            break;
        case PATH_PLUGIN_CACHE:
            data_file(buffer, "cache");
            break;
        case PATH_RESTORE:
            data_file(buffer, "restore");
            break;
        case PATH_DEBUG_FILE:
            snprintf(name, sizeof(name), "%s_debug.txt", exe);
            data_file(buffer, name);
            break;
        case PATH_STATS:
            snprintf(name, sizeof(name), "%s.stats", exe);
            data_file(buffer, name);
            break;
        case PATH_TEMP:
            data_file(buffer, "temp");
            break;
        case PATH_WEB:
            data_file(buffer, "www");
            break;
        case PATH_TLS_CERT:
            data_file(buffer, "kestrix.pem");
            break;
        case PATH_TLS_CHAIN:
            data_file(buffer, "kestrix_chain.pem");
            break;
        case PATH_CONFIG_FILE:
            snprintf(name, sizeof(name), "%s.config", exe);
            // The config file sits beside the executable, in server_path as set by
            // set_absolute_path, not in the data folder.
            build_path(buffer, settings.server_path, name);
            break;
        case PATH_UPLOAD:
            data_file(buffer, "upload");
            break;
        case PATH_TLS_ROOT_CA:
            data_file(buffer, "root.pem");
            break;
        case PATH_ENGINES:
            data_file(buffer, "engines");
            break;
        case PATH_DEBUG_FOLDER:
            data_file(buffer, "debug");
            break;
        case PATH_TLS_KEY:
            data_file(buffer, "kestrix_key.pem");
            break;
        case PATH_ADMIN_PASSWORD:
            data_file(buffer, "kestrix_admin_password.txt");
            break;
        default:
            buffer[0] = 0;
            break;
    }
    return 1;
}

// Joins folder and name with one slash; a null argument counts as empty. A folder ending in '/' or
// one character long is joined directly, e.g. ("/", "db") gives "/db" and ("/var/opt", "db") gives
// "/var/opt/db".
void build_path(char* buffer, const char* folder, const char* name) {
    // Copy first: the buffer may be the folder text itself.
    std::string f = folder ? folder : "";
    std::string n = name ? name : "";
    if (f.empty()) {
        // No folder: the name stands alone.
        snprintf(buffer, KESTRIX_PATH_MAX, "%s", n.c_str());
    } else if (f.size() == 1 || f.back() == '/') {
        snprintf(buffer, KESTRIX_PATH_MAX, "%s%s", f.c_str(), n.c_str());
    } else {
        snprintf(buffer, KESTRIX_PATH_MAX, "%s/%s", f.c_str(), n.c_str());
    }
}

// Normalises "." and ".." components of an absolute path.
static std::string normalise(const std::string& path) {
    // Splits on '/' and rebuilds from scratch: empty and "." parts vanish and ".." drops the last
    // kept part, e.g. "/srv/./bin/../data" gives "/srv/data". A ".." at the root stays at the
    // root, an empty result becomes "/", and a relative input comes back with a leading slash.
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            size_t k = out.rfind('/');
            out.erase(k == std::string::npos ? 0 : k);
            continue;
        }
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

// Answers the data folder itself, created when missing; the process ends if /var/opt cannot be
// made.
void get_data_folder(char* buffer) {
    copy_path(buffer, data_folder());
}

// Each listed option that is set and relative is joined to the working directory and normalised;
// e.g. cwd "/home/k" and "../db" give "/home/db". If getcwd fails nothing changes.
void make_paths_absolute() {
    char cwd[KESTRIX_PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return;
    SharedText* const fields[] = {
        &settings.data_path,      &settings.settings_file_path,
        &settings.databases_path, &settings.restore_path,
        &settings.backup_path,    &settings.manual_backup_path,
        &settings.upload_path,    &settings.config_file_path,
        &settings.log_file_path,  &settings.ssl_certificate_path,
        &settings.ssl_key_path,   &settings.ssl_ca_path,
    };
    for (SharedText* f : fields) {
        auto v = f->value();
        // Absolute paths and network shares (two leading backslashes) stay as given.
        if (!v || v->empty() || (*v)[0] == '/' || v->rfind("\\\\", 0) == 0) continue;
        f->set(normalise(std::string(cwd) + "/" + *v));
    }
}

// Derives exe_name and server_path from argv0 and makes server_path the working directory; an
// empty or null argv0 ends the process. A bare name such as "kestrix" takes the working directory
// as its folder, without searching PATH.
void set_absolute_path(const char* argv0) {
    if (!argv0 || !argv0[0]) {
        log_fatal_message("An error occured while launching the process (exe_path is NULL).");
        kestrix_exit(KESTRIX_EXIT_FATAL);
    }
    char cwd[KESTRIX_PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) snprintf(cwd, sizeof(cwd), "/");
    std::string text = argv0;
    size_t slash = text.rfind('/');
    std::string dir;
    if (slash == std::string::npos) {
        snprintf(settings.exe_name, sizeof(settings.exe_name), "%s", argv0);
        dir = cwd;
    } else {
        snprintf(settings.exe_name, sizeof(settings.exe_name), "%s",
                 text.substr(slash + 1).c_str());
        // E.g. cwd "/srv" and argv0 "bin/kestrix" give exe_name "kestrix" and server_path
        // "/srv/bin".
        if (text[0] == '/')
            dir = text.substr(0, slash);
        else
            dir = std::string(cwd) + "/" + text.substr(0, slash);
        // "./bin/kestrix" and "../x/kestrix" both come out as clean absolute paths.
        dir = normalise(dir);
    }
    snprintf(settings.server_path, sizeof(settings.server_path), "%s", dir.c_str());
    // A failed chdir is ignored: server_path stays set and the process keeps its old working
    // directory.
    if (chdir(settings.server_path) != 0) {
        // The working directory stays where it was; paths stay absolute.
    }
}

namespace {

// One configurable folder: the option holding it, the default kind used in its place, the log
// label, the preference key that stores a replacement, and whether the network-share exemption
// depends on dont_check_backup_folder.
struct RequiredFolder {
    SharedText* field;
    int kind;
    const char* label;
    const char* pref_key;
    bool is_backup;
};

// A value starting with two backslashes is a network share and stays unchecked, except a backup
// path while dont_check_backup_folder is off, which is checked like a local path. A set value is
// created if missing and kept once it is a directory.
void assure_folder(const RequiredFolder& f) {
    auto value = f.field->value();
    if (value && value->size() >= 2 && (*value)[0] == '\\' && (*value)[1] == '\\') {
        if (!f.is_backup || settings.dont_check_backup_folder) return;
    }
    if (value && !value->empty()) {
        if (!is_directory(value->c_str())) create_folder(value->c_str());
        if (is_directory(value->c_str())) return;
    }
    // Unset, empty or uncreatable values fall back to the default kind, which is created, stored
    // in the option and written to the preferences so the switch persists; the message is logged
    // even when the option was merely unset.
    char def[KESTRIX_PATH_MAX];
    get_fixed_path(def, f.kind);
    create_folder(def);
    f.field->set(def);
    char msg[256];
    snprintf(msg, sizeof(msg), "Specified %s path doesn't exist, switching to the default one.",
             f.label);
    log_system(msg);
    pref_write(f.pref_key, def);
}

}  // namespace

void assure_required_folders() {
    const RequiredFolder folders[] = {
        {&settings.backup_path, PATH_BACKUPS, "BACKUP", "BACKUP_PATH", true},
        {&settings.databases_path, PATH_DATABASES, "DATABASES", "DATABASES_PATH", false},
        {&settings.restore_path, PATH_RESTORE, "RESTORE", "RESTORE_PATH", false},
        {&settings.http_path, PATH_WEB, "WEB", "HTTP_PATH", false},
        {&settings.upload_path, PATH_UPLOAD, "UPLOAD", "UPLOAD_PATH", false},
    };
    for (const auto& f : folders) assure_folder(f);
    // These folders have no option and always sit in the data folder; failures of create_folder
    // are not reported.
    const int extra[] = {PATH_PLUGINS, PATH_PLUGIN_CACHE, PATH_TEMP, PATH_ENGINES,
                         PATH_DEBUG_FOLDER};
    char path[KESTRIX_PATH_MAX];
    for (int kind : extra) {
        get_fixed_path(path, kind);
        create_folder(path);
    }
}

// A configured path is copied without an existence check; only an unset option takes the default.
static void folder_or_default(char* buffer, const SharedText& field, int kind) {
    if (auto p = field.value())
        copy_path(buffer, *p);
    else
        get_fixed_path(buffer, kind);
}

void get_path_to_databases_folder(char* buffer) {
    folder_or_default(buffer, settings.databases_path, PATH_DATABASES);
}
void get_path_to_backup_folder(char* buffer) {
    folder_or_default(buffer, settings.backup_path, PATH_BACKUPS);
}
void get_path_to_restore_folder(char* buffer) {
    folder_or_default(buffer, settings.restore_path, PATH_RESTORE);
}

// build_path copies its inputs first, so the same buffer can serve as folder and result.
void get_path_to_restore(char* buffer, const char* databasename) {
    get_path_to_restore_folder(buffer);
    build_path(buffer, buffer, databasename);
}

// A configured TLS path answers 1 without checking the file; a default one answers whether that
// file exists.
static int tls_file(char* buffer, const SharedText& field, int kind) {
    if (auto p = field.value()) {
        copy_path(buffer, *p);
        return 1;
    }
    get_fixed_path(buffer, kind);
    return file_exists(buffer);
}

int get_path_to_ssl_certificate(char* buffer) {
    return tls_file(buffer, settings.ssl_certificate_path, PATH_TLS_CERT);
}
int get_path_to_ssl_certificate_key(char* buffer) {
    return tls_file(buffer, settings.ssl_key_path, PATH_TLS_KEY);
}
int get_path_to_root_ca_file(char* buffer) {
    return tls_file(buffer, settings.ssl_ca_path, PATH_TLS_ROOT_CA);
}
int get_path_to_ssl_chain_file(char* buffer) {
    return tls_file(buffer, settings.ssl_chain_path, PATH_TLS_CHAIN);
}

// Draws random names "kestrix_temp_N" until none exists in the chosen folder; kinds other than
// PATH_DATABASES and PATH_BACKUPS use the restore folder. The file is only found free, not
// created.
char* file_gettemp(char* buffer, int kind) {
    char name[64];
    do {
        snprintf(name, sizeof(name), "kestrix_temp_%u", rand_get());
        if (kind == PATH_DATABASES) {
            get_path_to_database(buffer, name);
        } else {
            if (kind == PATH_BACKUPS)
                get_path_to_backup_folder(buffer);
            else
                get_path_to_restore_folder(buffer);
            build_path(buffer, buffer, name);
        }
    } while (file_exists(buffer));
    return buffer;
}

// Answers 1 when path is a directory afterwards, including one that existed before with its mode
// untouched; a null or empty path answers 0.
int create_folder(const char* path) {
    if (!path || !path[0]) return 0;
    if (mkdir(path, 0700) == 0) chmod(path, 0700);  // mode regardless of the umask
    return is_directory(path);
}

// Answers the descriptor, or 0 on failure. Only owner bits survive, e.g. 0644 and 0 both become
// 0600; an existing file is truncated, and fchmod sets its mode because open's mode applies only
// to newly created files.
int file_create(const char* path, int mode) {
    if (mode == 0) mode = 0600;
    mode &= 0700;  // no file of the server is readable by others
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return 0;
    fchmod(fd, static_cast<mode_t>(mode));
    return fd;
}

int file_open_readonly(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? 0 : fd;
}

// Descriptor 0 is the failure value of the open helpers, so it is never closed.
void file_close(int fd) {
    if (fd > 0) close(fd);
}

// Answers 1 whether or not unlink succeeded or the file existed.
int file_delete(const char* path) {
    if (path) unlink(path);
    return 1;
}

// stat follows symbolic links, unlike is_directory; a null path answers 0.
int file_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

int file_rename(const char* from, const char* to) {
    return rename(from, to) == 0;
}

// A missing file or null path gives 0, the same as an empty file.
int64_t file_size(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return st.st_size;
}

// lstat does not follow links, so a symbolic link to a folder answers 0.
int is_directory(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the whole file into a malloc'd buffer one byte longer than the file and ends it with a
// NUL, so text can be used as a string. Empty, missing or short-read files give nullptr with
// *out_size 0.
char* read_file(const char* path, size_t* out_size) {
    if (out_size) *out_size = 0;
    int fd = file_open_readonly(path);
    if (!fd) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char* buf = static_cast<char*>(malloc(size + 1));
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop continues until size bytes arrive; zero
    // or an error stops it and the short count rejects the buffer.
    while (buf && got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!buf || got != size) {
        free(buf);
        return nullptr;
    }
    buf[size] = 0;
    if (out_size) *out_size = size;
    return buf;
}

// Answers 1 only when every byte went out, retrying after EINTR; a newly created file gets mode
// 0600.
int write_file(const char* path, const void* data, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == len;
}

DIR* dir_init(const char* path) {
    return path ? opendir(path) : nullptr;
}

// Skips every name starting with '.', which covers "." and ".." and hidden files. A returned name
// lives in the stream and is valid until the next call; at the end the stream is closed and
// nullptr returned, so dir must not be used again.
const char* dir_read(DIR* dir) {
    if (!dir) return nullptr;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] && e->d_name[0] != '.') return e->d_name;
    }
    closedir(dir);
    return nullptr;
}
