// scheduler.cpp - the scheduler thread.
//
// One detached thread from start-up to shutdown. It wakes every cycle (3
// seconds) and counts its cycles from 0; on every tenth cycle, the first one
// included, it runs the ping time-out sweep, the statistics sample when due,
// and the check of the minute for schedules. It sleeps in short steps, so a
// cleared run flag ends it within a fraction of a second; on leaving it sets
// `scheduler_exited`, which the shutdown awaits.
//
// The session limits (login, idle transaction, parked cursor) are checked on
// every cycle: their limits are a few seconds to minutes, and a sweep only
// every 30 seconds would double a 30-second limit. The check walks the
// in-memory registry and costs microseconds per session.
//
// KESTRIX_TEST_CYCLE_MS shortens the cycle for tests of the sweeps. The
// statistics interval runs on the scheduler's clock, which a shortened cycle
// speeds up by the same factor: a period of UPDATE_PERIOD_STATS seconds
// always spans as many cycles as it does in service. The minute of the
// schedules comes from the backup clock (backup/clock.h), which tests can set
// and speed up.
#include "backup/scheduler.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "backup/clock.h"
#include "backup/schedules.h"
#include "net/sweep.h"
#include "server/settings.h"
#include "server/stats.h"

namespace {

constexpr int DEFAULT_CYCLE_MS = 3000;
constexpr int SWEEP_EVERY = 10;     // cycles
constexpr int SLEEP_STEP_MS = 100;  // the run flag is polled this often

int cycle_ms() {
    const char* hook = getenv("KESTRIX_TEST_CYCLE_MS");
    const long n = hook ? strtol(hook, nullptr, 10) : 0;
    return n >= 10 && n <= DEFAULT_CYCLE_MS ? static_cast<int>(n) : DEFAULT_CYCLE_MS;
}

void sleep_cycle(int ms) {
    for (int slept = 0; slept < ms && settings.running; slept += SLEEP_STEP_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(SLEEP_STEP_MS, ms - slept)));
}

// Seconds on the scheduler's clock since `start`: real seconds, scaled up
// when the test hook shortens the cycle.
double scheduler_seconds(std::chrono::steady_clock::time_point start, int period_ms) {
    const double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return real * DEFAULT_CYCLE_MS / period_ms;
}

}  // namespace

void* scheduler_thread(void*) {
    pthread_detach(pthread_self());
    schedules_run_startup();
    const int period_ms = cycle_ms();
    const auto clock_start = std::chrono::steady_clock::now();
    StatsInterval stats_interval;
    stats_interval_start(&stats_interval, 0);
    int last_minute = 0;
    for (unsigned cycle = 0; settings.running; ++cycle) {
        check_session_limits();
        if (cycle % SWEEP_EVERY == 0) {
            check_ping_timeouts();
            if (stats_interval_due(&stats_interval, scheduler_seconds(clock_start, period_ms),
                                   settings.update_period_stats))
                stats_update();
            const struct tm now = backup_clock_local();
            const int minute = now.tm_hour * 60 + now.tm_min;
            if (minute != last_minute) {
                if (!settings.running) break;
                schedules_run_due(now);  // each on a thread of its own
                last_minute = minute;
            }
        }
        sleep_cycle(period_ms);
    }
    settings.scheduler_exited = 1;
    return nullptr;
}
