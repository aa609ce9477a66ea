// stats.h - the statistics database, its sampling interval and the request
// timers.
//
// One server row per sample (connections, traffic, request counts, SQLite
// memory) and one row per database in use. Samples are taken by the
// scheduler every UPDATE_PERIOD_STATS seconds and on command (COLLECT
// STATS); the counters sampled are totals since start-up.
#pragma once

#include <sqlite3.h>
#include <sys/time.h>

#include <cstdint>

struct Timer {
    struct timeval start {};
    struct timeval end {};
};

// The scheduler's statistics interval, on the scheduler's clock (seconds).
// The scheduler looks at it every tenth cycle: a sample is due once
// `period` seconds have passed since the interval started (start-up, or the
// last sample), and taking it starts the next interval. So the first sample
// comes one period after start-up, and later ones at the first check after
// each further period. COLLECT STATS samples without touching the interval.
struct StatsInterval {
    double started = 0;
};
void stats_interval_start(StatsInterval* t, double now);
// True when a sample is due at `now`; the interval then restarts at `now`.
bool stats_interval_due(StatsInterval* t, double now, int32_t period);

void stats_open();
void stats_close();
void stats_update();
void tstart(Timer* t);
void tend(Timer* t);
double tval(const Timer* t);
