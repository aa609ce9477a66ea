// backup_helpers.h - small helpers shared by the backup, schedule and restore
// suites: running commands for their error code, reading results as text,
// users with grants, and the files of a folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrix_client.h"
#include "support/net_server.h"

namespace backup_test {

using kestrix::Connection;
using Rows = std::vector<std::vector<std::string>>;

inline int exec_code(Connection& c, const std::string& text) {
    return error_code_of([&] { c.execute(text); });
}

inline int select_code(Connection& c, const std::string& text) {
    return error_code_of([&] { c.select(text); });
}

// The error message of a statement ("" when it succeeds).
inline std::string exec_message(Connection& c, const std::string& text) {
    try {
        c.execute(text);
    } catch (const kestrix::Error& e) {
        return e.what();
    }
    return "";
}

// The rows of a query as texts ("NULL" for NULL), without the hidden rowid.
inline Rows rows_of(Connection& c, const std::string& sql) {
    kestrix::Cursor cur = c.select(sql);
    Rows out;
    for (const auto& row : cur.rows) {
        std::vector<std::string> r;
        for (size_t i = cur.has_rowid ? 1 : 0; i < row.size(); ++i)
            r.push_back(row[i] ? *row[i] : "NULL");
        out.push_back(std::move(r));
    }
    return out;
}

// The names in `folder`, sorted ("" entries for a missing folder: none).
inline std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> files_starting(const std::string& folder, const std::string& p) {
    std::vector<std::string> out;
    for (const auto& n : files_in(folder))
        if (n.rfind(p, 0) == 0) out.push_back(n);
    return out;
}

// Polls `cond` until it holds; false after `ms`.
inline bool wait_until(const std::function<bool()>& cond, int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Admin-side set-up of a user "name" (password "pw") in group "name_g" with
// `grants` (tails after "GRANT x TO GROUP g").
inline void add_user(Connection& admin, const std::string& name, const GrantList& grants = {}) {
    create_user_in_own_group(admin, name, grants);
}

// Commands sent before login are refused and change nothing.
inline void expect_refused_before_login(const NetServer& server,
                                        const std::vector<std::string>& commands) {
    for (const auto& text : commands) {
        Connection c = server.connect();
        EXPECT_NE(exec_code(c, text), 0) << text;
    }
}

}  // namespace backup_test
