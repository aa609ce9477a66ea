// backup.cpp - backup files: copies, names, look-ups, retention.
//
// Model: a backup exists only as its file; the folder is the catalogue. A
// writer claims its file name before copying (an exclusive create), so two
// copies started in the same second never share a file: the second one
// reports that the name exists. A copy that fails deletes its file, so
// every backup file in a folder is a complete copy.
//
// Listing and retention read the folder in two passes: names that end in the
// current suffix, then names without it; a name counts only when its
// timestamp part is a real timestamp, so no other file of a shared folder is
// ever listed, trimmed or renamed as a backup.
#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "backup/clock.h"
#include "core/dbhelpers.h"
#include "core/online_copy.h"
#include "net/client.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

constexpr size_t TIMESTAMP_LEN = 15;
constexpr size_t MAX_SUFFIX = 63;

void log_message(const std::string& text) {
    log_system(text.c_str());
}

// Splits a file name into database part and timestamp, stripping `suffix`.
bool split_backup_name(const std::string& file, const std::string& suffix, BackupEntry* e) {
    const size_t tail = TIMESTAMP_LEN + 1 + suffix.size();
    if (file.size() <= tail) return false;
    if (!suffix.empty() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const size_t cut = file.size() - tail;
    if (file[cut] != '_') return false;
    e->timestamp = file.substr(cut + 1, TIMESTAMP_LEN);
    if (!backup_timestamp_valid(e->timestamp.c_str())) return false;
    e->database = file.substr(0, cut);
    e->file = file;
    return true;
}

std::string join(const char* folder, const std::string& name) {
    char path[KESTRIX_PATH_MAX];
    build_path(path, folder, name.c_str());
    return path;
}

}  // namespace

// ---- names and paths

std::string settings_backup_name() {
    return std::string(settings.exe_name[0] ? settings.exe_name : "kestrix") + ".settings";
}

bool is_settings_name(const char* name) {
    if (!name) return false;
    for (const char* s : {"thaldor.settings", "brannox.settings", "kestrix.settings"})
        if (kestrix_strcmpi(name, s) == 0) return true;
    return kestrix_strcmpi(name, settings_backup_name().c_str()) == 0;
}

void get_path_to_backup(char* buffer, const char* name) {
    get_path_to_backup_folder(buffer);
    build_path(buffer, buffer, name);
}

void get_path_to_backup_v2(char* buffer, const char* folder, const char* name) {
    if (folder && folder[0])
        build_path(buffer, folder, name);
    else
        get_path_to_backup(buffer, name);
}

void get_path_to_manual_backup_folder(char* buffer) {
    const std::string manual = settings.manual_backup_path.get();
    if (manual.empty())
        get_path_to_backup_folder(buffer);
    else
        snprintf(buffer, KESTRIX_PATH_MAX, "%s", manual.c_str());
}

void get_path_to_manual_backup(char* buffer, const char* name) {
    get_path_to_manual_backup_folder(buffer);
    build_path(buffer, buffer, name);
}

std::string backup_suffix() {
    auto value = pref_value("MANUAL_BACKUP_SUFFIX");
    if (!value) return "";
    std::string s = value->substr(0, MAX_SUFFIX);
    // The suffix is part of a file name: no separator may reach a path.
    if (s.find('/') != std::string::npos || s.find('\0') != std::string::npos) return "";
    return s;
}

bool backup_timestamp_valid(const char* t) {
    if (!t || strlen(t) != TIMESTAMP_LEN) return false;
    for (size_t i = 0; i < TIMESTAMP_LEN; ++i) {
        if (i == 8 ? t[i] != '_' : !isdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

bool backup_scan(const char* folder, std::vector<BackupEntry>* out) {
    const std::string suffix = backup_suffix();
    std::vector<std::string> names;
    DIR* dir = dir_init(folder);
    if (!dir) return false;
    while (const char* entry = dir_read(dir)) names.emplace_back(entry);
    for (int pass = suffix.empty() ? 1 : 0; pass < 2; ++pass) {
        for (const std::string& name : names) {
            BackupEntry e;
            if (split_backup_name(name, pass == 0 ? suffix : std::string(), &e))
                out->push_back(std::move(e));
        }
    }
    return true;
}

std::string backup_find(const char* name, const char* timestamp) {
    if (!name || !check_db_validname(name) || !backup_timestamp_valid(timestamp)) return "";
    char folder[KESTRIX_PATH_MAX];
    get_path_to_backup_folder(folder);
    const std::string plain = std::string(name) + "_" + timestamp;
    for (const std::string& file : {plain + backup_suffix(), plain}) {
        const std::string path = join(folder, file);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return "";
}

bool backup_claim_file(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void backup_delete_file(const std::string& path) {
    for (const char* ext : {"", "-journal", "-wal", "-shm"}) file_delete((path + ext).c_str());
}

// ---- copies

int backup_database(const char* source, const char* destination, const char* name,
                    std::string* error) {
    const std::string key = getkey_for_database_text(name);
    CopyOptions options;
    options.key = key.c_str();
    std::string message;
    if (online_copy(source, destination, options, &message)) return 1;
    log_message(message);
    if (error) *error = message;
    return 0;
}

std::string backup_manual(const std::string& name) {
    const std::string file = name + "_" + backup_timestamp() + backup_suffix();
    char destination[KESTRIX_PATH_MAX], source[KESTRIX_PATH_MAX];
    get_path_to_manual_backup(destination, file.c_str());
    get_path_to_database(source, name.c_str());
    std::string message;
    if (!backup_claim_file(destination)) {
        message = "Backup for database '" + name + "' alread exists with the same timestamp.";
    } else if (!backup_database(source, destination, name.c_str())) {
        backup_delete_file(destination);
        message = "An error occured inside backup_database while executing backup for database '" +
                  name + "'.";
    }
    log_message(message.empty() ? "Backup of database '" + name + "' written to " + file : message);
    return message;
}

int backup_settings(client* c) {
    const std::string file = settings_backup_name() + "_" + backup_timestamp();
    char destination[KESTRIX_PATH_MAX];
    get_path_to_backup(destination, file.c_str());
    std::string error;
    bool ok = backup_claim_file(destination);
    if (!ok) {
        error = "Unable to open destination database.";
    } else {
        CopyOptions options;
        options.key = SETTINGS_DB_KEY;
        options.pages_per_step = 5;
        ok = online_copy_from(settings.settings_db, destination, options, &error);
        if (!ok) {
            backup_delete_file(destination);
            error = "Unable to complete the backup of the settings database: " + error;
        }
    }
    if (!ok) {
        if (c)
            client_seterror(c, 7009, "%s", error.c_str());
        else
            log_message(error);
        return 0;
    }
    if (!c) log_system("Scheduled backup for settings database succesfully executed.");
    if (settings.max_backups > 0) check_max_backups(settings_backup_name().c_str());
    return 1;
}

void check_max_backups(const char* name) {
    if (!name || !name[0]) return;
    const int keep = settings.max_backups;
    if (keep <= 0) return;
    char folder[KESTRIX_PATH_MAX];
    get_path_to_backup_folder(folder);
    std::vector<BackupEntry> all;
    if (!backup_scan(folder, &all)) {
        char msg[256];
        snprintf(msg, sizeof(msg), "check_max_backups unable to initialize backups path (%d - %s).",
                 errno, strerror(errno));
        log_system(msg);
        return;
    }
    std::vector<BackupEntry> mine;
    for (auto& e : all)
        if (e.database == name) mine.push_back(std::move(e));
    if (mine.size() <= static_cast<size_t>(keep)) return;
    std::sort(mine.begin(), mine.end(), [](const BackupEntry& a, const BackupEntry& b) {
        return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.file < b.file;
    });
    for (size_t i = 0; i + keep < mine.size(); ++i) {
        log_message("check_max_backups deleting backup " + mine[i].file);
        backup_delete_file(join(folder, mine[i].file));
    }
}

void backup_rename_files(const char* old_name, const char* new_name) {
    char folder[KESTRIX_PATH_MAX];
    get_path_to_backup_folder(folder);
    const size_t n = strlen(old_name);
    std::vector<std::string> names;
    DIR* dir = dir_init(folder);
    while (const char* entry = dir_read(dir)) names.emplace_back(entry);
    for (const std::string& entry : names) {
        // "<old>_<timestamp>[suffix]": the old name, then a real timestamp.
        if (entry.size() < n + 1 + TIMESTAMP_LEN || entry[n] != '_' ||
            kestrix_strncmpi(entry.c_str(), old_name, n) != 0 ||
            !backup_timestamp_valid(entry.substr(n + 1, TIMESTAMP_LEN).c_str()))
            continue;
        const std::string renamed = std::string(new_name) + entry.substr(n);
        file_rename(join(folder, entry).c_str(), join(folder, renamed).c_str());
    }
}
