// runner.h - runs statements and backslash commands on a logged-in
// connection and prints what they give.
//
// A statement goes as a select or an execute as wants_select decides; when
// the server answers 7025 (wrong request kind for the command) it is sent
// once more as the other kind. A select answered with no columns ran a
// statement that returns nothing and prints "OK". Rows are printed as the
// server's replies arrive (render.h), so a result of any size takes the
// memory of one reply. A successful SET TIMEOUT TO also changes the time-out
// the connection sends in every request header. Results go to the output
// (standard output, or the file of -o / \o) in the chosen format, failures
// to `err` as "ERROR code: message", followed inside a script by the line
// and first line of the failed statement.
//
// Ctrl-C while a statement runs cancels it on the server (interrupt.h).
#pragma once

#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "info_cmds.h"
#include "interrupt.h"
#include "kestrix_client.h"
#include "render.h"

namespace kestrix::cli {

inline constexpr int kWrongContext = 7025;

enum class CommandResult { kDone, kQuit, kFailed };

class Runner {
public:
    Runner(Connection& conn, std::ostream& out, std::ostream& err, RenderOptions render)
        : conn_(conn), out_(&out), stdout_(&out), err_(err), render_(std::move(render)) {}

    // True when the statement succeeded.
    bool run_statement(const std::string& sql);
    CommandResult run_command(const std::string& text);

    // What \conninfo tells about this side of the connection.
    void set_connection_info(ConnectionInfo info) { conninfo_ = std::move(info); }
    // Where Ctrl-C sends its cancel request.
    void set_cancel_target(CancelTarget t) { cancel_ = std::move(t); }
    // Sends results to `path` ("" for standard output); false when it cannot be opened.
    bool set_output(const std::string& path);

    bool timing() const { return timing_; }
    // Shows a spinner on `err` while a long command (BACKUP NOW, RESTORE)
    // waits for its reply; for terminals.
    void set_progress(bool on) { progress_ = on; }
    // A local failure (closed socket, I/O error, bad reply): nothing more can
    // be sent on this connection.
    bool connection_lost() const { return lost_; }

    // Asks the server for the session's current database and whether a
    // transaction is open (SHOW MY INFO); kept for the prompt.
    void refresh_state();
    const std::string& database() const { return database_; }
    bool in_transaction() const { return in_transaction_; }
    // The prompt: "kestrix> ", or the database name, with "*" while a
    // transaction is open ("shop*> ").
    std::string prompt() const;
    // Before quitting: asks the server whether a transaction is open and, if
    // so, warns on `err` that it is rolled back.
    void warn_if_transaction_open();

    // Where the statements being run come from ("script.sql"); empty when typed.
    void set_source(std::string name) { source_ = std::move(name); }
    const std::string& source() const { return source_; }
    // The line of the source where the current statement starts (0: unknown).
    void set_line(size_t line) { line_ = line; }
    // Echo each statement before running it (\set ECHO all, for scripts).
    std::ostream& err() { return err_; }

    // Words for tab completion: server command words, databases, tables.
    std::vector<std::string> completion_words();

private:
    void send(const std::string& sql, bool as_select, StatementInterrupt& interrupt);
    void report(const Error& e);
    void where_failed();
    std::ostream& out() { return *out_; }
    // \conninfo, \info and \stats; nullopt when `name` is none of them.
    std::optional<CommandResult> run_info_command(const std::string& name, const std::string& arg);
    // \upload and \download (transfer_cmds.h); nullopt when `name` is neither.
    std::optional<CommandResult> run_transfer_command(const std::string& name,
                                                      const std::string& arg);
    // \l, \dt, \d, \du, \dp; nullopt when `name` is none of them.
    std::optional<CommandResult> run_describe(const std::string& name, const std::string& arg);
    // \pset, \x, \o, \echo, \i, \watch, \a; nullopt when `name` is none of them.
    std::optional<CommandResult> run_settings_command(const std::string& name,
                                                      const std::string& arg);
    CommandResult show(const std::vector<std::string>& queries);
    CommandResult watch(const std::string& arg);
    CommandResult help();
    std::vector<std::string> first_column(const std::string& sql);

    Connection& conn_;
    std::ostream* out_;
    std::ostream* stdout_;
    std::unique_ptr<std::ofstream> file_;
    std::ostream& err_;
    RenderOptions render_;
    bool timing_ = false;
    bool pager_ = true;  // \pset pager on|off
    bool progress_ = false;
    bool lost_ = false;
    ConnectionInfo conninfo_;
    std::optional<CancelTarget> cancel_;
    std::string database_;
    bool in_transaction_ = false;
    std::string source_;
    size_t line_ = 0;
    std::string current_;     // the statement being run, for error reports
    std::string last_query_;  // for \watch
    int include_depth_ = 0;
};

std::string help_text();

// Runs every statement and command of a script (or of -c text). Returns the
// exit status: 0 when all succeeded, 1 when one failed, 2 when the
// connection was lost. With `bail` the first failure ends the script and
// says which statement stopped it. `name` names the source in error reports.
int run_script(std::istream& in, Runner& runner, bool bail, const std::string& name = "");
int run_text(const std::string& text, Runner& runner, bool bail);

}  // namespace kestrix::cli
