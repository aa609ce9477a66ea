// runner.h - runs statements and backslash commands on a logged-in
// connection and prints what they give.
//
// A statement goes as a select or an execute as wants_select decides; when
// the server answers 7025 (wrong request kind for the command) it is sent
// once more as the other kind. A select answered with no columns ran a
// statement that returns nothing and prints "OK". A successful SET TIMEOUT TO
// also changes the time-out the connection sends in every request header. Results go to `out` as
// tables, failures to `err` as "ERROR code: message".
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "info_cmds.h"
#include "kestrix_client.h"
#include "render.h"

namespace kestrix::cli {

inline constexpr int kWrongContext = 7025;

enum class CommandResult { kDone, kQuit, kFailed };

class Runner {
public:
    Runner(Connection& conn, std::ostream& out, std::ostream& err, RenderOptions render)
        : conn_(conn), out_(out), err_(err), render_(render) {}

    // True when the statement succeeded.
    bool run_statement(const std::string& sql);
    CommandResult run_command(const std::string& text);

    // What \conninfo tells about this side of the connection.
    void set_connection_info(ConnectionInfo info) { conninfo_ = std::move(info); }

    bool timing() const { return timing_; }
    // Shows a spinner on `err` while a long command (BACKUP NOW, RESTORE)
    // waits for its reply; for terminals.
    void set_progress(bool on) { progress_ = on; }
    // A local failure (closed socket, I/O error, bad reply): nothing more can
    // be sent on this connection.
    bool connection_lost() const { return lost_; }

private:
    void send(const std::string& sql, bool as_select);
    void report(const Error& e);
    // \conninfo, \info and \stats; nullopt when `name` is none of them.
    std::optional<CommandResult> run_info_command(const std::string& name, const std::string& arg);
    // \upload and \download (transfer_cmds.h); nullopt when `name` is neither.
    std::optional<CommandResult> run_transfer_command(const std::string& name,
                                                      const std::string& arg);

    Connection& conn_;
    std::ostream& out_;
    std::ostream& err_;
    RenderOptions render_;
    bool timing_ = false;
    bool progress_ = false;
    bool lost_ = false;
    ConnectionInfo conninfo_;
};

std::string help_text();

// Runs every statement and command of a script (or of -c text). Returns the
// exit status: 0 when all succeeded, 1 when one failed, 2 when the
// connection was lost. With `bail` the first failure ends the script.
int run_script(std::istream& in, Runner& runner, bool bail);
int run_text(const std::string& text, Runner& runner, bool bail);

}  // namespace kestrix::cli
