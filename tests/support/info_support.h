// info_support.h - small helpers shared by the tests of the server
// information, preference, log, statistics and debug commands.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/net_server.h"

namespace info_test {

using kestrix::Connection;
using kestrix::Cursor;

// The code and message a call throws; {0, ""} when it returns.
template <typename F>
std::pair<int, std::string> failure_of(F&& f) {
    try {
        f();
    } catch (const kestrix::Error& e) {
        return {e.code(), e.what()};
    }
    return {0, ""};
}

inline int exec_code(Connection& c, const std::string& text) {
    return error_code_of([&] { c.execute(text); });
}
inline int select_code(Connection& c, const std::string& text) {
    return error_code_of([&] { c.select(text); });
}
inline std::pair<int, std::string> exec_failure(Connection& c, const std::string& text) {
    return failure_of([&] { c.execute(text); });
}
inline std::pair<int, std::string> select_failure(Connection& c, const std::string& text) {
    return failure_of([&] { c.select(text); });
}

// The index of column `name` (the hidden rowid counts), or -1.
inline int column_of(const Cursor& c, const std::string& name) {
    for (size_t i = 0; i < c.columns.size(); ++i)
        if (c.columns[i].name == name) return static_cast<int>(i);
    return -1;
}

// Column `name` of every row, NULL as "NULL".
inline std::vector<std::string> column_values(const Cursor& c, const std::string& name) {
    std::vector<std::string> out;
    const int i = column_of(c, name);
    for (const auto& row : c.rows) out.push_back(i < 0 ? "<no column>" : row[i].value_or("NULL"));
    return out;
}

// The (key, value) rows of a key/value report, in order.
inline std::vector<std::pair<std::string, std::string>> key_values(const Cursor& c) {
    std::vector<std::pair<std::string, std::string>> out;
    const int k = column_of(c, "key"), v = column_of(c, "value");
    for (const auto& row : c.rows)
        out.emplace_back(row[k].value_or("NULL"), v < 0 ? "<no column>" : row[v].value_or("NULL"));
    return out;
}

// The value of `key` in a key/value report; nullopt when absent.
inline std::optional<std::string> value_of(const Cursor& c, const std::string& key) {
    for (const auto& [k, v] : key_values(c))
        if (k == key) return v;
    return std::nullopt;
}

// A user with password "pw" in a group "<name>_g" of its own holding
// `privileges` (names as GRANT takes them), made by `admin`.
inline void add_user(Connection& admin, const std::string& name,
                     const std::vector<std::string>& privileges = {}) {
    GrantList grants;
    for (const std::string& p : privileges) grants.push_back({"'" + p + "'", ""});
    create_user_in_own_group(admin, name, grants);
}

// Polls `done` every 20 ms until it holds or `ms` pass.
inline bool eventually(const std::function<bool()>& done, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace info_test
