// clock.cpp - the clock of backups and schedules, with its test hook.
#include "backup/clock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct TestClock {
    bool active = false;
    time_t start = 0;
    long rate = 1;
    std::chrono::steady_clock::time_point began;
};

// Read once: the hook is part of the process environment.
const TestClock& test_clock() {
    static TestClock clock;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* text = getenv("KESTRIX_TEST_CLOCK");
        struct tm t {};
        if (!text || !strptime(text, "%Y-%m-%d %H:%M:%S", &t)) return;
        t.tm_isdst = -1;
        clock.start = mktime(&t);
        const char* rate = getenv("KESTRIX_TEST_CLOCK_RATE");
        clock.rate = rate ? strtol(rate, nullptr, 10) : 1;
        if (clock.rate < 0 || clock.rate > 86400) clock.rate = 1;
        clock.began = std::chrono::steady_clock::now();
        clock.active = true;
    });
    return clock;
}

}  // namespace

time_t backup_clock_now() {
    const TestClock& c = test_clock();
    if (!c.active) return time(nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - c.began;
    const double seconds = std::chrono::duration<double>(elapsed).count() * c.rate;
    return c.start + static_cast<time_t>(seconds);
}

struct tm backup_clock_local() {
    const time_t now = backup_clock_now();
    struct tm local {};
    localtime_r(&now, &local);
    return local;
}

std::string backup_timestamp() {
    struct tm local = backup_clock_local();
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d_%H%M%S", &local);
    return buf;
}
