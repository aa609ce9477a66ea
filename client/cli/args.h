// args.h - the command line of kestrix-cli.
//
// Passwords never come from the command line: the client reads
// KESTRIX_PASSWORD or asks on the terminal without echo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrix_client.h"
#include "render.h"

namespace kestrix::cli {

// One -c or -f, in command-line order.
struct Action {
    enum class Kind { kCommand, kFile };
    Kind kind = Kind::kCommand;
    std::string text;  // the statements, or the file name ("-" is standard input)
    bool operator==(const Action&) const = default;
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 4430;
    std::string user = "admin";
    KeyType key = KeyType::kNone;         // -e aes128|aes192|aes256
    std::optional<std::string> command;   // the last -c "statement"
    std::optional<std::string> file;      // the last -f FILE ("-" is standard input)
    std::vector<Action> actions;          // every -c and -f, run in this order
    std::optional<std::string> database;  // -d DATABASE: USE DATABASE after login
    std::optional<std::string> output;    // -o FILE: results go to FILE
    RenderOptions render;                 // --csv, --json, -A, -F, -x, --null
    bool single_transaction = false;      // --single-transaction
    bool autocommit = false;              // -a: ENABLE AUTOCOMMIT after login
    bool bail = false;                    // -b: stop a script at the first error
    TlsOptions tls;                       // --tls, --tls-ca, --tls-cert, --tls-key
    bool help = false;                    // --help
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is valid
};

ParseResult parse_args(const std::vector<std::string>& args);
std::string usage_text();

}  // namespace kestrix::cli
