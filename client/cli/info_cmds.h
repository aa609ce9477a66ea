// info_cmds.h - the backslash commands that show the connection and the
// server: \conninfo (this connection, from both ends), \info (SHOW INFO as a
// key/value table) and \stats (a text chart of the last statistics samples).
//
// The texts are built by pure functions from the cursors the server sends,
// so they can be checked without a server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kestrix_client.h"

namespace kestrix::cli {

// What this side knows about its connection.
struct ConnectionInfo {
    std::string host;
    int port = 0;
    std::string user;
    KeyType key = KeyType::kNone;
    Protocol protocol = Protocol::v2011;
    // Whether the connection runs over TLS: the client library connects over
    // plain TCP only, so this stays false until it offers TLS.
    bool tls = false;
};

// \conninfo: this side's view, then the server's view of the session from a
// SHOW MY INFO cursor (left out when the server did not answer).
std::string conninfo_text(const ConnectionInfo& info, const Cursor* my_info);

// \stats: a chart of the last `samples` rows of a SHOW SERVER STATS cursor -
// the connections at each sample and the queries (SELECT and EXECUTE
// requests) since the sample before - with bars `bar_width` characters wide
// at most.
std::string stats_chart(const Cursor& server_stats, size_t samples, size_t bar_width = 30);

// The number of samples \stats shows for its argument ("" for the default);
// nullopt when the argument is not a count from 1 to 1000.
std::optional<size_t> stats_samples_arg(const std::string& arg);

}  // namespace kestrix::cli
