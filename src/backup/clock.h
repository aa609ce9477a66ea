// clock.h - the wall clock of backups and schedules.
//
// Backup file names and the minute a schedule is due come from this clock.
// It is the system clock unless the test hook KESTRIX_TEST_CLOCK gives a
// local start time ("YYYY-mm-dd HH:MM:SS"): the clock then starts there when
// first read and advances KESTRIX_TEST_CLOCK_RATE seconds per real second
// (1 when unset, 0 freezes it), so tests can reach a given minute and day.
#pragma once

#include <ctime>
#include <string>

time_t backup_clock_now();
// Local time of the clock.
struct tm backup_clock_local();
// "%Y%m%d_%H%M%S" of the clock's local time (15 characters).
std::string backup_timestamp();
