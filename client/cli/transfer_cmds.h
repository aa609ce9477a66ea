// transfer_cmds.h - the \upload and \download commands of kestrix-cli: their
// arguments, and the progress bar they draw on a terminal.
//
//   \upload file LOCAL [NAME] [--replace]   a file into the upload area
//   \upload database LOCAL NAME             a database file as a new database
//   \download file NAME [LOCAL]             a file of the upload area
//   \download database NAME [LOCAL]         a consistent copy of a database
//
// The texts are built by pure functions so they can be checked without a
// server or a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace kestrix::cli {

struct TransferCommand {
    bool upload = false;
    bool database = false;
    bool replace = false;
    std::string local;  // path on this side
    std::string name;   // file or database name on the server
};

// Parses the argument of \upload (upload true) or \download; nullopt with
// `error` set when it does not fit the forms above.
std::optional<TransferCommand> parse_transfer_command(bool upload, const std::string& arg,
                                                      std::string* error);

// One line of the progress bar: bytes moved (and the percentage and a bar
// `width` characters wide when `total` is known) and the rate.
std::string progress_line(const std::string& label, uint64_t done, uint64_t total, double seconds,
                          size_t width = 30);

// Redraws progress_line on `out` at most ten times a second, starting only
// when the transfer lasts longer than `delay`; the line is erased at the end.
class ProgressBar {
public:
    ProgressBar(std::ostream& out, std::string label, bool enabled,
                std::chrono::milliseconds delay = std::chrono::milliseconds(300));
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void update(uint64_t done, uint64_t total);

private:
    std::ostream& out_;
    std::string label_;
    bool enabled_;
    std::chrono::milliseconds delay_;
    std::chrono::steady_clock::time_point start_, last_draw_;
    bool drawn_ = false;
};

}  // namespace kestrix::cli
