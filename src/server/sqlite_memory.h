// sqlite_memory.h - the engine's heap: what it holds, its peak and its limit.
//
// Owns the allocator the engine uses in the server process: the engine's
// default allocator wrapped with counters kept in atomics, installed before
// the engine starts. The engine's own memory statistics
// (SQLITE_CONFIG_MEMSTATUS) are turned off, since they take one process-wide
// mutex around every allocation and every free of every thread; the counters
// here answer the same questions (bytes held now, the highest figure since
// start-up) and enforce the hard heap limit, which the engine enforces only
// while its statistics are on.
//
// Where the wrapper is not installed (a unit test using the library), the
// figures come from the engine's statistics and the limit from
// sqlite3_hard_heap_limit64, as before.
#pragma once

#include <cstdint>

// Installs the counting allocator; call before the engine is initialised.
// False when the engine refused the configuration (it was already running):
// everything then goes through the engine's statistics.
bool sqlite_memory_install();
// Bytes the engine holds now, and the highest figure since start-up.
int64_t sqlite_memory_used();
int64_t sqlite_memory_peak();
// Sets the hard heap limit in bytes (0: none). An allocation that would pass
// it fails, and the statement that asked for it ends with SQLITE_NOMEM.
void sqlite_memory_set_limit(int64_t bytes);
