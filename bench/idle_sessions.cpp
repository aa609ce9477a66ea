// idle_sessions.cpp - server memory per idle session: the resident set of
// the server with N logged-in idle sessions against one session, then with
// each of them also holding a database open (USE DATABASE).
//
// Usage: idle_sessions [N]   (default 2000; the descriptor limit is raised
// to its hard maximum, which has to exceed N)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix_client.h"
#include "support/server_process.h"

namespace {

constexpr const char* kPassword = "bench-pw";

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

kestrix::Connection session(int port) {
    kestrix::Connection c = kestrix::Connection::open("127.0.0.1", port);
    c.login({"admin", kPassword, kestrix::KeyType::kNone, std::nullopt});
    return c;
}

long settled_rss(pid_t pid) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return rss_kib(pid);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 2000;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (n < 1 || static_cast<rlim_t>(n) + 64 > lim.rlim_cur) {
        std::fprintf(stderr, "idle_sessions: N must be in [1, %ld]\n",
                     static_cast<long>(lim.rlim_cur) - 64);
        return 2;
    }
    TempDir dir;
    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", kPassword}});
    if (!server.start()) {
        std::fprintf(stderr, "idle_sessions: the server did not start\n");
        return 1;
    }
    {
        kestrix::Connection admin = session(server.port());
        admin.execute("CREATE DATABASE idle");
        admin.execute("USE DATABASE idle");
        admin.execute("CREATE TABLE t (a)");
        admin.execute("COMMIT");
    }
    std::vector<kestrix::Connection> sessions;
    sessions.push_back(session(server.port()));
    const long base = settled_rss(server.pid());
    for (long i = 1; i < n; ++i) sessions.push_back(session(server.port()));
    const long logged_in = settled_rss(server.pid());
    // Each open database costs the server descriptors (file, -wal, -shm): past
    // its limit USE DATABASE fails cleanly, and those sessions stay without one.
    long opened = 0;
    for (auto& c : sessions) {
        try {
            c.execute("USE DATABASE idle");
            ++opened;
        } catch (const kestrix::Error&) {
        }
    }
    const long with_db = settled_rss(server.pid());
    std::printf("server RSS: %ld KiB with 1 session, %ld KiB with %ld logged-in idle sessions\n",
                base, logged_in, n);
    std::printf("per idle logged-in session: %.1f KiB (goal <= 64 KiB)\n",
                static_cast<double>(logged_in - base) / static_cast<double>(n - 1));
    if (opened > 1)
        std::printf(
            "per idle session with a database open: %.1f KiB (%ld of %ld opened one; RSS "
            "%ld KiB)\n",
            static_cast<double>(with_db - logged_in) / static_cast<double>(opened) +
                static_cast<double>(logged_in - base) / static_cast<double>(n - 1),
            opened, n, with_db);
    sessions.clear();
    server.stop();
    return 0;
}
