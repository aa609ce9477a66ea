// schedules.cpp - finding due schedules and running them.
//
// Every value reaches SQL bound. A run gets its own copy of the options, so
// a change of the row while it runs does not reach it; the bookkeeping
// columns (last week, day, minute) are written when a run starts. A schedule
// of an unknown type ends the processing of the rows that follow it in the
// same check, which the log then says.
//
// Names attached to a schedule are not checked when attached by older
// servers, so a run checks them before they reach a path: a BACKUP run skips
// a name that is not a valid database name, and a SHELL run passes the path
// to the shell in single quotes (a quote inside is closed, escaped and
// reopened), so no byte of a database name or folder is read as shell syntax.
#include "backup/schedules.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "backup/clock.h"
#include "core/dbhelpers.h"
#include "core/sqlite_raii.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

constexpr size_t SHELL_MAX = 4096;

struct Job {
    int64_t id = 0;
    int type = 0;
    std::string options;
};

void log_text(const std::string& text) {
    log_system(text.c_str());
}

std::vector<std::string> attached_databases(int64_t id) {
    std::vector<std::string> names;
    Stmt st(settings.settings_db, "SELECT databasename FROM SchedDatabase WHERE schedid=?1;");
    st.bind(1, id);
    while (st.step() == SQLITE_ROW) names.push_back(st.is_null(0) ? std::string() : st.text_at(0));
    return names;
}

void backup_one(const std::string& name, const std::string& options) {
    log_text("Scheduled backup started for database " + name);
    if (is_settings_name(name.c_str())) {
        backup_settings(nullptr);
        return;
    }
    if (kestrix_strcmpi(name.c_str(), "plugins_databases") == 0) return;
    char source[KESTRIX_PATH_MAX];
    if (check_db_validname(name.c_str())) get_path_to_database(source, name.c_str());
    if (!check_db_validname(name.c_str()) || !file_exists(source)) {
        log_text("Database " + name + " doesn't exist");
        return;
    }
    const std::string file = name + "_" + backup_timestamp();
    char destination[KESTRIX_PATH_MAX];
    get_path_to_backup_v2(destination, schedule_backup_folder(options).c_str(), file.c_str());
    if (!backup_claim_file(destination)) {
        log_text("Backup file " + file + " already exists");
        return;
    }
    if (!backup_database(source, destination, name.c_str())) {
        backup_delete_file(destination);
        log_text("An error occured while executing scheduled backup for database " + name);
        return;
    }
    if (settings.max_backups > 0) check_max_backups(name.c_str());
    log_text("Scheduled backup finished for database " + name);
}

void run_shell(const std::string& command) {
    log_text("Scheduled SHELL " + command + " started");
    const int status = system(command.c_str());
    if (status == 127 || (WIFEXITED(status) && WEXITSTATUS(status) == 127))
        log_system("Shell script failed.");
    log_system("Scheduled SHELL finished");
}

void shell_one(const std::string& name, const std::string& command) {
    if (command.find("$1") == std::string::npos) {
        run_shell(command);
        return;
    }
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name.c_str());
    const std::string text = shell_command_for(command, path);
    if (!text.empty()) run_shell(text);
}

void execute_schedule(const Job& job) {
    for (const std::string& name : attached_databases(job.id)) {
        if (name.empty() && job.type != SCHEDULE_SHELL) return;
        if (job.type == SCHEDULE_BACKUP) backup_one(name, job.options);
        if (job.type == SCHEDULE_SQL)
            log_text("Scheduled SQL command for database " + name + " disabled in this version");
        if (job.type == SCHEDULE_SHELL) shell_one(name, job.options);
    }
}

void start_job(Job job) {
    if (!settings.running) {
        execute_schedule(job);
        return;
    }
    try {
        std::thread([job = std::move(job)] { execute_schedule(job); }).detach();
    } catch (const std::exception&) {
        log_system("Unable to start a thread for a schedule.");
    }
}

// Runs the enabled schedules that `where` (with its values bound by `bind`)
// selects, and stores the week, day and minute of the run.
template <typename Bind>
void check_schedule(const char* where, Bind bind, int week, int day, int minute) {
    const std::string sql =
        std::string(
            "SELECT schedid, schedweeks, schedtype, schedoptions FROM Schedules WHERE "
            "schedenabled=1 AND ") +
        where + " ORDER BY schedid;";
    std::vector<Job> jobs;
    {
        Stmt st(settings.settings_db, sql.c_str());
        bind(st);
        while (st.step() == SQLITE_ROW) {
            if (st.int64_at(1) == 0) continue;
            const std::string type = st.text_at(2);
            Job job{st.int64_at(0), schedule_type(type.c_str()), st.text_at(3)};
            if (job.type == 0) {
                log_text("Unknown schedule type " + type + ": the schedules after it wait.");
                break;
            }
            jobs.push_back(std::move(job));
        }
    }
    for (Job& job : jobs) {
        const int64_t id = job.id;
        start_job(std::move(job));
        Stmt(settings.settings_db,
             "UPDATE Schedules SET schedlastweek=?1, schedlastday=?2, schedlasttime=?3 WHERE "
             "schedid=?4;")
            .bind(1, week)
            .bind(2, day)
            .bind(3, minute)
            .bind(4, id)
            .run();
    }
}

}  // namespace

int schedule_type(const char* word) {
    if (!word) return 0;
    if (kestrix_strcmpi(word, "BACKUP") == 0) return SCHEDULE_BACKUP;
    if (kestrix_strcmpi(word, "SQL") == 0) return SCHEDULE_SQL;
    if (kestrix_strcmpi(word, "SHELL") == 0) return SCHEDULE_SHELL;
    return 0;
}

void schedules_run_startup() {
    check_schedule(
        "scheddays='STARTUP'", [](Stmt&) {}, -1, -1, -1);
}

void schedules_run_due(const struct tm& now) {
    char week_text[8];
    strftime(week_text, sizeof(week_text), "%U", &now);
    const int week = atoi(week_text);
    const int minute = now.tm_hour * 60 + now.tm_min;
    const std::string day_pattern = "%" + std::to_string(now.tm_wday) + "%";
    check_schedule(
        "schedtime=?1 AND scheddays LIKE ?2",
        [&](Stmt& st) { st.bind(1, minute).bind(2, day_pattern); }, week, now.tm_wday, minute);
}

std::string shell_command_for(const std::string& command, const std::string& path) {
    std::string quoted = "'";
    for (char ch : path) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    if (quoted.size() >= SHELL_MAX - 1) return "";
    std::string text = command;
    const size_t at = text.find("$1");
    if (at != std::string::npos) text.replace(at, 2, quoted);
    if (text.size() > SHELL_MAX) return "";
    return text;
}

std::string schedule_backup_folder(const std::string& options) {
    size_t at = std::string::npos;
    for (size_t i = 0; i + 12 <= options.size(); ++i)
        if (kestrix_strncmpi(options.c_str() + i, "BACKUP_PATH=", 12) == 0) at = i;
    if (at == std::string::npos) return "";
    std::string folder = options.substr(at + 12);
    if (!folder.empty() && folder[0] == '"') {
        folder = folder.substr(1);
        if (!folder.empty()) folder.pop_back();
    }
    return folder;
}
