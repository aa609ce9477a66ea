// scheduler.h - the scheduler thread: a cycle every 3 seconds. Each cycle
// checks the session limits that need a finer grain than the cycle of ten
// (login and idle-transaction time-outs, parked cursors); every tenth cycle
// closes sessions idle beyond their ping time-out, samples statistics when
// UPDATE_PERIOD_STATS has passed, and starts the schedules due this minute.
#pragma once

void* scheduler_thread(void* arg);
