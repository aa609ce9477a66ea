// interrupt.h - Ctrl-C while a statement runs: the statement is cancelled on
// the server, the client stays.
//
// While a StatementInterrupt lives, SIGINT only writes a byte to a pipe. A
// helper thread wakes on it, marks the interrupt and sends the session's
// cancel key to the server on a fresh connection; the server interrupts the
// statement, whose request then ends with an error, and the client returns
// to its prompt. A result being printed stops printing at the next reply.
#pragma once

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "kestrix_client.h"

namespace kestrix::cli {

// Where and with which key a cancel request goes.
struct CancelTarget {
    std::string host;
    int port = 0;
    ConnectOptions options;
    CancelKey key;
};

// Every Ctrl-C seen while a SigintCatcher lives, counted from the start.
unsigned sigint_count();

// Waits up to `ms` for the count to move past `since`; true when it did.
bool sleep_unless_interrupted(unsigned since, int ms);

// While it lives, Ctrl-C is counted and written to the pipe a
// StatementInterrupt watches, instead of ending the client. Scopes nest: each
// gives back the disposition it found.
class SigintCatcher {
public:
    SigintCatcher();
    ~SigintCatcher();
    SigintCatcher(const SigintCatcher&) = delete;
    SigintCatcher& operator=(const SigintCatcher&) = delete;

private:
    struct sigaction old_action_ {};
    bool installed_ = false;  // without the pipe the disposition is left as found
};

class StatementInterrupt {
public:
    // `target` may be null: Ctrl-C then only stops the printing.
    explicit StatementInterrupt(const CancelTarget* target);
    ~StatementInterrupt();
    StatementInterrupt(const StatementInterrupt&) = delete;
    StatementInterrupt& operator=(const StatementInterrupt&) = delete;

    // Ctrl-C was pressed since construction.
    bool fired() const { return fired_; }

private:
    void run();

    const CancelTarget* target_;
    SigintCatcher catcher_;
    std::atomic<bool> fired_{false};
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace kestrix::cli
