// commands.cpp - the backslash commands: settings of the output (\pset, \x,
// \a, \o), describing the server's objects (\l, \dt, \d, \du, \dp), scripts
// and repetition (\i, \echo, \watch), \timing, \conninfo, \info, \stats
// and \help.
#include <fstream>

#include "progress.h"
#include "runner.h"
#include "splitter.h"
#include "transfer_cmds.h"

namespace kestrix::cli {

namespace {

// `name` as an SQL string literal.
std::string sql_literal(const std::string& name) {
    std::string out = "'";
    for (char ch : name) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// An empty argument flips the current setting, so a bare "\x" while expanded is on turns it off.
// Any word other than on or off gives nullopt, which every caller reports as a usage error.
std::optional<bool> on_off(const std::string& arg, bool current) {
    if (arg.empty()) return !current;
    if (arg == "on") return true;
    if (arg == "off") return false;
    return std::nullopt;
}

// Maps a \pset format word to a Format. Any other word gives nullopt, which lands in the \pset
// usage error.
std::optional<Format> format_named(const std::string& name) {
    if (name == "aligned") return Format::kAligned;
    if (name == "unaligned") return Format::kUnaligned;
    if (name == "csv") return Format::kCsv;
    if (name == "json") return Format::kJson;
    return std::nullopt;
}

}  // namespace

// The groups are tried in a fixed order: quit, \timing, info, describe, transfer, settings, then
// help. Each group returns nullopt for names it does not own, so the first group that knows the
// name handles it.
CommandResult Runner::run_command(const std::string& text) {
    // Without a space or tab, find_first_of gives npos and substr keeps the whole text as the
    // name.
    std::string name = text.substr(0, text.find_first_of(" \t"));
    // The search starts just past the name. For "\pset  null x  " this gives arg "null x" once the
    // trailing blanks below are cut. For a bare "\l" it finds nothing, so arg is empty.
    size_t arg_at = text.find_first_not_of(" \t", name.size());
    std::string arg = arg_at == std::string::npos ? "" : text.substr(arg_at);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.pop_back();
    current_ = text;
    if (name == "\\q" || name == "\\quit") return CommandResult::kQuit;
    if (name == "\\timing") {
        auto v = on_off(arg, timing_);
        if (!v) {
            err_ << "ERROR: \\timing takes on, off or nothing" << std::endl;
            return CommandResult::kFailed;
        }
        timing_ = *v;
        out() << "Timing is " << (timing_ ? "on." : "off.") << std::endl;
        return CommandResult::kDone;
    }
    if (auto done = run_info_command(name, arg)) return *done;
    if (auto done = run_describe(name, arg)) return *done;
    if (auto done = run_transfer_command(name, arg)) return *done;
    if (auto done = run_settings_command(name, arg)) return *done;
    if (name == "\\help" || name == "\\h" || name == "\\?") return help();
    err_ << "ERROR: unknown command " << name << " (\\help lists the commands)" << std::endl;
    where_failed();
    return CommandResult::kFailed;
}

// Prints the fixed client help first. While the connection is not lost, it also asks the server
// for SHOW COMMANDS and lists that column; an empty answer leaves out the server section.
CommandResult Runner::help() {
    out() << help_text();
    if (!lost_) {
        std::vector<std::string> commands = first_column("SHOW COMMANDS");
        if (!commands.empty()) {
            out() << "Server commands (SHOW COMMANDS; % is an argument):\n";
            for (const auto& c : commands) out() << "  " << c << "\n";
        }
    }
    out() << std::flush;
    return CommandResult::kDone;
}

// Runs the queries in order and stops at the first failure, so later queries are never sent after
// an error.
CommandResult Runner::show(const std::vector<std::string>& queries) {
    for (const std::string& q : queries)
        if (!run_statement(q)) return CommandResult::kFailed;
    return CommandResult::kDone;
}

std::optional<CommandResult> Runner::run_describe(const std::string& name, const std::string& arg) {
    if (name == "\\l") return show({"SHOW DATABASES"});
    // "\d" with no argument behaves like \dt. It lists tables and views from sqlite_master and
    // hides names starting with sqlite_.
    if (name == "\\dt" || (name == "\\d" && arg.empty()))
        return show(
            {"SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND "
             "name NOT LIKE 'sqlite_%' ORDER BY name"});
    // Two queries run for the named table: its columns, then its indexes. Both use the name quoted
    // by sql_literal.
    if (name == "\\d")
        return show(
            {"SELECT name, type, \"notnull\" AS not_null, dflt_value AS \"default\", pk "
             "FROM pragma_table_info(" +
                 sql_literal(arg) + ")",
             "SELECT name AS \"index\", \"unique\", origin FROM pragma_index_list(" +
                 sql_literal(arg) + ")"});
    if (name == "\\du") {
        // The fallback runs when either SHOW USERS or SHOW GROUPS fails. Output from a SHOW USERS
        // that succeeded before SHOW GROUPS failed stays printed.
        if (show({"SHOW USERS", "SHOW GROUPS"}) == CommandResult::kDone)
            return CommandResult::kDone;
        // Without the PRIVILEGES right: what the session may see of itself.
        return show({"SHOW MY USERNAME", "SHOW MY GROUPS"});
    }
    if (name == "\\dp")
        return show({arg.empty() ? "SHOW MY PRIVILEGES" : "SHOW PRIVILEGES FOR GROUP " + arg});
    // Returning nullopt lets run_command go on to the next group.
    return std::nullopt;
}

std::optional<CommandResult> Runner::run_settings_command(const std::string& name,
                                                          const std::string& arg) {
    if (name == "\\x") {
        auto v = on_off(arg, render_.expanded);
        if (!v) {
            err_ << "ERROR: \\x takes on, off or nothing" << std::endl;
            return CommandResult::kFailed;
        }
        render_.expanded = *v;
        out() << "Expanded display is " << (*v ? "on." : "off.") << std::endl;
        return CommandResult::kDone;
    }
    if (name == "\\a") {
        // Toggles only between aligned and unaligned. Any format other than aligned, csv and json
        // included, switches to aligned.
        render_.format = render_.format == Format::kAligned ? Format::kUnaligned : Format::kAligned;
        out() << "Output format is "
              << (render_.format == Format::kAligned ? "aligned." : "unaligned.") << std::endl;
        return CommandResult::kDone;
    }
    if (name == "\\pset") {
        // The key runs up to the first space and the value is the rest. "\pset null 'n/a'" gives
        // key null and value n/a once the quotes are stripped. "\pset footer" gives an empty
        // value.
        std::string key = arg.substr(0, arg.find(' '));
        std::string value = key.size() < arg.size() ? arg.substr(key.size() + 1) : "";
        // Strips one pair of enclosing quotes, and only when both ends are quotes. A lone "'"
        // stays as it is.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        if (key == "null") {
            render_.null_text = value;
        } else if (key == "fieldsep") {
            render_.field_separator = value;
        } else if (key == "footer") {
            // Any value other than off turns the footer on, an empty value included.
            render_.footer = value != "off";
        } else if (key == "format" && format_named(value)) {
            render_.format = *format_named(value);
        } else if (key == "pager" && on_off(value, pager_)) {
            pager_ = *on_off(value, pager_);
        } else {
            err_ << "ERROR: \\pset takes null TEXT, format aligned|unaligned|csv|json, "
                    "fieldsep TEXT, footer on|off or pager on|off"
                 << std::endl;
            return CommandResult::kFailed;
        }
        return CommandResult::kDone;
    }
    if (name == "\\o") {
        if (!set_output(arg)) {
            err_ << "ERROR: cannot write " << arg << std::endl;
            return CommandResult::kFailed;
        }
        return CommandResult::kDone;
    }
    if (name == "\\echo") {
        out() << arg << std::endl;
        return CommandResult::kDone;
    }
    if (name == "\\i") {
        std::ifstream f(arg);
        // Nested \i stops at 16 levels. Going deeper fails with the same message as a file that
        // cannot be opened.
        if (!f || include_depth_ >= 16) {
            err_ << "ERROR: cannot read " << arg << std::endl;
            return CommandResult::kFailed;
        }
        ++include_depth_;
        // The outer script's line counter is saved and restored around the included script, so the
        // outer line count carries on where it stopped.
        const size_t line = line_;
        int status = run_script(f, *this, false, arg);
        line_ = line;
        --include_depth_;
        // run_script returning 0 counts as success. Any other status makes \i fail, and the depth
        // counter is restored either way.
        return status == 0 ? CommandResult::kDone : CommandResult::kFailed;
    }
    if (name == "\\watch") return watch(arg);
    return std::nullopt;
}

CommandResult Runner::watch(const std::string& arg) {
    double seconds = 2;
    if (!arg.empty()) {
        try {
            size_t used = 0;
            // std::stod throws on text that is not a number and on values out of range. `used`
            // must cover the whole argument, so "5s" fails. The accepted range is above 0 and up
            // to 86400 seconds.
            seconds = std::stod(arg, &used);
            if (used != arg.size() || seconds <= 0 || seconds > 86400) throw std::exception();
        } catch (const std::exception&) {
            err_ << "ERROR: \\watch takes a number of seconds" << std::endl;
            return CommandResult::kFailed;
        }
    }
    if (last_query_.empty()) {
        err_ << "ERROR: \\watch repeats the last query; there is none yet" << std::endl;
        return CommandResult::kFailed;
    }
    // The loop keeps a copy, so it repeats the same text even if running the statement changes
    // last_query_.
    const std::string query = last_query_;
    // Ctrl-C at any moment ends the loop, never the client: while a run
    // prints, between runs, or while it waits.
    SigintCatcher catcher;
    // The count is taken once before the loop. Any Ctrl-C after this point makes the sleep return
    // true, and the loop ends with kDone. A failing run ends it with kFailed instead.
    const unsigned start = sigint_count();
    for (;;) {
        if (!run_statement(query)) return CommandResult::kFailed;
        // The interval goes to milliseconds, so 0.5 gives 500. The sleep checks the count in 20 ms
        // steps.
        if (sleep_unless_interrupted(start, static_cast<int>(seconds * 1000)))
            return CommandResult::kDone;
    }
}

std::optional<CommandResult> Runner::run_info_command(const std::string& name,
                                                      const std::string& arg) {
    if (name != "\\conninfo" && name != "\\info" && name != "\\stats") return std::nullopt;
    if (lost_) {
        report(Error(Error::kClosed, "not connected"));
        return CommandResult::kFailed;
    }
    // An empty argument gives the default count, so \conninfo and \info pass this check. Any
    // argument to them is rejected on the next line.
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
                // A server error leaves `mine` empty, and conninfo_text then prints only this
                // side's view.
                if (e.code() < 0) throw;  // the server's view is a bonus; a lost link is not
            }
            out() << conninfo_text(conninfo_, mine ? &*mine : nullptr);
        } else if (name == "\\info") {
            out() << render_table(conn_.select("SHOW INFO"), render_);
        } else {
            out() << stats_chart(conn_.select("SHOW SERVER STATS"), *samples);
        }
    } catch (const Error& e) {
        report(e);
        return CommandResult::kFailed;
    }
    out() << std::flush;
    return CommandResult::kDone;
}

std::optional<CommandResult> Runner::run_transfer_command(const std::string& name,
                                                          const std::string& arg) {
    if (name != "\\upload" && name != "\\download") return std::nullopt;
    std::string error;
    // Syntax is checked before the connection state, so a malformed command gets its own message
    // even when disconnected.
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
        // The bar writes to err_, which keeps progress lines out of the stream that out() writes
        // results to.
        ProgressBar bar(err_, (t->upload ? "upload " : "download ") + t->name, progress_);
        TransferOptions opts;
        opts.replace = t->replace;
        // The callback holds `bar` by reference. It is only used by the calls inside this try
        // block, where `bar` is alive.
        opts.progress = [&bar](uint64_t done, uint64_t total) { bar.update(done, total); };
        uint64_t bytes = 0;
        // There are four cases: upload or download, each of a file or a database. Only the
        // downloads return a byte count.
        if (t->upload && t->database)
            upload_database(conn_, t->local, t->name, opts);
        else if (t->upload)
            upload_file(conn_, t->local, t->name, opts);
        else if (t->database)
            bytes = download_database(conn_, t->name, t->local, opts);
        else
            bytes = download_file(conn_, t->name, t->local, opts);
        if (!t->upload) out() << bytes << " bytes written to " << t->local << "\n";
    } catch (const Error& e) {
        // A local file failure leaves the connection in step.
        if (e.code() == Error::kUsage)
            err_ << "ERROR: " << e.what() << std::endl;
        else
            report(e);
        return CommandResult::kFailed;
    }
    out() << "OK" << std::endl;
    return CommandResult::kDone;
}

std::string help_text() {
    return "Type SQL statements and server commands ending with \";\"; a statement may span\n"
           "lines. SELECT, SHOW, PRAGMA, EXPLAIN, WITH, VALUES and statements with\n"
           "RETURNING return tables; SET TIMEOUT TO n sets how long a write waits for\n"
           "the database's write lock. Ctrl-C cancels the running statement.\n"
           "Examples:\n"
           "  CREATE DATABASE shop;\n"
           "  USE DATABASE shop;\n"
           "  CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);\n"
           "  INSERT INTO items (name) VALUES ('pen');\n"
           "  COMMIT;   -- changes stay in an open transaction until COMMIT\n"
           "            -- unless ENABLE AUTOCOMMIT (or kestrix-cli -a) is used;\n"
           "            -- the prompt shows \"shop*>\" while one is open\n"
           "  SELECT * FROM items;\n"
           "Client commands:\n"
           "  \\q                quit (so do Ctrl-D, quit and exit)\n"
           "  \\l                databases\n"
           "  \\dt               tables and views of the current database\n"
           "  \\d NAME           columns and indexes of table NAME\n"
           "  \\du               users and groups\n"
           "  \\dp [GROUP]       privileges (yours, or of GROUP)\n"
           "  \\x [on|off]       expanded display: one line per column\n"
           "  \\a                toggle aligned and unaligned output\n"
           "  \\pset null TEXT   how NULL shows; also format aligned|unaligned|csv|json,\n"
           "                    fieldsep TEXT, footer on|off, pager on|off\n"
           "  \\o [FILE]         send results to FILE (no FILE: back to the screen)\n"
           "  \\i FILE           run the statements in FILE\n"
           "  \\echo TEXT        print TEXT\n"
           "  \\watch [N]        rerun the last query every N seconds (2) until Ctrl-C\n"
           "  \\timing [on|off]  show how long each statement takes\n"
           "  \\conninfo         this connection: server, user, login, encryption\n"
           "  \\info             the server's SHOW INFO report\n"
           "  \\stats [n]        chart of the last n statistics samples (default 12)\n"
           "  \\upload file LOCAL [NAME] [--replace]   a file into the upload area\n"
           "  \\upload database LOCAL NAME             a database file as a new database\n"
           "  \\download file NAME [LOCAL]             a file of the upload area\n"
           "  \\download database NAME [LOCAL]         a copy of a database\n"
           "  \\help             this text and the server's commands\n";
}

}  // namespace kestrix::cli
