// runner.cpp - statement dispatch with the select/execute retry, timing and
// the backslash commands.
#include "runner.h"

#include <chrono>
#include <vector>

#include "progress.h"
#include "splitter.h"
#include "transfer_cmds.h"

namespace kestrix::cli {

void Runner::send(const std::string& sql, bool as_select) {
    if (as_select) {
        Cursor c = conn_.select(sql);
        // No columns: the server ran a statement that returns nothing.
        out_ << (c.columns.empty() ? std::string("OK\n") : render_table(c, render_));
    } else {
        conn_.execute(sql);
        out_ << "OK\n";
    }
    // The server takes the time-out from every request header.
    if (auto seconds = timeout_setting(sql)) conn_.set_timeout(*seconds);
}

void Runner::report(const Error& e) {
    if (e.code() < 0) lost_ = true;
    out_ << std::flush;
    err_ << "ERROR " << e.code() << ": " << e.what() << std::endl;
}

bool Runner::run_statement(const std::string& sql) {
    if (lost_) {
        report(Error(Error::kClosed, "not connected"));
        return false;
    }
    bool as_select = wants_select(sql);
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    try {
        Spinner spinner(err_, progress_ ? long_command_label(sql) : std::string());
        try {
            send(sql, as_select);
        } catch (const Error& e) {
            if (e.code() != kWrongContext) throw;
            try {
                send(sql, !as_select);
            } catch (const Error& retry) {
                // Both kinds refused: the first answer says more.
                throw retry.code() == kWrongContext ? e : retry;
            }
        }
    } catch (const Error& e) {
        report(e);
        ok = false;
    }
    if (timing_) out_ << timing_line(std::chrono::steady_clock::now() - start) << "\n";
    out_ << std::flush;
    return ok;
}

CommandResult Runner::run_command(const std::string& text) {
    std::string name = text.substr(0, text.find_first_of(" \t"));
    size_t arg_at = text.find_first_not_of(" \t", name.size());
    std::string arg = arg_at == std::string::npos ? "" : text.substr(arg_at);
    if (name == "\\q" || name == "\\quit") return CommandResult::kQuit;
    if (name == "\\timing") {
        if (arg == "on" || arg == "off") {
            timing_ = arg == "on";
        } else if (arg.empty()) {
            timing_ = !timing_;
        } else {
            err_ << "ERROR: \\timing takes on, off or nothing" << std::endl;
            return CommandResult::kFailed;
        }
        out_ << "Timing is " << (timing_ ? "on." : "off.") << std::endl;
        return CommandResult::kDone;
    }
    if (auto done = run_info_command(name, arg)) return *done;
    if (auto done = run_transfer_command(name, arg)) return *done;
    if (name == "\\help" || name == "\\h" || name == "\\?") {
        out_ << help_text() << std::flush;
        return CommandResult::kDone;
    }
    err_ << "ERROR: unknown command " << name << " (\\help lists the commands)" << std::endl;
    return CommandResult::kFailed;
}

std::optional<CommandResult> Runner::run_info_command(const std::string& name,
                                                      const std::string& arg) {
    if (name != "\\conninfo" && name != "\\info" && name != "\\stats") return std::nullopt;
    if (lost_) {
        report(Error(Error::kClosed, "not connected"));
        return CommandResult::kFailed;
    }
    std::optional<size_t> samples = stats_samples_arg(arg);
    if ((name != "\\stats" && !arg.empty()) || !samples) {
        err_ << "ERROR: " << name
             << (name == "\\stats" ? " takes a count from 1 to 1000" : " takes no argument")
             << std::endl;
        return CommandResult::kFailed;
    }
    try {
        if (name == "\\conninfo") {
            std::optional<Cursor> mine;
            try {
                mine = conn_.select("SHOW MY INFO");
            } catch (const Error& e) {
                if (e.code() < 0) throw;  // the server's view is a bonus; a lost link is not
            }
            out_ << conninfo_text(conninfo_, mine ? &*mine : nullptr);
        } else if (name == "\\info") {
            out_ << render_table(conn_.select("SHOW INFO"), render_);
        } else {
            out_ << stats_chart(conn_.select("SHOW SERVER STATS"), *samples);
        }
    } catch (const Error& e) {
        report(e);
        return CommandResult::kFailed;
    }
    out_ << std::flush;
    return CommandResult::kDone;
}

std::optional<CommandResult> Runner::run_transfer_command(const std::string& name,
                                                          const std::string& arg) {
    if (name != "\\upload" && name != "\\download") return std::nullopt;
    std::string error;
    auto t = parse_transfer_command(name == "\\upload", arg, &error);
    if (!t) {
        err_ << "ERROR: " << error << std::endl;
        return CommandResult::kFailed;
    }
    if (lost_) {
        report(Error(Error::kClosed, "not connected"));
        return CommandResult::kFailed;
    }
    try {
        ProgressBar bar(err_, (t->upload ? "upload " : "download ") + t->name, progress_);
        TransferOptions opts;
        opts.replace = t->replace;
        opts.progress = [&bar](uint64_t done, uint64_t total) { bar.update(done, total); };
        uint64_t bytes = 0;
        if (t->upload && t->database)
            upload_database(conn_, t->local, t->name, opts);
        else if (t->upload)
            upload_file(conn_, t->local, t->name, opts);
        else if (t->database)
            bytes = download_database(conn_, t->name, t->local, opts);
        else
            bytes = download_file(conn_, t->name, t->local, opts);
        if (!t->upload) out_ << bytes << " bytes written to " << t->local << "\n";
    } catch (const Error& e) {
        // A local file failure leaves the connection in step.
        if (e.code() == Error::kUsage)
            err_ << "ERROR: " << e.what() << std::endl;
        else
            report(e);
        return CommandResult::kFailed;
    }
    out_ << "OK" << std::endl;
    return CommandResult::kDone;
}

std::string help_text() {
    return "Type SQL statements and server commands ending with \";\"; a statement may span\n"
           "lines. SELECT, SHOW, PRAGMA, EXPLAIN, WITH, VALUES and statements with\n"
           "RETURNING return tables; SET TIMEOUT TO n sets how long a write waits for\n"
           "the database's write lock.\n"
           "Examples:\n"
           "  CREATE DATABASE shop;\n"
           "  USE DATABASE shop;\n"
           "  CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);\n"
           "  INSERT INTO items (name) VALUES ('pen');\n"
           "  COMMIT;   -- changes stay in an open transaction until COMMIT\n"
           "            -- unless ENABLE AUTOCOMMIT (or kestrix-cli -a) is used\n"
           "  SELECT * FROM items;\n"
           "Client commands:\n"
           "  \\q                quit (so does Ctrl-D)\n"
           "  \\timing [on|off]  show how long each statement takes\n"
           "  \\conninfo         this connection: server, user, login, encryption\n"
           "  \\info             the server's SHOW INFO report\n"
           "  \\stats [n]        chart of the last n statistics samples (default 12)\n"
           "  \\upload file LOCAL [NAME] [--replace]   a file into the upload area\n"
           "  \\upload database LOCAL NAME             a database file as a new database\n"
           "  \\download file NAME [LOCAL]             a file of the upload area\n"
           "  \\download database NAME [LOCAL]         a copy of a database\n"
           "  \\help             this text\n";
}

namespace {

// Runs the pieces in order; returns false when the script has to stop.
bool run_pieces(const std::vector<Piece>& pieces, Runner& runner, bool bail, int& status) {
    for (const Piece& p : pieces) {
        bool ok = true;
        if (p.kind == Piece::Kind::kCommand) {
            CommandResult r = runner.run_command(p.text);
            if (r == CommandResult::kQuit) return false;
            ok = r == CommandResult::kDone;
        } else {
            ok = runner.run_statement(p.text);
        }
        if (runner.connection_lost()) {
            status = 2;
            return false;
        }
        if (!ok) status = 1;
        if (!ok && bail) return false;
    }
    return true;
}

int finish_script(StatementSplitter& splitter, Runner& runner, bool bail, int status) {
    if (auto last = splitter.finish()) run_pieces({*last}, runner, bail, status);
    return status;
}

}  // namespace

int run_script(std::istream& in, Runner& runner, bool bail) {
    StatementSplitter splitter;
    int status = 0;
    std::string line;
    while (std::getline(in, line))
        if (!run_pieces(splitter.feed_line(line), runner, bail, status)) return status;
    return finish_script(splitter, runner, bail, status);
}

int run_text(const std::string& text, Runner& runner, bool bail) {
    StatementSplitter splitter;
    int status = 0;
    if (!run_pieces(splitter.feed_text(text), runner, bail, status)) return status;
    return finish_script(splitter, runner, bail, status);
}

}  // namespace kestrix::cli
