// runner.cpp - statement dispatch with the select/execute retry, streaming
// results, cancel on Ctrl-C, session state and scripts.
#include "runner.h"

#include <chrono>
#include <vector>

#include "pager.h"
#include "progress.h"
#include "splitter.h"

namespace kestrix::cli {

namespace {

// Thrown by the row sink when Ctrl-C stops the printing of a result.
struct PrintingStopped {};

// Returns the text up to its first newline, or the whole text when there is none, so error reports
// quote one line of a multi-line statement.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

// For a select, rows are printed part by part as select_each hands over each reply; the printer is
// made only when a part with columns arrives, so a result whose parts have no columns prints "OK"
// instead of a table. After either kind succeeds, a SET TIMEOUT TO value is also pushed to the
// connection.
void Runner::send(const std::string& sql, bool as_select, StatementInterrupt& interrupt) {
    if (as_select) {
        // A result taller than the terminal goes through the pager.
        std::optional<PagedOutput> paged;
        // Declared after `paged`, so the stream is destroyed before the PagedOutput buffer it
        // writes into.
        std::optional<std::ostream> paged_stream;
        std::ostream* target = out_;
        // The pager is only used while results go to standard output; after \o to a file, or with
        // an empty pager command, rows go straight to the output.
        if (pager_ && out_ == stdout_) {
            if (std::string command = pager_command(); !command.empty()) {
                paged.emplace(*stdout_, command, terminal_rows());
                paged_stream.emplace(&*paged);
                target = &*paged_stream;
            }
        }
        std::optional<ResultPrinter> printer;
        bool no_columns = false;
        // The interrupt is checked before each reply part; throwing PrintingStopped is how the
        // sink leaves select_each early.
        auto sink = [&](const Cursor& part) {
            if (interrupt.fired()) throw PrintingStopped{};
            if (!printer) {
                if (part.columns.empty()) {
                    no_columns = true;
                    return;
                }
                printer.emplace(*target, render_);
            }
            printer->add(part);
        };
        try {
            conn_.select_each(sql, sink);
        } catch (const PrintingStopped&) {
            if (printer) printer->finish(false);
            if (paged) paged->finish();
            throw Error(9, "interrupted (Ctrl-C): the rest of the result was dropped");
        }
        // Also covers a select that delivered no parts at all.
        if (no_columns || !printer) {
            out() << "OK\n";
        } else {
            printer->finish();
        }
        if (paged) paged->finish();
    } else {
        conn_.execute(sql);
        out() << "OK\n";
    }
    // The server takes the time-out from every request header.
    if (auto seconds = timeout_setting(sql)) conn_.set_timeout(*seconds);
}

// A negative code marks a local failure, after which nothing more is sent. The output is flushed
// first so rows already printed appear before the error line when both reach the terminal.
void Runner::report(const Error& e) {
    if (e.code() < 0) lost_ = true;
    out() << std::flush;
    err_ << "ERROR " << e.code() << ": " << e.what() << std::endl;
    where_failed();
}

void Runner::where_failed() {
    if (source_.empty() || current_.empty()) return;
    err_ << "  at " << source_;
    if (line_ > 0) err_ << " line " << line_;
    err_ << ": " << first_line(current_) << std::endl;
}

// Example of the retry: "INSERT ... RETURNING id" goes as a select; if the server answers 7025 it
// is resent once as an execute. If the resend also gets 7025, the first error is reported; any
// other error from the resend wins.
bool Runner::run_statement(const std::string& sql) {
    current_ = sql;
    if (lost_) {
        report(Error(Error::kClosed, "not connected"));
        return false;
    }
    // Only statements sent as a select are remembered for \watch.
    if (wants_select(sql)) last_query_ = sql;
    bool as_select = wants_select(sql);
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    try {
        // Without a cancel target, Ctrl-C has nothing to send to; the interrupt and the spinner
        // live across both attempts and end before the error is reported.
        StatementInterrupt interrupt(cancel_ ? &*cancel_ : nullptr);
        Spinner spinner(err_, progress_ ? long_command_label(sql) : std::string());
        try {
            send(sql, as_select, interrupt);
        } catch (const Error& e) {
            // Only the wrong-kind answer triggers the resend; every other error goes straight to
            // the report.
            if (e.code() != kWrongContext) throw;
            try {
                send(sql, !as_select, interrupt);
            } catch (const Error& retry) {
                // Both kinds refused: the first answer says more.
                throw retry.code() == kWrongContext ? e : retry;
            }
        }
    } catch (const Error& e) {
        report(e);
        ok = false;
    }
    // The time is printed whether the statement succeeded or not.
    if (timing_) out() << timing_line(std::chrono::steady_clock::now() - start) << "\n";
    out() << std::flush;
    return ok;
}

// An empty path closes any open file and goes back to standard output; a file that cannot be
// opened leaves the current output unchanged.
bool Runner::set_output(const std::string& path) {
    if (path.empty()) {
        file_.reset();
        out_ = stdout_;
        return true;
    }
    auto f = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
    if (!*f) return false;
    file_ = std::move(f);
    out_ = file_.get();
    return true;
}

// SHOW MY INFO is read as key/value rows; with a rowid column the key is at column 1 and the value
// at 2. Both fields are reset before the scan, so a missing row means no database or no
// transaction. A failed request leaves them as they were.
void Runner::refresh_state() {
    if (lost_) return;
    try {
        Cursor info = conn_.select("SHOW MY INFO");
        database_.clear();
        in_transaction_ = false;
        for (const Row& row : info.rows) {
            size_t at = info.has_rowid ? 1 : 0;
            if (row.size() < at + 2 || !row[at] || !row[at + 1]) continue;
            if (*row[at] == "database") database_ = *row[at + 1];
            // A transactionID of "0" means none is open.
            if (*row[at] == "transactionID") in_transaction_ = *row[at + 1] != "0";
        }
    } catch (const Error& e) {
        if (e.code() < 0) lost_ = true;
    }
}

// Example: database "shop" with a transaction open gives "shop*> ".
std::string Runner::prompt() const {
    return (database_.empty() ? std::string("kestrix") : database_) + (in_transaction_ ? "*" : "") +
           "> ";
}

void Runner::warn_if_transaction_open() {
    refresh_state();
    if (!in_transaction_) return;
    err_ << "WARNING: a transaction was open; it is rolled back (COMMIT keeps the changes)."
         << std::endl;
}

// Collects the first non-rowid column, skipping NULLs; a failed query yields an empty list.
std::vector<std::string> Runner::first_column(const std::string& sql) {
    std::vector<std::string> out;
    try {
        Cursor c = conn_.select(sql);
        size_t at = c.has_rowid ? 1 : 0;
        for (const Row& row : c.rows)
            if (row.size() > at && row[at]) out.push_back(*row[at]);
    } catch (const Error& e) {
        if (e.code() < 0) lost_ = true;
    }
    return out;
}

// Each SHOW COMMANDS row is split on single spaces; empty words and words starting with '%' or '<'
// are left out. Table and view names are asked for only while a database is selected.
std::vector<std::string> Runner::completion_words() {
    std::vector<std::string> words;
    if (lost_) return words;
    for (const std::string& command : first_column("SHOW COMMANDS")) {
        size_t i = 0;
        while (i < command.size()) {
            size_t end = command.find(' ', i);
            if (end == std::string::npos) end = command.size();
            std::string w = command.substr(i, end - i);
            if (!w.empty() && w[0] != '%' && w[0] != '<') words.push_back(w);
            i = end + 1;
        }
    }
    for (auto& d : first_column("SHOW DATABASES")) words.push_back(d);
    if (!database_.empty())
        for (auto& t :
             first_column("SELECT name FROM sqlite_master WHERE type IN ('table','view')"))
            words.push_back(t);
    return words;
}

namespace {

// Runs the pieces in order; returns false when the script has to stop.
bool run_pieces(const std::vector<Piece>& pieces, Runner& runner, bool bail, int& status,
                size_t first_line_no, size_t line_no) {
    // The first piece of a line reports the line where its statement started; later pieces
    // completed on the same line report that line.
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Piece& p = pieces[k];
        runner.set_line(k == 0 ? first_line_no : line_no);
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
        // Once a failure sets status 1 it stays 1; a lost connection sets 2 and ends at once.
        if (!ok) status = 1;
        if (!ok && bail) {
            runner.err() << "Stopped at the first error (-b)";
            if (!runner.source().empty()) runner.err() << " in " << runner.source();
            runner.err() << ", line " << (k == 0 ? first_line_no : line_no) << ": "
                         << first_line(p.text) << std::endl;
            return false;
        }
    }
    return true;
}

}  // namespace

// The caller's source name is saved and put back at the end, so a nested script does not leave its
// name behind; an empty name keeps the caller's.
int run_script(std::istream& in, Runner& runner, bool bail, const std::string& name) {
    std::string saved = runner.source();
    runner.set_source(name.empty() ? saved : name);
    StatementSplitter splitter;
    int status = 0;
    std::string line;
    size_t line_no = 0, start = 1;
    bool go_on = true;
    while (go_on && std::getline(in, line)) {
        ++line_no;
        if (!splitter.pending()) start = line_no;
        auto pieces = splitter.feed_line(line);
        go_on = run_pieces(pieces, runner, bail, status, start, line_no);
        // A statement left open after this line's pieces began on this line.
        if (!pieces.empty()) start = line_no;
    }
    // Text left without a final ";" still runs, unless the script was already stopped.
    if (go_on)
        if (auto last = splitter.finish())
            run_pieces({*last}, runner, bail, status, start, line_no);
    runner.set_source(saved);
    return status;
}

// Line numbers are 0 (unknown) because the text is not read from a file.
int run_text(const std::string& text, Runner& runner, bool bail) {
    StatementSplitter splitter;
    int status = 0;
    if (!run_pieces(splitter.feed_text(text), runner, bail, status, 0, 0)) return status;
    if (auto last = splitter.finish()) run_pieces({*last}, runner, bail, status, 0, 0);
    return status;
}

}  // namespace kestrix::cli
