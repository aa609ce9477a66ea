// info_cmds.cpp - the texts of \conninfo and \stats.
#include "info_cmds.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace kestrix::cli {

namespace {

// kDefaultSamples is the count used when \stats has no argument. kMaxSamples is the upper bound
// stats_samples_arg accepts.
constexpr size_t kDefaultSamples = 12;
constexpr size_t kMaxSamples = 1000;

// The index of the column named `name` in `c`, or -1.
int column_index(const Cursor& c, const std::string& name) {
    // Returns the first column with that name. The -1 for a missing column makes value_at return
    // "".
    for (size_t i = 0; i < c.columns.size(); ++i)
        if (c.columns[i].name == name) return static_cast<int>(i);
    return -1;
}

std::string value_at(const Row& row, int col) {
    // A negative or out-of-range column, or a NULL cell, gives "". A cursor that lacks a column
    // therefore yields empty values instead of failing.
    if (col < 0 || static_cast<size_t>(col) >= row.size() || !row[col]) return std::string();
    return *row[col];
}

int64_t number_at(const Row& row, int col) {
    // strtoll turns "" or text that is not a number into 0, so a missing counter counts as zero.
    return std::strtoll(value_at(row, col).c_str(), nullptr, 10);
}

std::string key_name(KeyType k) {
    switch (k) {
        case KeyType::kAes128:
            return "AES-128";
        case KeyType::kAes192:
            return "AES-192";
        case KeyType::kAes256:
            return "AES-256";
        default:
            return "";
    }
}

// The value of `key` in a key/value cursor ("" when absent).
std::string report_value(const Cursor& c, const std::string& key) {
    // Returns the value of the first row whose key matches. A missing key or value column makes
    // every lookup return "".
    const int k = column_index(c, "key");
    const int v = column_index(c, "value");
    for (const Row& row : c.rows)
        if (value_at(row, k) == key) return value_at(row, v);
    return std::string();
}

std::string bar(int64_t value, int64_t max, size_t width) {
    // A value or max of 0 or less gives no bar. Otherwise the length is rounded to the nearest
    // character: value 5, max 20 and width 30 give 7.5 + 0.5, so 8 '#'. The minimum of one keeps
    // small nonzero values visible.
    if (value <= 0 || max <= 0) return std::string();
    size_t n = static_cast<size_t>(
        (static_cast<double>(value) / static_cast<double>(max)) * static_cast<double>(width) + 0.5);
    return std::string(std::max<size_t>(n, 1), '#');
}

std::string padded(const std::string& text, size_t width) {
    // Text at or over the width is returned whole; neither helper cuts it.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string right(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

struct Sample {
    std::string time;
    int64_t connections = 0;
    std::optional<int64_t> queries;  // since the sample before; unknown for the first
};

// The last `n` samples, with the queries of each interval. Counters are
// totals since the server started: a total that went down means a restart,
// and the interval then counts from zero.
std::vector<Sample> last_samples(const Cursor& c, size_t n) {
    const int t = column_index(c, "datetime");
    const int conn = column_index(c, "nconnections");
    const int q = column_index(c, "query_count");
    const int e = column_index(c, "exec_count");
    std::vector<Sample> out;
    // With 20 rows and n = 12, the window starts at index 8.
    const size_t first = c.rows.size() > n ? c.rows.size() - n : 0;
    for (size_t i = first; i < c.rows.size(); ++i) {
        const Row& row = c.rows[i];
        Sample s{value_at(row, t), number_at(row, conn), std::nullopt};
        const int64_t total = number_at(row, q) + number_at(row, e);
        // The test is i > 0, not i > first, so the row just before the window serves as the
        // baseline. Only the cursor's very first row has unknown queries.
        if (i > 0) {
            const Row& prev = c.rows[i - 1];
            const int64_t before = number_at(prev, q) + number_at(prev, e);
            // A total of 40 after 1000 means a restart, so the interval counts 40.
            s.queries = total >= before ? total - before : total;
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace

std::string conninfo_text(const ConnectionInfo& info, const Cursor* my_info) {
    std::ostringstream out;
    out << "Connected to " << info.host << " port " << info.port << " as user \"" << info.user
        << "\".\n";
    // Every protocol other than v2007 is labelled 2011.
    const char* protocol = info.protocol == Protocol::v2007 ? "2007" : "2011";
    if (info.key == KeyType::kNone)
        out << "Login: clear handshake (protocol " << protocol
            << "); requests and replies are not encrypted.\n";
    else
        out << "Login: encrypted handshake (protocol " << protocol << "); requests and replies are "
            << "encrypted with an " << key_name(info.key) << " session key.\n";
    out << "TLS: " << (info.tls ? "yes" : "no (plain TCP)") << "\n";
    if (!my_info) return out.str();
    const std::string id = report_value(*my_info, "clientID");
    const std::string type = report_value(*my_info, "connection_type");
    const std::string db = report_value(*my_info, "database");
    const std::string address = report_value(*my_info, "ip_address");
    // Missing values show as "?" for the id, "plain" for the connection type and "none" for the
    // database. An empty address leaves out the "seen from" part.
    out << "Server session: id " << (id.empty() ? "?" : id);
    if (!address.empty()) out << ", seen from " << address;
    out << ", connection type " << (type.empty() ? "plain" : type);
    out << ", database " << (db.empty() ? "none" : db) << ".\n";
    return out.str();
}

std::string stats_chart(const Cursor& server_stats, size_t samples, size_t bar_width) {
    const std::vector<Sample> rows = last_samples(server_stats, samples);
    if (rows.empty())
        return "No statistics samples yet: the server takes one every UPDATE_PERIOD_STATS "
               "seconds, and COLLECT STATS takes one now.\n";
    // The maxima scale the bars. The first sample, which has no query count, does not count toward
    // max_queries.
    int64_t max_conn = 0, max_queries = 0;
    for (const Sample& s : rows) {
        max_conn = std::max(max_conn, s.connections);
        if (s.queries) max_queries = std::max(max_queries, *s.queries);
    }
    // The width is at least 4, so the "time" header fits.
    size_t time_width = 4;
    for (const Sample& s : rows) time_width = std::max(time_width, s.time.size());
    std::ostringstream out;
    // Each row takes 6 digits, a space, then the bar padded to bar_width + 1: 8 + bar_width in
    // all. The header is padded to the same width, so the columns line up.
    out << padded("time", time_width) << "  " << padded("connections", 8 + bar_width) << "  "
        << "queries in the interval\n";
    for (const Sample& s : rows) {
        std::string line = padded(s.time, time_width) + "  " +
                           right(std::to_string(s.connections), 6) + " " +
                           padded(bar(s.connections, max_conn, bar_width), bar_width + 1) + "  ";
        if (s.queries)
            line += right(std::to_string(*s.queries), 8) + " " +
                    bar(*s.queries, max_queries, bar_width);
        else
            line += right("-", 8);
        // Trailing blanks left by padding are cut from each line.
        out << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
    }
    out << "(" << rows.size() << (rows.size() == 1 ? " sample" : " samples")
        << "; queries are SELECT and EXECUTE requests since the sample before)\n";
    return out.str();
}

std::optional<size_t> stats_samples_arg(const std::string& arg) {
    if (arg.empty()) return kDefaultSamples;
    // Only digits are allowed, at most 4 of them, so "-1" and "+5" fail and strtoul cannot
    // overflow. The range check then keeps 1 to 1000; "0042" gives 42.
    if (arg.find_first_not_of("0123456789") != std::string::npos || arg.size() > 4)
        return std::nullopt;
    const size_t n = std::strtoul(arg.c_str(), nullptr, 10);
    if (n < 1 || n > kMaxSamples) return std::nullopt;
    return n;
}

}  // namespace kestrix::cli
