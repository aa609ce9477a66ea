// Pieces of the schedule and backup modules that need no server: the shell
// quoting of SHELL schedules, the BACKUP_PATH= option, timestamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "backup/backup.h"
#include "backup/schedules.h"

namespace {

// What the shell makes of `command`: its standard output.
std::string shell_output(const std::string& command) {
    // Runs the command through the shell with popen and collects all of its standard output; if
    // popen fails the result is empty.
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

TEST(ScheduleShell, EveryPathReachesTheCommandAsOneLiteralWord) {
    const char* paths[] = {
        "/data/db/plain",      "/data/db/with space", "/data/db/x$(echo pwned)",
        "/data/db/`id`",       "/data/db/a\"b",       "/db/it's",
        "/db/semi;colon&amp|", "/db/new\nline",       "/db/back\\slash",
    };
    for (const char* path : paths) {
        // printf '%s' prints its argument byte for byte with no newline, so the output equals the
        // path only if the shell saw it as one unexpanded word.
        const std::string cmd = shell_command_for("printf '%s' $1", path);
        ASSERT_FALSE(cmd.empty()) << path;
        EXPECT_EQ(shell_output(cmd), path) << cmd;
    }
    // Only the first $1 is replaced; without one the command stays as it is.
    EXPECT_EQ(shell_command_for("echo $1 $1", "/p"), "echo '/p' $1");
    EXPECT_EQ(shell_command_for("true", "/p"), "true");
    // Quoting adds two characters: 5 + 4096 = 4101 characters exceed the limit, so the result is
    // empty.
    EXPECT_EQ(shell_command_for("echo $1", std::string(4094, 'a')), "");
    // 4090 + 6 for the quoted "/abc" gives exactly 4096 characters, which fit; one more x gives
    // 4097 and an empty result.
    EXPECT_EQ(shell_command_for(std::string(4090, 'x') + "$1", "/abc").size(), 4096u);
    EXPECT_EQ(shell_command_for(std::string(4091, 'x') + "$1", "/abc"), "");
}

TEST(ScheduleOptions, BackupPathRunsToTheEnd) {
    EXPECT_EQ(schedule_backup_folder(""), "");
    // The key is found case-insensitively anywhere in the options. The value runs to the end with
    // surrounding double quotes dropped, and a lone quote yields an empty folder.
    EXPECT_EQ(schedule_backup_folder("BACKUP_PATH=/srv/b"), "/srv/b");
    EXPECT_EQ(schedule_backup_folder("x=1 backup_path=\"/srv/with space\""), "/srv/with space");
    EXPECT_EQ(schedule_backup_folder("BACKUP_PATH=\""), "");
    // Type names match case-insensitively; an unknown name gives 0.
    EXPECT_EQ(schedule_type("backup"), SCHEDULE_BACKUP);
    EXPECT_EQ(schedule_type("Shell"), SCHEDULE_SHELL);
    EXPECT_EQ(schedule_type("sql"), SCHEDULE_SQL);
    EXPECT_EQ(schedule_type("XYZ"), 0);
}

TEST(BackupNames, TimestampsAreExactlyTheFileForm) {
    // Only eight digits, an underscore and six digits are valid, the form used in backup file
    // names.
    EXPECT_TRUE(backup_timestamp_valid("20240131_235900"));
    for (const char* bad : {"", "20240131235900", "20240131_23590", "20240131_2359000",
                            "2024013a_235900", "../../../etc/x", "20240131-235900"})
        EXPECT_FALSE(backup_timestamp_valid(bad)) << bad;
    // The .settings suffix is matched case-insensitively, whatever name precedes it.
    EXPECT_TRUE(is_settings_name("KESTRIX.settings"));
    EXPECT_TRUE(is_settings_name("thaldor.settings"));
    EXPECT_FALSE(is_settings_name("db1"));
}

}  // namespace
