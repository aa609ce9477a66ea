// The waiting spinner of kestrix-cli for long server commands.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "progress.h"

namespace {

using kestrix::cli::long_command_label;
using kestrix::cli::Spinner;

// Keyword case and leading spaces do not matter and a trailing semicolon is dropped; statements
// outside the listed commands, BACKUP ASYNC and the empty string included, get an empty label.
TEST(CliProgress, LongCommandsAreRecognised) {
    struct Case {
        const char* sql;
        const char* label;
    } cases[] = {
        {"BACKUP NOW db1", "BACKUP NOW"},
        {"  backup now db1;", "BACKUP NOW"},
        {"BACKUP SETTINGS;", "BACKUP SETTINGS"},
        {"restore database x to id 3", "RESTORE DATABASE"},
        {"RESTORE BACKUP FOR DATABASE x WITH TIMESTAMP y", "RESTORE BACKUP"},
        {"BACKUP ASYNC db1", ""},
        {"SELECT 1", ""},
        {"SHOW BACKUPS FOR DATABASE x", ""},
        {"", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(long_command_label(k.sql), k.label) << k.sql;
}

TEST(CliProgress, SpinnerShowsElapsedTimeAndErasesItself) {
    std::ostringstream out;
    {
        // A 10 ms delay, so the spinner draws within the 300 ms sleep; elapsed time under a second
        // shows as 0.
        Spinner s(out, "BACKUP NOW", std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::string text = out.str();
    EXPECT_NE(text.find("BACKUP NOW running, 0."), std::string::npos) << text;
    EXPECT_NE(text.find(" s elapsed"), std::string::npos) << text;
    // The destructor leaves a carriage return and the erase-to-end-of-line sequence as the last
    // four bytes.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K");

    std::ostringstream quick;
    { Spinner s(quick, "BACKUP NOW"); }  // answered before the delay: nothing drawn
    EXPECT_TRUE(quick.str().empty());
    std::ostringstream none;
    { Spinner s(none, "", std::chrono::milliseconds(0)); }
    EXPECT_TRUE(none.str().empty());
}

}  // namespace
