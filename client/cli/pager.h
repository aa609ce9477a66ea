// pager.h - long results through a pager, only on a terminal.
//
// A PagedOutput sits between a result and standard output. It holds back the
// first lines; when they fit the terminal they go to the screen as they are,
// and once they exceed its height the pager ($PAGER, else "less -S") starts,
// gets the held lines and then every later line as it arrives, so a streamed
// result stays streamed. Quitting the pager early drops the rest of the
// output (the result is still read to its end).
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

namespace kestrix::cli {

// The pager command when standard output is a terminal of known height;
// "" when no pager should run.
std::string pager_command();
// The terminal's height in lines (0 when unknown).
int terminal_rows();

class PagedOutput : public std::streambuf {
public:
    PagedOutput(std::ostream& screen, std::string command, int rows)
        : screen_(screen), command_(std::move(command)), rows_(rows) {}
    ~PagedOutput() override { finish(); }
    PagedOutput(const PagedOutput&) = delete;
    PagedOutput& operator=(const PagedOutput&) = delete;
    // Sends what is held to the screen, or waits for the pager to end.
    void finish();

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void put(const char* s, size_t n);

    std::ostream& screen_;
    std::string command_;
    int rows_;
    std::string held_;
    int lines_ = 0;
    FILE* pipe_ = nullptr;
    bool broken_ = false;  // the pager has gone
    bool done_ = false;
};

}  // namespace kestrix::cli
