// pager.cpp - holding back the first screenful and starting the pager.
#include "pager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace kestrix::cli {

// Takes the row count of the terminal on stdout. When stdout is no terminal, the ioctl fails and
// the result is 0.
int terminal_rows() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_row;
}

std::string pager_command() {
    // No pager is used unless both stdin and stdout are terminals and the height is known. A
    // non-empty PAGER overrides the default "less -S".
    if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO) || terminal_rows() <= 0) return "";
    const char* pager = std::getenv("PAGER");
    if (pager && *pager) return pager;
    return "less -S";
}

// Works in three states. When done_ is set, output goes straight to the screen. When a pager is
// open, output goes to its pipe. Otherwise output is held and its newlines are counted.
void PagedOutput::put(const char* s, size_t n) {
    if (done_) {
        screen_.write(s, static_cast<std::streamsize>(n));
        return;
    }
    if (pipe_) {
        // After the first short write, the pager counts as gone and the rest is dropped silently.
        if (!broken_ && std::fwrite(s, 1, n, pipe_) != n) broken_ = true;
        return;
    }
    held_.append(s, n);
    for (size_t i = 0; i < n; ++i)
        if (s[i] == '\n') ++lines_;
    // On a 24-row terminal, up to 22 held newlines stay held, and the 23rd starts the pager.
    if (lines_ < rows_ - 1) return;
    // More than a screenful: the pager takes it from here. A pager that quits
    // early must not end the client with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Earlier screen output is flushed before the pager takes over the terminal.
    screen_.flush();
    pipe_ = ::popen(command_.c_str(), "w");
    // When popen fails, the held text goes to the screen and everything after it follows directly.
    if (!pipe_) {
        screen_ << held_;
        held_.clear();
        done_ = true;
        return;
    }
    if (std::fwrite(held_.data(), 1, held_.size(), pipe_) != held_.size()) broken_ = true;
    held_.clear();
}

// Returns ch rather than eof, so the stream never enters a failed state.
PagedOutput::int_type PagedOutput::overflow(int_type ch) {
    if (ch != traits_type::eof()) {
        const char c = static_cast<char>(ch);
        put(&c, 1);
    }
    return ch;
}

// Always reports all n bytes as written, even when the pager has gone. That keeps the stream
// usable while the result is read to its end.
std::streamsize PagedOutput::xsputn(const char* s, std::streamsize n) {
    put(s, static_cast<size_t>(n));
    return n;
}

// Can be called more than once, since done_ makes later calls return at once. Any output written
// after finish goes to the screen directly. pclose waits until the pager exits.
void PagedOutput::finish() {
    if (done_) return;
    done_ = true;
    if (pipe_) {
        ::pclose(pipe_);
        pipe_ = nullptr;
        return;
    }
    screen_ << held_;
    held_.clear();
    screen_.flush();
}

}  // namespace kestrix::cli
