// net_pool_integration_test.cpp - the worker pool grows by 20 when every
// worker is busy. With two start-up workers, one session holds its
// database's write ticket and three others send an INSERT that waits for it:
// each waiting INSERT keeps a worker, so the third can only be served by a
// grown pool, whatever order the sessions are taken in, and a request on a
// fifth session is then answered although the start-up workers are still
// busy. Every growth is announced by one debug
// line before its 20 threads start, so the thread count is compared with the
// number of those lines (logins under load may grow the pool too) instead of
// with a fixed figure, and every wait polls against a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/net_server.h"

using namespace kestrix;

namespace {

constexpr const char* kExpandLine = "Expand the threadpool and try again";
constexpr int kDeadlineMs = 30000;

Request execute(const std::string& sql) {
    Request r;
    r.command = cmd::kExecute;
    r.fields = {text_field(sql)};
    return r;
}

int thread_count(pid_t pid) {
    std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until the threads added since `base_threads` are exactly 20 per
// growth line written since `base_lines`, with at least one growth; answers
// the number of growths (0 on time-out).
int wait_for_whole_growths(pid_t pid, const std::string& debug_file, int base_threads,
                           int base_lines) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < until) {
        int growths = count_of(read_text_file(debug_file), kExpandLine) - base_lines;
        if (growths > 0 && thread_count(pid) - base_threads == 20 * growths) return growths;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

}  // namespace

TEST(NetPool, GrowsWhenAllWorkersAreBusy) {
    NetServer s({}, {"-t", "2", "-g", "FILE"});
    ASSERT_TRUE(s.started()) << s.process().err();
    const std::string debug_file = s.dir().file("kestrix_debug.txt");
    const pid_t pid = s.process().pid();
    // One session never keeps more than two workers busy, so after its login
    // every server thread has started and the pool still has its two workers.
    std::vector<Connection> held;
    held.push_back(s.login());
    const int base_threads = thread_count(pid);
    const int base_lines = count_of(read_text_file(debug_file), kExpandLine);
    ASSERT_EQ(base_lines, 0) << read_text_file(debug_file);
    Connection owner = s.login();
    for (int i = 0; i < 3; ++i) held.push_back(s.login());
    owner.execute("CREATE DATABASE pool");
    owner.execute("USE DATABASE pool");
    // Each waiting INSERT commits on its own once served, so the tickets are
    // passed on whatever order the server queued them in.
    for (auto& c : held) {
        c.execute("USE DATABASE pool");
        c.execute("ENABLE AUTOCOMMIT");
    }
    owner.execute("CREATE TABLE t (a)");
    owner.execute("COMMIT");
    owner.execute("INSERT INTO t VALUES (0)");  // keeps the write ticket until COMMIT

    // Each INSERT keeps a worker in the wait for the ticket (up to 12 s).
    for (size_t i = 0; i < held.size(); ++i)
        held[i].send(execute("INSERT INTO t VALUES (" + std::to_string(i + 1) + ")"));
    Connection extra = s.login();
    extra.ping();
    EXPECT_TRUE(wait_for_file_text(debug_file, kExpandLine, kDeadlineMs))
        << read_text_file(debug_file);
    EXPECT_GE(wait_for_whole_growths(pid, debug_file, base_threads, base_lines), 1)
        << "threads: " << thread_count(pid) - base_threads << "\n"
        << read_text_file(debug_file);

    owner.execute("COMMIT");
    for (auto& c : held) EXPECT_EQ(c.receive().header.code, 0);
    // More sessions than the start-up workers are served at once afterwards.
    std::vector<Connection> more;
    for (int i = 0; i < 25; ++i) more.push_back(s.login());
    for (auto& c : more) c.ping();
}
