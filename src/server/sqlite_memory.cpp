// sqlite_memory.cpp - the counting allocator of the engine.
//
// Each call goes to the engine's default allocator; the wrapper adds the
// block's real size (xSize) to `used` on allocation and takes it off on free,
// so the figure is exact whatever rounding the allocator does. `peak` only
// rises, by compare-and-swap when `used` passes it. The limit is checked
// before a block is taken or grown; like the engine's own check it is not a
// reservation, so concurrent allocations may pass it together by at most one
// block each.
#include "server/sqlite_memory.h"

#include <sqlite3.h>

#include <atomic>

namespace {

// Every allocation of every thread writes `used`: it has a cache line of its
// own, so that the read-mostly fields (the allocator, the limit, the peak)
// are not fetched again from another core on each call.
sqlite3_mem_methods base{};
bool installed = false;
std::atomic<int64_t> limit{0};
alignas(64) std::atomic<int64_t> used{0};
alignas(64) std::atomic<int64_t> peak{0};

void count(int64_t delta) {
    const int64_t now = used.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

// True when `more` bytes would pass the limit.
bool over_limit(int64_t more) {
    const int64_t cap = limit.load(std::memory_order_relaxed);
    return cap > 0 && more > 0 && used.load(std::memory_order_relaxed) + more > cap;
}

void* counted_malloc(int n) {
    if (over_limit(n)) return nullptr;
    void* p = base.xMalloc(n);
    if (p) count(base.xSize(p));
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    count(-static_cast<int64_t>(base.xSize(p)));
    base.xFree(p);
}

void* counted_realloc(void* p, int n) {
    const int64_t before = base.xSize(p);
    if (over_limit(n - before)) return nullptr;
    void* q = base.xRealloc(p, n);
    if (q) count(base.xSize(q) - before);
    return q;
}

int counted_size(void* p) {
    return base.xSize(p);
}

int counted_roundup(int n) {
    return base.xRoundup(n);
}

int counted_init(void* data) {
    return base.xInit(data);
}

void counted_shutdown(void* data) {
    base.xShutdown(data);
}

}  // namespace

bool sqlite_memory_install() {
    if (installed) return true;
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK) return false;
    sqlite3_mem_methods counted = base;
    counted.xMalloc = counted_malloc;
    counted.xFree = counted_free;
    counted.xRealloc = counted_realloc;
    counted.xSize = counted_size;
    counted.xRoundup = counted_roundup;
    counted.xInit = counted_init;
    counted.xShutdown = counted_shutdown;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) != SQLITE_OK) return false;
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    installed = true;
    return true;
}

int64_t sqlite_memory_used() {
    return installed ? used.load(std::memory_order_relaxed) : sqlite3_memory_used();
}

int64_t sqlite_memory_peak() {
    return installed ? peak.load(std::memory_order_relaxed) : sqlite3_memory_highwater(0);
}

void sqlite_memory_set_limit(int64_t bytes) {
    limit.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
    sqlite3_hard_heap_limit64(bytes > 0 ? bytes : 0);
}
