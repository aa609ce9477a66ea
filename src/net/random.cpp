// random.cpp - secret bytes from the kernel, and the TT800 name generator
// (25 words of state, shift 7, twist constant 0x8EBFD028, tempering masks
// 0x2B5B2500 and 0xDB8B0000 with shifts 7, 15 and 16).
//
// getrandom blocks only until the kernel pool is first initialised, which
// has long happened once a server runs; a request of at most 256 bytes is
// never cut short except by a signal, which is retried. Without the system
// call (very old kernels) /dev/urandom serves instead. If neither answers the
// server cannot keep its logins safe and stops rather than hand out
// guessable bytes.
#include "net/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "server/log.h"

namespace {

constexpr int N = 25;
constexpr int M = 7;
constexpr uint32_t MAG[2] = {0x0u, 0x8EBFD028u};

std::mutex rand_mutex;
uint32_t state[N];  // REQUIRES: rand_mutex held
int pos = N;        // REQUIRES: rand_mutex held

// REQUIRES: rand_mutex held.
uint32_t next_word() {
    if (pos >= N) {
        int k = 0;
        for (; k < N - M; ++k) state[k] = state[k + M] ^ (state[k] >> 1) ^ MAG[state[k] & 1];
        for (; k < N; ++k) state[k] = state[k + (M - N)] ^ (state[k] >> 1) ^ MAG[state[k] & 1];
        pos = 0;
    }
    uint32_t y = state[pos++];
    y ^= (y << 7) & 0x2B5B2500u;
    y ^= (y << 15) & 0xDB8B0000u;
    y ^= (y >> 16);
    return y;
}

bool read_urandom(unsigned char* out, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return got == n;
}

}  // namespace

void rand_secure(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == ENOSYS && read_urandom(out + got, n - got)) return;
        log_lowlevel_system("Unable to read random bytes from the kernel");
        abort();
    }
}

void rand_init(uint32_t seed) {
    std::lock_guard<std::mutex> g(rand_mutex);
    state[0] = seed | 1u;
    for (int i = 1; i < N; ++i) state[i] = state[i - 1] * 69069u;
    pos = N;
}

void static_randinit() {
    uint32_t seed = 0;
    rand_secure(reinterpret_cast<unsigned char*>(&seed), sizeof(seed));
    rand_init(seed);
}

uint32_t rand_get() {
    std::lock_guard<std::mutex> g(rand_mutex);
    return next_word();
}

void rand_fill(unsigned char* out) {
    rand_secure(out, 20);
}

void rand_fill_16(unsigned char* out) {
    rand_secure(out, 16);
}
