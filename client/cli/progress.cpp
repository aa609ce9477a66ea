// progress.cpp - the waiting spinner of long server commands.
#include "progress.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <vector>

namespace kestrix::cli {

namespace {

// Takes up to n whitespace-separated words, upper-cased, with trailing semicolons removed: "backup
// now;" gives {"BACKUP", "NOW"}.
std::vector<std::string> words_of(const std::string& sql, size_t n) {
    std::istringstream in(sql);
    std::vector<std::string> words;
    std::string w;
    while (words.size() < n && in >> w) {
        for (char& ch : w) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        while (!w.empty() && w.back() == ';') w.pop_back();
        words.push_back(w);
    }
    return words;
}

}  // namespace

std::string long_command_label(const std::string& sql) {
    const auto w = words_of(sql, 2);
    // A single word such as "RESTORE" gets no label, so no spinner is shown.
    if (w.size() < 2) return "";
    if (w[0] == "BACKUP" && (w[1] == "NOW" || w[1] == "SETTINGS")) return "BACKUP " + w[1];
    if (w[0] == "RESTORE" && (w[1] == "DATABASE" || w[1] == "BACKUP")) return "RESTORE " + w[1];
    return "";
}

Spinner::Spinner(std::ostream& out, std::string label, std::chrono::milliseconds delay)
    : out_(out), label_(std::move(label)), delay_(delay), start_(std::chrono::steady_clock::now()) {
    // start_ is set before the thread starts, so the elapsed time counts the initial delay. An
    // empty label starts no thread at all.
    if (!label_.empty()) thread_ = std::thread([this] { run(); });
}

Spinner::~Spinner() {
    // Without a thread there is nothing to stop, and nothing was ever drawn.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // done_ is set under the mutex, so run() cannot miss it between checking it and waiting.
        done_ = true;
    }
    cond_.notify_one();
    thread_.join();
    // drawn_ is read only after join, so the thread no longer touches it. "\r\x1b[K" returns to
    // the start of the line and erases the spinner there.
    if (drawn_) out_ << "\r\x1b[K" << std::flush;
}

void Spinner::run() {
    static const char* const frames[] = {"|", "/", "-", "\\"};
    std::unique_lock<std::mutex> lock(mutex_);
    // If the reply arrives within the delay, the function returns without drawing anything.
    if (cond_.wait_for(lock, delay_, [this] { return done_; })) return;
    for (unsigned i = 0; !done_; ++i) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // snprintf cuts an overlong label to fit the 160-byte buffer.
        char line[160];
        snprintf(line, sizeof(line), "\r%s %s running, %.1f s elapsed", frames[i % 4],
                 label_.c_str(), s);
        // Written while holding the lock, so the destructor's done_ and its erase cannot come in
        // the middle of a frame.
        out_ << line << std::flush;
        drawn_ = true;
        cond_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
    }
}

}  // namespace kestrix::cli
