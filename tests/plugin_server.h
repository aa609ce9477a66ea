// plugin_server.h - a test server whose plug-ins and engines folders are
// filled before it starts, with its log as a text file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrix_client.h"
#include "support/net_server.h"
#include "support/server_process.h"

namespace plugin_test {

namespace fs = std::filesystem;

// A module built with the tests (example or fixture).
inline std::string module_path(const std::string& file) {
    return std::string(KESTRIX_MODULES_DIR) + "/" + file;
}

class ExtServer {
public:
    ExtServer() {
        fs::create_directories(dir_.file("plugins"));
        fs::create_directories(dir_.file("engines"));
        proc_ = std::make_unique<ServerProcess>(
            dir_, std::vector<std::string>{"-f", "TEXT", "-e", dir_.file("log.txt")},
            std::map<std::string, std::string>{{"KESTRIX_ADMIN_PASSWORD", kAdminPassword}});
    }
    ~ExtServer() {
        if (running_) proc_->stop();
        const std::string err = proc_->err();
        if (expect_clean_stderr && (err.find("AddressSanitizer") != std::string::npos ||
                                    err.find("runtime error:") != std::string::npos))
            ADD_FAILURE() << "the server reported:\n" << err;
    }
    // Cleared by a test that makes the server fault on purpose.
    bool expect_clean_stderr = true;

    // Copies a built module into the plug-ins (or engines) folder as `as`.
    void install(const std::string& module, const std::string& as,
                 const std::string& folder = "plugins") const {
        fs::copy_file(module_path(module), dir_.file(folder + "/" + as),
                      fs::copy_options::overwrite_existing);
    }
    void install_engine(const std::string& module, const std::string& as) const {
        install(module, as, "engines");
    }

    bool start() {
        running_ = proc_->start();
        return running_;
    }
    int stop() {
        running_ = false;
        return proc_->stop();
    }
    bool restart() {
        stop();
        return start();
    }

    kestrix::Connection connect() const {
        return kestrix::Connection::open("127.0.0.1", proc_->port());
    }
    kestrix::Connection login(const std::string& user = kAdminUser,
                              const std::string& password = kAdminPassword) const {
        kestrix::Connection c = connect();
        c.login({user, password, kestrix::KeyType::kNone, std::nullopt});
        return c;
    }
    std::string log() const { return read_text_file(dir_.file("log.txt")); }
    const TempDir& dir() const { return dir_; }
    ServerProcess& process() { return *proc_; }
    int port() const { return proc_->port(); }

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> proc_;
    bool running_ = false;
};

// Writes a package file: Package(first row) and one Executables row per
// (name, object file) pair; an empty object path stores a zero-length object.
inline void make_package(const std::string& path, const char* name, const char* type,
                         const std::vector<std::pair<std::string, std::string>>& objects,
                         const char* version = nullptr) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Package (stamp, name, description, copyright, version, "
                           "type); CREATE TABLE Executables (name, linux64code, linux32code);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Package VALUES (1, ?1, 'package text', NULL, ?2, ?3);", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, version, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, type, -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    for (const auto& [exe, file] : objects) {
        sqlite3_prepare_v2(db, "INSERT INTO Executables (name, linux64code) VALUES (?1, ?2);", -1,
                           &st, nullptr);
        std::string code = file.empty() ? std::string() : read_text_file(file);
        sqlite3_bind_text(st, 1, exe.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

// The error code of an execute, 0 for success.
inline int exec_code(kestrix::Connection& c, const std::string& sql) {
    return error_code_of([&] { c.execute(sql); });
}

// The error message of an execute ("" for success).
inline std::string exec_message(kestrix::Connection& c, const std::string& sql) {
    try {
        c.execute(sql);
    } catch (const kestrix::Error& e) {
        return e.what();
    }
    return "";
}

// The first column of the first row of a query, "<NULL>" for NULL.
inline std::string first_value(kestrix::Connection& c, const std::string& sql) {
    kestrix::Cursor cur = c.select(sql);
    if (cur.rows.empty()) return "<no row>";
    size_t col = cur.has_rowid ? 1 : 0;
    return cur.rows[0][col] ? *cur.rows[0][col] : "<NULL>";
}

}  // namespace plugin_test
