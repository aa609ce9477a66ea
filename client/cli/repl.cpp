// repl.cpp - the readline loop: prompts, continuation lines and history of
// whole statements.
#include "repl.h"

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "splitter.h"

namespace kestrix::cli {

namespace {

constexpr const char* kContinuation = "    -> ";
constexpr int kHistoryLines = 1000;

// Loads the history file on construction and writes it back on destruction.
class HistoryFile {
public:
    HistoryFile() {
        using_history();
        stifle_history(kHistoryLines);
        if (const char* home = std::getenv("HOME"); home && *home) {
            path_ = std::string(home) + "/.kestrix_history";
            read_history(path_.c_str());
        }
    }
    ~HistoryFile() {
        if (!path_.empty()) write_history(path_.c_str());
        clear_history();
    }
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

private:
    std::string path_;
};

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

// The signal mask while the prompt waits for a key: SIGINT is blocked
// everywhere else, so it can only arrive inside ppoll.
sigset_t g_wait_mask;

// Reads a key for readline. A Ctrl-C shows "^C" and ends the line; the caller
// then drops what was typed.
int read_key(FILE* in) {
    pollfd p{fileno(in), POLLIN, 0};
    for (;;) {
        if (g_interrupted) {
            std::fputs("^C", rl_outstream);
            std::fflush(rl_outstream);
            return '\n';
        }
        if (ppoll(&p, 1, nullptr, &g_wait_mask) < 0) {
            if (errno == EINTR) continue;
            return EOF;
        }
        unsigned char c;
        ssize_t n = ::read(p.fd, &c, 1);
        if (n == 1) return c;
        if (n == 0 || errno != EINTR) return EOF;
    }
}

// While the prompt waits, Ctrl-C drops the typed input instead of ending the
// client; while a statement runs it still ends the client (and the server
// rolls back its open transaction).
class InterruptibleInput {
public:
    InterruptibleInput() {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_action_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigprocmask(SIG_BLOCK, &block, &old_mask_);
        g_wait_mask = old_mask_;
        sigdelset(&g_wait_mask, SIGINT);
    }
    ~InterruptibleInput() {
        // Unblock first: a Ctrl-C still pending only sets the flag.
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        sigaction(SIGINT, &old_action_, nullptr);
    }
    InterruptibleInput(const InterruptibleInput&) = delete;
    InterruptibleInput& operator=(const InterruptibleInput&) = delete;

private:
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
};

// One line from readline; nullptr at the end of input.
std::unique_ptr<char, void (*)(void*)> read_line(const char* prompt) {
    InterruptibleInput guard;
    g_interrupted = 0;
    return {readline(prompt), std::free};
}

// Tab completion: SQL keywords, the server's command words, database and
// table names, matched without regard to case.
Runner* g_runner = nullptr;
std::vector<std::string> g_words;

const char* const kKeywords[] = {
    "SELECT",   "FROM",   "WHERE",    "INSERT",    "INTO",      "VALUES", "UPDATE",
    "SET",      "DELETE", "CREATE",   "TABLE",     "INDEX",     "VIEW",   "DROP",
    "ALTER",    "ADD",    "COLUMN",   "JOIN",      "LEFT",      "INNER",  "ON",
    "GROUP",    "BY",     "ORDER",    "HAVING",    "LIMIT",     "OFFSET", "AND",
    "OR",       "NOT",    "NULL",     "IS",        "IN",        "LIKE",   "BETWEEN",
    "DISTINCT", "AS",     "WITH",     "RECURSIVE", "UNION",     "BEGIN",  "COMMIT",
    "ROLLBACK", "PRAGMA", "EXPLAIN",  "RETURNING", "PRIMARY",   "KEY",    "INTEGER",
    "TEXT",     "REAL",   "BLOB",     "DEFAULT",   "UNIQUE",    "CHECK",  "REFERENCES",
    "TRIGGER",  "CASE",   "WHEN",     "THEN",      "ELSE",      "END",    "EXISTS",
    "COUNT",    "USE",    "DATABASE", "SHOW",      "DATABASES", "TABLES"};

bool starts_with_nocase(const std::string& word, const char* prefix, size_t n) {
    if (word.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(word[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

char* next_match(const char* text, int state) {
    static size_t index = 0;
    if (state == 0) {
        index = 0;
        g_words.assign(std::begin(kKeywords), std::end(kKeywords));
        if (g_runner) {
            auto more = g_runner->completion_words();
            g_words.insert(g_words.end(), more.begin(), more.end());
        }
        std::sort(g_words.begin(), g_words.end());
        g_words.erase(std::unique(g_words.begin(), g_words.end()), g_words.end());
    }
    const size_t n = std::strlen(text);
    // A lower-case prefix completes keywords in lower case.
    const bool lower = n > 0 && std::islower(static_cast<unsigned char>(text[0]));
    while (index < g_words.size()) {
        std::string w = g_words[index++];
        if (!starts_with_nocase(w, text, n)) continue;
        bool keyword =
            std::find(std::begin(kKeywords), std::end(kKeywords), w) != std::end(kKeywords);
        if (keyword && lower)
            for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return strdup(w.c_str());
    }
    return nullptr;
}

char** complete(const char* text, int, int) {
    rl_attempted_completion_over = 1;  // no file names
    return rl_completion_matches(text, next_match);
}

// "help", "quit" and "exit" alone on a line, outside a statement.
bool plain_word(const std::string& line, const char* word) {
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) return false;
    size_t b = line.find_last_not_of(" \t;");
    if (b == std::string::npos || b < a) return false;
    std::string w = line.substr(a, b - a + 1);
    return w.size() == std::strlen(word) && starts_with_nocase(w, word, w.size());
}

// Runs what one line completed; false when the loop has to end.
bool run_pieces(const std::vector<Piece>& pieces, Runner& runner, int& status) {
    for (const Piece& p : pieces) {
        if (p.kind == Piece::Kind::kCommand) {
            if (runner.run_command(p.text) == CommandResult::kQuit) return false;
        } else {
            runner.run_statement(p.text);
        }
        if (runner.connection_lost()) {
            status = 2;
            return false;
        }
    }
    return true;
}

}  // namespace

int run_interactive(Runner& runner) {
    rl_readline_name = "kestrix";
    rl_catch_signals = 0;  // SIGINT is handled by InterruptibleInput
    rl_getc_function = read_key;
    rl_attempted_completion_function = complete;
    rl_basic_word_break_characters = const_cast<char*>(" \t\n\"'`@$><=;|&{(,.");
    g_runner = &runner;
    HistoryFile history;
    StatementSplitter splitter;
    std::string entry;  // the lines of the statement being typed, for the history
    int status = 0;
    std::cout << "Type \\help for help, \\q to quit." << std::endl;
    runner.refresh_state();
    for (;;) {
        std::string prompt = runner.prompt();
        auto raw = read_line(splitter.pending() ? kContinuation : prompt.c_str());
        if (g_interrupted) {
            splitter.reset();
            entry.clear();
            continue;
        }
        if (!raw) {
            std::cout << std::endl;  // end of input (Ctrl-D) ends the line the prompt is on
            break;
        }
        std::string line(raw.get());
        if (!splitter.pending() && (plain_word(line, "quit") || plain_word(line, "exit"))) {
            break;
        }
        if (!splitter.pending() && plain_word(line, "help")) {
            runner.run_command("\\help");
            continue;
        }
        if (!line.empty()) entry += (entry.empty() ? "" : "\n") + line;
        auto pieces = splitter.feed_line(line);
        if (!splitter.pending() && !entry.empty()) {
            add_history(entry.c_str());
            entry.clear();
        }
        if (!run_pieces(pieces, runner, status)) break;
        if (!pieces.empty()) runner.refresh_state();
    }
    if (!runner.connection_lost()) runner.warn_if_transaction_open();
    g_runner = nullptr;
    return status;
}

}  // namespace kestrix::cli
