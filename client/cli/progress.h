// progress.h - a spinner with the elapsed time while a long server command
// (BACKUP NOW, BACKUP SETTINGS, RESTORE) waits for its one reply.
//
// The server answers such a command only when it is done and reports no
// progress on the way, so the client shows that it is waiting and for how
// long: after a short delay (fast commands show nothing) one line on the
// terminal, redrawn ten times a second and erased when the reply arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace kestrix::cli {

// The label shown for `sql` when it is a long-running command, else "".
std::string long_command_label(const std::string& sql);

class Spinner {
public:
    // Draws on `out` until destroyed; nothing when `label` is empty.
    Spinner(std::ostream& out, std::string label,
            std::chrono::milliseconds delay = std::chrono::milliseconds(300));
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

private:
    void run();
    std::ostream& out_;
    std::string label_;
    std::chrono::milliseconds delay_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

}  // namespace kestrix::cli
