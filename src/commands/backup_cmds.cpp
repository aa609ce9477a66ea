// backup_cmds.cpp - the backup commands: BACKUP NOW / ASYNC, SHOW BACKUPS,
// DROP BACKUP, RESTORE BACKUP, DOWNLOAD BACKUP DATABASE, BACKUP SETTINGS.
//
// Every database name is checked against the database-name rules and every
// timestamp against the timestamp form before it reaches a path, so each
// command acts on files of its own folder only. RESTORE BACKUP replaces the
// database file only while no session has the database open and while it
// holds the database's NotAvailableDB reservation; on any failure the live
// file stays in place.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/transfer.h"
#include "core/auth.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/online_copy.h"
#include "core/privileges.h"
#include "core/restore.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

enum BackupCode {
    BACKUP_NOW = 72,
    BACKUP_ASYNC = 73,
    DROP_BACKUP_ALL = 75,
    DROP_BACKUP_ONE = 76,
};
enum Availability { AVAIL_RELEASE = 2, AVAIL_TEST = 1, AVAIL_RESERVE = 3 };

int fail(client* c, int code, const char* format, const std::string& arg = std::string()) {
    client_seterror(c, code, format, arg.c_str());
    return CMD_FAILED;
}

std::string database_file(const std::string& name) {
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name.c_str());
    return path;
}

bool database_exists(const std::string& name) {
    return check_db_validname(name.c_str()) && file_exists(database_file(name).c_str());
}

std::string plain_backup_name(const char* name, const char* timestamp) {
    return std::string(name ? name : "") + "_" + (timestamp ? timestamp : "");
}

// Replaces the database file by a copy of `backup`; "" on success, else the
// error message. REQUIRES: the name reserved, no session on the database.
std::string swap_in_backup(const std::string& name, const std::string& backup) {
    char copy[KESTRIX_PATH_MAX], old[KESTRIX_PATH_MAX];
    file_gettemp(copy, PATH_DATABASES);
    if (!file_copy(backup.c_str(), copy)) {
        file_delete(copy);
        return "Unable to copy backup file into the databases folder";
    }
    const std::string live = database_file(name);
    file_gettemp(old, PATH_DATABASES);
    if (!file_rename(live.c_str(), old)) {
        file_delete(copy);
        return "Unable to rename source database";
    }
    // A write-ahead log left beside the file belongs to the old file.
    const std::string old_wal = std::string(old) + "-wal";
    if (file_exists((live + "-wal").c_str())) file_rename((live + "-wal").c_str(), old_wal.c_str());
    file_delete((live + "-shm").c_str());
    if (!file_rename(copy, live.c_str())) {
        file_rename(old, live.c_str());
        if (file_exists(old_wal.c_str())) file_rename(old_wal.c_str(), (live + "-wal").c_str());
        file_delete(copy);
        return "Unable to rename temporary database";
    }
    backup_delete_file(old);
    return "";
}

// Streams the backup file at `path` (a regular file of the backup folder) to
// the client through the download loop; the backup stays in place.
int start_backup_download(client* c, const std::string& path, const std::string& name) {
    get_user_group_id(c);
    if (!c->is_admin && kestrix_strcmpi(c->db_admin_databases.c_str(), name.c_str()) != 0 &&
        !privilege_row_exists(c, {PRIV_DOWNLOAD, PRIV_ADMIN}, name.c_str(), ""))
        return fail(c, 7022, "Insufficient privileges to execute the custom command.");
    const char* slash = strrchr(path.c_str(), '/');
    return transfer_start_download(c, path, slash ? slash + 1 : path, TRANSFER_BACKUP_DOWNLOAD);
}

// Whether `path` opens as a database with the key of database `name`.
bool opens_with_key(const std::string& path, const std::string& name) {
    const std::string key = getkey_for_database_text(name.c_str());
    sqlite3* db = nullptr;
    const int rc = kestrix_open_key(path.c_str(), &db, key.empty() ? nullptr : key.c_str());
    sqlite3_close_v2(db);
    return rc == SQLITE_OK;
}

}  // namespace

int DoBackupDatabase(client* c, char** args, int code) {
    const std::string name = database_stored_name(args[0]);
    if (!database_exists(name)) return fail(c, 7028, "No database named \"%s\" exists.", name);
    char folder[KESTRIX_PATH_MAX];
    get_path_to_manual_backup_folder(folder);
    if (!is_directory(folder))
        return fail(c, 7015, "An error occurred while trying to access backup path \"%s\".",
                    folder);
    if (code == BACKUP_ASYNC) {
        try {
            std::thread([name] { backup_manual(name); }).detach();
        } catch (const std::exception&) {
            return fail(c, 7003, "Not enought memory to allocate backup parameters.");
        }
        return CMD_DONE;
    }
    c->backup_running = 1;
    const std::string error = backup_manual(name);
    c->backup_running = 0;
    if (!error.empty()) return fail(c, 7015, "%s", error);
    return CMD_DONE;
}

int DoShowBackups(client* c, char** args, int) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch)
        return fail(c, 7003,
                    "An error occured while trying to obtain in-memory database reference.");
    if (kestrix_exec(scratch, "CREATE TABLE Backups (databasename TEXT, timestamp TEXT);") !=
        SQLITE_OK) {
        client_seterror(c, 7009, "%s", sqlite3_errmsg(scratch));
        return CMD_FAILED;
    }
    char folder[KESTRIX_PATH_MAX];
    get_path_to_backup_folder(folder);
    std::vector<BackupEntry> entries;
    if (!backup_scan(folder, &entries)) {
        kestrix_exec(scratch, "DROP TABLE Backups;");
        return fail(c, 7015, "Unable to open backup directory.");
    }
    Stmt ins(scratch, "INSERT INTO Backups (databasename, timestamp) VALUES (?1, ?2);");
    for (const BackupEntry& e : entries) {
        if (!check_db_validname(e.file.c_str()) || !check_db_validname(e.database.c_str()) ||
            !check_db_available(e.database.c_str(), AVAIL_TEST) ||
            kestrix_strcmpi(e.database.c_str(), args[0]) != 0)
            continue;
        ins.bind(1, e.database).bind(2, e.timestamp).run();
        ins.reset();
    }
    const int sent =
        kestrix_select_internal(c, scratch, "SELECT * FROM Backups ORDER BY timestamp DESC;");
    kestrix_exec(scratch, "DROP TABLE Backups;");
    return sent ? CMD_REPLIED : CMD_FAILED;
}

// Without a timestamp every backup of the database in the backup folder goes.
int DoDeleteBackup(client* c, char** args, int code) {
    if (code == DROP_BACKUP_ONE) {
        const std::string path = backup_find(args[0], args[1]);
        if (path.empty())
            return fail(c, 7015, "No backup named \"%s\" exists.",
                        plain_backup_name(args[0], args[1]));
        backup_delete_file(path);
        return CMD_DONE;
    }
    char folder[KESTRIX_PATH_MAX];
    get_path_to_backup_folder(folder);
    std::vector<BackupEntry> entries;
    if (!backup_scan(folder, &entries)) return fail(c, 7015, "Unable to open backup directory.");
    for (const BackupEntry& e : entries) {
        if (kestrix_strcmpi(e.database.c_str(), args[0]) != 0) continue;
        char path[KESTRIX_PATH_MAX];
        build_path(path, folder, e.file.c_str());
        backup_delete_file(path);
    }
    return CMD_DONE;
}

int DoRestoreBackup(client* c, char** args, int) {
    const std::string name = database_stored_name(args[0]);
    const int slot = check_db_validname(name.c_str()) ? dbref_get(name.c_str(), 1) : -1;
    if (slot < 0)
        return fail(c, 7015,
                    "Unable to obtain database reference for \"%s\" from shared database queue "
                    "(restore backup command).",
                    name);
    const std::string backup = backup_find(name.c_str(), args[1]);
    if (backup.empty())
        return fail(c, 7028, "No backup named \"%s\" exists.",
                    plain_backup_name(name.c_str(), args[1]));
    if (dbref_value(slot, DBREF_NCLIENTS, DBREF_READ) > 0)
        return fail(c, 7015,
                    "Unable to start the RESTORE process for the database \"%s\" because there "
                    "are clients actively connected to it!",
                    name);
    // A file that does not open with the database's key would replace the
    // database by something no session can read.
    if (!opens_with_key(backup, name))
        return fail(c, 7015, "Backup \"%s\" does not open with the key of the database.",
                    plain_backup_name(name.c_str(), args[1]));
    if (!check_db_available(name.c_str(), AVAIL_RESERVE))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable.", name);
    const std::string error = swap_in_backup(name, backup);
    if (error.empty() && restore_journal_open(slot)) {
        // The journal described the replaced file: it starts again from this one.
        std::string why;
        if (!kestrix_enable_restore(name.c_str(), slot, c->timeout, &why))
            log_system(("Unable to start restore again after RESTORE BACKUP: " + why).c_str());
    }
    dbref_free_entry(slot);
    check_db_available(name.c_str(), AVAIL_RELEASE);
    if (!error.empty()) return fail(c, 7015, "%s", error);
    return CMD_DONE;
}

int DoDownloadBackupDatabase(client* c, char** args, int) {
    const std::string name = database_stored_name(args[0]);
    const std::string path = backup_find(name.c_str(), args[1]);
    if (path.empty())
        return fail(c, 7015, "Backup database '%s' does not exist.",
                    plain_backup_name(name.c_str(), args[1]));
    return start_backup_download(c, path, name);
}

int DoBackupSettings(client* c, char**, int) {
    return backup_settings(c) ? CMD_DONE : CMD_FAILED;
}
