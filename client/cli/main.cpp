// main.cpp - kestrix-cli: command line, password, connection and login, then
// the interactive prompt, a script or the -c statements.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "args.h"
#include "repl.h"
#include "runner.h"

using namespace kestrix;
using namespace kestrix::cli;

namespace {

// The terminal settings to restore when a signal ends the password prompt.
int g_tty_fd = -1;
termios g_saved_tty;

// Runs as the SIGINT or SIGTERM handler while echo is off. It puts the saved settings back, resets
// the signal to its default and raises it again, so the process still ends by that signal as
// usual. It depends on g_tty_fd and g_saved_tty being set before the handler is installed.
void restore_tty_and_reraise(int sig) {
    tcsetattr(g_tty_fd, TCSANOW, &g_saved_tty);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Turns echo off on `fd` for its lifetime, restoring it even on Ctrl-C.
class EchoOff {
public:
    // Saves the current settings into the globals before changing anything. When fd is no
    // terminal, tcgetattr fails and nothing changes: g_tty_fd stays -1, so the destructor does
    // nothing and the password is read with echo as it is.
    explicit EchoOff(int fd) {
        if (tcgetattr(fd, &g_saved_tty) != 0) return;
        g_tty_fd = fd;
        termios quiet = g_saved_tty;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The handlers go in before echo is turned off, so a Ctrl-C at any later point finds
        // settings to restore. The previous handlers are kept so the destructor can put them back.
        old_int_ = std::signal(SIGINT, restore_tty_and_reraise);
        old_term_ = std::signal(SIGTERM, restore_tty_and_reraise);
        // TCSAFLUSH also discards input typed before the prompt appeared. active_ records whether
        // echo really went off, so the destructor restores the terminal only in that case.
        active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        // Returns early when the constructor found no terminal, leaving the signal handlers as
        // they were.
        if (g_tty_fd < 0) return;
        if (active_) tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_tty);
        std::signal(SIGINT, old_int_);
        std::signal(SIGTERM, old_term_);
        g_tty_fd = -1;
    }
    // Copying is deleted because a second destructor would restore the terminal and the handlers a
    // second time.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    void (*old_int_)(int) = SIG_DFL;
    void (*old_term_)(int) = SIG_DFL;
};

// Owns one descriptor and closes it on scope exit. A failed open (-1) is kept as it is and never
// closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The password of the first matching "host:port:user:password" line of
// ~/.kestrixpass ("*" matches any value; "\\:" and "\\\\" escape). A file that
// others may read or write is not used.
std::optional<std::string> password_from_file(const Options& o) {
    const char* home = std::getenv("HOME");
    // With HOME unset or empty there is no file to look in, and the caller moves on to the
    // terminal prompt.
    if (!home || !*home) return std::nullopt;
    std::string path = std::string(home) + "/.kestrixpass";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Any group or other permission bit counts here, so 0640 or 0604 makes the file be ignored
    // with a warning.
    if ((st.st_mode & 077) != 0) {
        std::cerr << "kestrix-cli: ignoring " << path
                  << ": it must be readable by its owner only (chmod 0600)" << std::endl;
        return std::nullopt;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Splits the line into at most four fields. A backslash takes the next character
        // literally, whatever it is, and a backslash that ends the line is kept as it is. Once
        // four fields exist, further colons belong to the password: "h:7000:u:pa:ss" gives the
        // password "pa:ss".
        std::vector<std::string> parts(1);
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                parts.back() += line[++i];
            } else if (line[i] == ':' && parts.size() < 4) {
                parts.emplace_back();
            } else {
                parts.back() += line[i];
            }
        }
        // Lines with fewer than four fields are skipped rather than reported.
        if (parts.size() != 4) continue;
        auto match = [](const std::string& pattern, const std::string& v) {
            return pattern == "*" || pattern == v;
        };
        // The port is compared as its decimal text, so "7000" matches port 7000. The first line
        // that matches wins, and later lines are never read.
        if (match(parts[0], o.host) && match(parts[1], std::to_string(o.port)) &&
            match(parts[2], o.user))
            return parts[3];
    }
    return std::nullopt;
}

// KESTRIX_PASSWORD, ~/.kestrixpass, or a line typed on the terminal without echo.
std::optional<std::string> read_password(const Options& o) {
    // A set KESTRIX_PASSWORD wins even when it is empty, and then the empty string is the
    // password.
    if (const char* env = std::getenv("KESTRIX_PASSWORD")) return std::string(env);
    if (auto stored = password_from_file(o)) return stored;
    // The prompt uses /dev/tty rather than standard input, so a script piped on stdin is not
    // consumed as the password. O_NOCTTY keeps this open from making it the controlling terminal.
    Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (tty.get() < 0) return std::nullopt;
    std::string prompt = "Password for " + o.user + "@" + o.host + ": ";
    std::string password;
    {
        EchoOff quiet(tty.get());
        // Returning here still runs ~EchoOff, so echo comes back. The loop below stops at a
        // newline, at end of input or at a read error, and keeps whatever came before.
        if (::write(tty.get(), prompt.data(), prompt.size()) < 0) return std::nullopt;
        char c;
        while (::read(tty.get(), &c, 1) == 1 && c != '\n') password += c;
        // Drops the carriage return that a CRLF terminal leaves before the newline.
        if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    // Runs after the EchoOff scope ends, so echo is back before the newline that the hidden input
    // did not show.
    if (::write(tty.get(), "\n", 1) < 0) return std::nullopt;
    return password;
}

// Color is used only when stdout is a terminal, TERM is set and not "dumb", and NO_COLOR is
// absent.
bool use_color() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0 &&
           std::getenv("NO_COLOR") == nullptr;
}

// Reports a setup or usage problem and returns 2, the status that main and run also use for failed
// setup.
int fail(const std::string& text) {
    std::cerr << "kestrix-cli: " << text << std::endl;
    return 2;
}

// Runs every -c and -f in order (inside BEGIN ... COMMIT with
// --single-transaction: ROLLBACK when one failed).
int run_actions(Runner& runner, const Options& o) {
    int status = 0;
    // When BEGIN fails, nothing runs and the result is 1.
    if (o.single_transaction && !runner.run_statement("BEGIN")) return 1;
    for (const Action& a : o.actions) {
        int s = 0;
        if (a.kind == Action::Kind::kCommand) {
            s = run_text(a.text, runner, o.bail);
        } else if (a.text == "-") {
            s = run_script(std::cin, runner, o.bail, "standard input");
        } else {
            std::ifstream f(a.text);
            if (!f) {
                std::cerr << "kestrix-cli: cannot read " << a.text << ": " << std::strerror(errno)
                          << std::endl;
                s = 1;
            } else {
                s = run_script(f, runner, o.bail, a.text);
            }
        }
        // The worst status so far is kept: statuses 0, 1, 0 give 1.
        status = std::max(status, s);
        // A lost connection always stops the run. A failure stops it only with --bail or
        // --single-transaction, because the transaction is rolled back anyway.
        if (runner.connection_lost() || (s != 0 && (o.bail || o.single_transaction))) break;
    }
    // With the connection gone, no COMMIT or ROLLBACK can be sent.
    if (o.single_transaction && !runner.connection_lost())
        runner.run_statement(status == 0 ? "COMMIT" : "ROLLBACK");
    return status;
}

int run(Connection& conn, const Options& o, std::istream* script) {
    RenderOptions render = o.render;
    // Color is off while output goes to a file (o.output), so no escape codes end up in it.
    render.color = use_color() && !o.output;
    Runner runner(conn, std::cout, std::cerr, render);
    // The spinner is drawn only when stderr is a terminal.
    runner.set_progress(isatty(STDERR_FILENO) != 0);
    runner.set_connection_info({o.host, o.port, o.user, o.key, conn.protocol(), o.tls.enabled});
    try {
        ConnectOptions copts;
        copts.tls = o.tls;
        runner.set_cancel_target({o.host, o.port, copts, conn.cancel_key()});
    } catch (const Error& e) {
        if (e.code() < 0) throw;  // an older server hands out no key: Ctrl-C only stops printing
    }
    // This failure returns 2 before any statement runs.
    if (o.output && !runner.set_output(*o.output))
        return fail("cannot write " + *o.output + ": " + std::strerror(errno));
    int status = 0;
    // The input is chosen in this order: -c and -f actions first, then a non-terminal stdin, else
    // the interactive prompt.
    if (!o.actions.empty()) {
        status = run_actions(runner, o);
    } else if (script) {
        status = run_script(*script, runner, o.bail, "standard input");
    } else {
        status = run_interactive(runner);
    }
    if (!runner.connection_lost()) {
        // The open-transaction warning is given only for scripted runs, and only when the
        // connection is still alive.
        if (!o.actions.empty() || script) runner.warn_if_transaction_open();
        try {
            conn.close();
        } catch (const Error&) {
            // The work is done; a refused goodbye changes nothing.
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Parse errors return 2 with a pointer to --help.
    ParseResult parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty())
        return fail(parsed.error + " (kestrix-cli --help lists the options)");
    const Options& o = parsed.options;
    if (o.help) {
        std::cout << usage_text();
        return 0;
    }
    // Unreadable -f files are reported before any password prompt or connection. "-" is exempt
    // because it means standard input.
    for (const Action& a : o.actions)
        if (a.kind == Action::Kind::kFile && a.text != "-" && ::access(a.text.c_str(), R_OK) != 0)
            return fail("cannot read " + a.text + ": " + std::strerror(errno));
    std::istream* script = nullptr;
    // Stdin counts as a script only when there are no actions and it is not a terminal.
    if (o.actions.empty() && !isatty(STDIN_FILENO)) script = &std::cin;
    auto password = read_password(o);
    if (!password) return fail("no password: set KESTRIX_PASSWORD or run on a terminal");
    try {
        ConnectOptions copts;
        copts.io_timeout_ms = 0;  // a long statement is waited for; Ctrl-C ends the wait
        copts.tls = o.tls;
        Connection conn = Connection::open(o.host, o.port, copts);
        conn.login({o.user, *password, o.key, std::nullopt});
        // Overwrites the password's characters with NULs in place once login has used them.
        password->assign(password->size(), '\0');
        // ENABLE AUTOCOMMIT is sent before USE DATABASE, and both are sent before any user
        // statement.
        if (o.autocommit) conn.execute("ENABLE AUTOCOMMIT");
        if (o.database) conn.execute("USE DATABASE " + *o.database);
        return run(conn, o, script);
    } catch (const Error& e) {
        // Any Error from open, login, these setup statements or run (including a rethrown
        // cancel-key error) ends here with status 2.
        std::cerr << "ERROR " << e.code() << ": " << e.what() << std::endl;
        return 2;
    }
}
