// schedules.h - running the schedules of the settings database.
//
// A schedule is a row of Schedules (days, hour, minute, weeks, type,
// options, enabled) attached through SchedDatabase to databases. The
// scheduler thread asks once per minute for the enabled schedules due in it
// and starts each on a thread of its own: BACKUP copies every attached
// database (or the settings database), SHELL runs its command once per
// attached database with "$1" standing for the database's path, SQL is
// logged as disabled. Every outcome goes to the system log only.
#pragma once

#include <ctime>
#include <string>

enum ScheduleType { SCHEDULE_BACKUP = 1, SCHEDULE_SQL = 2, SCHEDULE_SHELL = 3 };

// The type of a schedule type word (any case), 0 when unknown.
int schedule_type(const char* word);

// Runs the STARTUP schedules (days exactly "STARTUP").
void schedules_run_startup();
// Runs the schedules due at the local time `now`: same minute of the day,
// the week day among the days, weeks not 0.
void schedules_run_due(const struct tm& now);

// The command a SHELL schedule runs for the database at `path`: the first
// "$1" of `command` replaced by the path quoted for the shell (safe for any
// byte); "" when the result would exceed 4,096 bytes.
std::string shell_command_for(const std::string& command, const std::string& path);
// The folder of a BACKUP_PATH= option ("" when none): it runs to the end of
// the options; with the quoted form the closing quote is dropped.
std::string schedule_backup_folder(const std::string& options);
