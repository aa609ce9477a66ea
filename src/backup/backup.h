// backup.h - backup files: online copies of databases and of the settings
// database, their names, look-ups, retention and renames.
//
// A backup is an SQLite file named "<database>_<YYYYmmdd_HHMMSS><suffix>":
// manual backups (BACKUP NOW / ASYNC) carry MANUAL_BACKUP_SUFFIX and go to the
// manual backup folder (MANUAL_BACKUP_PATH, else the backup folder);
// scheduled backups carry no suffix and go to their schedule's folder or the
// backup folder (BACKUP_PATH, else the data folder's "backups"). An
// encrypted database is backed up encrypted with its own key.
//
// Names that reach a path are checked first: a database name passes the
// database-name rules and a timestamp is exactly 15 characters of the form
// above, so no look-up leaves its folder.
#pragma once

#include <string>
#include <vector>

struct client;

// Online copy of the database file `source` into the new file `destination`,
// keyed with the key of database `name`. 1 on success; 0 with the failure in
// the system log (and in `error` when given).
int backup_database(const char* source, const char* destination, const char* name,
                    std::string* error = nullptr);
// Backup of the settings database into the backup folder. With a session a
// failure becomes its error (7009); without, it goes to the system log.
int backup_settings(client* c);
// Deletes the oldest backups of `name` in the backup folder beyond MAX_BACKUPS.
void check_max_backups(const char* name);

// The settings database's name in backup file names ("kestrix.settings").
std::string settings_backup_name();
// Whether `name` designates the settings database in a schedule.
bool is_settings_name(const char* name);

void get_path_to_backup(char* buffer, const char* name);
void get_path_to_backup_v2(char* buffer, const char* folder, const char* name);
void get_path_to_manual_backup(char* buffer, const char* name);
void get_path_to_manual_backup_folder(char* buffer);

// MANUAL_BACKUP_SUFFIX (at most 63 bytes; "" when unset).
std::string backup_suffix();
// True for a text of the form YYYYmmdd_HHMMSS.
bool backup_timestamp_valid(const char* text);

struct BackupEntry {
    std::string file;       // file name in the folder
    std::string database;   // the database part
    std::string timestamp;  // YYYYmmdd_HHMMSS
};
// The backup files of `folder`: names ending in the suffix, then names
// without one. false when the folder cannot be read.
bool backup_scan(const char* folder, std::vector<BackupEntry>* out);

// The path of the backup of `name` taken at `timestamp` in the backup folder
// (the suffixed name first, then the plain one); "" when neither exists.
std::string backup_find(const char* name, const char* timestamp);

// Creates `path` as an empty file that did not exist; false when it did.
bool backup_claim_file(const char* path);
// Deletes a backup file with the files the engine keeps beside it.
void backup_delete_file(const std::string& path);

// Runs a manual backup of database `name` (BACKUP NOW / ASYNC); "" on
// success, else the message (also written to the system log).
std::string backup_manual(const std::string& name);

// The backups of a renamed database follow it.
void backup_rename_files(const char* old_name, const char* new_name);
