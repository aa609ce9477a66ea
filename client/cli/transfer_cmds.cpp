// transfer_cmds.cpp - argument parsing and the progress bar of \upload and
// \download.
#include "transfer_cmds.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace kestrix::cli {

namespace {

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Only '/' separates directories here: "dir/a.db" gives "a.db", and a path ending in '/' gives an
// empty name.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Decimal megabytes: 1,500,000 bytes shows as "1.5 MB".
std::string megabytes(uint64_t bytes) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

std::optional<TransferCommand> parse_transfer_command(bool upload, const std::string& arg,
                                                      std::string* error) {
    std::vector<std::string> w = words_of(arg);
    TransferCommand t;
    t.upload = upload;
    // --replace is recognized only as the last word and only for uploads; on \download it stays an
    // ordinary word.
    if (upload && !w.empty() && w.back() == "--replace") {
        t.replace = true;
        w.pop_back();
    }
    const char* usage = upload ? "\\upload file LOCAL [NAME] [--replace] | "
                                 "\\upload database LOCAL NAME"
                               : "\\download file NAME [LOCAL] | \\download database NAME [LOCAL]";
    const bool kind_ok = !w.empty() && (w[0] == "file" || w[0] == "database");
    t.database = kind_ok && w[0] == "database";
    // An uploaded database has no default name, so it needs three words (kind, LOCAL, NAME); every
    // other form needs two and allows three.
    const size_t min = upload && t.database ? 3 : 2;
    // A database upload with --replace is refused here, matching the usage text, which offers no
    // such form.
    if (!kind_ok || w.size() < min || w.size() > 3 || (t.replace && t.database)) {
        *error = std::string("usage: ") + usage;
        return std::nullopt;
    }
    if (upload) {
        t.local = w[1];
        // Without NAME the upload takes the local file's base name, so "file /tmp/x.csv" uploads
        // as "x.csv".
        t.name = w.size() == 3 ? w[2] : base_name(w[1]);
    } else {
        t.name = w[1];
        // Without LOCAL, a download is written to a local path equal to the server name.
        t.local = w.size() == 3 ? w[2] : w[1];
    }
    return t;
}

std::string progress_line(const std::string& label, uint64_t done, uint64_t total, double seconds,
                          size_t width) {
    std::string line = label + " ";
    if (total > 0) {
        // done is clamped to total so the bar and the percentage stop at 100%, while the MB
        // figures still show the real done.
        const uint64_t shown = done > total ? total : done;
        // For example, width 30 and 250 of 1000 bytes gives 7.5, truncated to 7 '#', then 23 '.',
        // and 25%.
        const size_t filled = static_cast<size_t>(static_cast<double>(width) * shown / total);
        char pct[8];
        snprintf(pct, sizeof(pct), "%3d%%", static_cast<int>(100.0 * shown / total));
        line += std::string(pct) + " [" + std::string(filled, '#') +
                std::string(width - filled, '.') + "] " + megabytes(done) + " of " +
                megabytes(total);
    } else {
        // A total of 0 means the size is unknown, so only the bytes moved so far are shown, with
        // no bar.
        line += megabytes(done);
    }
    char rate[32];
    snprintf(rate, sizeof(rate), "  %.1f MB/s",
             seconds > 0 ? static_cast<double>(done) / 1e6 / seconds : 0.0);
    return line + rate;
}

ProgressBar::ProgressBar(std::ostream& out, std::string label, bool enabled,
                         std::chrono::milliseconds delay)
    : out_(out),
      label_(std::move(label)),
      enabled_(enabled),
      delay_(delay),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

ProgressBar::~ProgressBar() {
    // The line is erased only if one was drawn, so a short transfer leaves the terminal untouched;
    // "\r" returns to column 0 and ESC[K clears to the end of the line.
    if (drawn_) out_ << "\r\x1b[K" << std::flush;
}

void ProgressBar::update(uint64_t done, uint64_t total) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Nothing is drawn until delay_ has passed since construction; after the first draw, redraws
    // are spaced at least 100 ms apart.
    if (now - start_ < delay_ || (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)))
        return;
    last_draw_ = now;
    const double s = std::chrono::duration<double>(now - start_).count();
    out_ << "\r\x1b[K" << progress_line(label_, done, total, s) << std::flush;
    drawn_ = true;
}

}  // namespace kestrix::cli
