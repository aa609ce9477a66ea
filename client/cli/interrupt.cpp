// interrupt.cpp - the SIGINT pipe and the thread that sends the cancel.
#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kestrix::cli {

namespace {

// Written by the signal handler, read by the helper thread. Made once and
// kept for the life of the process.
int g_signal_pipe[2] = {-1, -1};
std::atomic<unsigned> g_sigint_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

void on_sigint(int) {
    const int saved = errno;
    g_sigint_count.fetch_add(1, std::memory_order_relaxed);
    const char byte = 1;
    if (::write(g_signal_pipe[1], &byte, 1) < 0) {
        // The pipe is full: a Ctrl-C is already waiting to be seen.
    }
    errno = saved;
}

void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

unsigned sigint_count() {
    return g_sigint_count.load(std::memory_order_relaxed);
}

bool sleep_unless_interrupted(unsigned since, int ms) {
    for (int waited = 0; waited < ms && sigint_count() == since; waited += 20) ::usleep(20 * 1000);
    return sigint_count() != since;
}

SigintCatcher::SigintCatcher() {
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sa.sa_flags = SA_RESTART;  // a blocked read of the reply goes on
    sigemptyset(&sa.sa_mask);
    installed_ = sigaction(SIGINT, &sa, &old_action_) == 0;
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

SigintCatcher::~SigintCatcher() {
    if (installed_) sigaction(SIGINT, &old_action_, nullptr);
}

StatementInterrupt::StatementInterrupt(const CancelTarget* target) : target_(target) {
    if (g_signal_pipe[0] < 0) return;
    if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    drain(g_signal_pipe[0]);
    thread_ = std::thread([this] { run(); });
}

StatementInterrupt::~StatementInterrupt() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    if (::write(stop_pipe_[1], &byte, 1) < 0) {
        // Cannot happen on an empty pipe; the join below would then wait for a Ctrl-C.
    }
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void StatementInterrupt::run() {
    // This thread never takes the signal: the handler runs on the main thread.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        drain(g_signal_pipe[0]);
        fired_ = true;
        if (!target_) continue;
        try {
            ConnectOptions o = target_->options;
            o.io_timeout_ms = 5000;
            Connection::cancel(target_->host, target_->port, target_->key, o);
        } catch (const Error&) {
            // The server may be gone; the running request then fails on its own.
        }
    }
}

}  // namespace kestrix::cli
