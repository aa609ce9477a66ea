// pg_cluster.h - a private PostgreSQL cluster for benchmarks: initdb in a
// temporary folder, a free loopback port, fsync and synchronous_commit at
// their durable defaults. As root the folder belongs to the postgres user
// and the server programs run as that user (they refuse to run as root).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/server_process.h"

// Owns one temporary cluster: start must run first, and stop (also run by the destructor) shuts
// down only a server that start got running, then deletes the folder even when start failed
// partway.
class PgCluster {
public:
    bool start(std::string* why) {
        bin_ = bin_dir();
        if (bin_.empty()) return fail(why, "PostgreSQL is not installed");
        // mkdtemp overwrites the trailing XXXXXX in place, so the array must be writable; dir_
        // then holds the path it created.
        char tmpl[] = "/tmp/kestrix-pgbench-XXXXXX";
        if (!mkdtemp(tmpl)) return fail(why, "mkdtemp");
        dir_ = tmpl;
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (!pw || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                return fail(why, "no postgres user");
            // Every command that run executes gets this prefix, so initdb, pg_ctl and createdb run
            // as postgres; for other users the prefix stays empty.
            as_user_ = "runuser -u postgres -- ";
        }
        port_ = free_tcp_port();
        if (!run(bin_ + "/initdb -D " + sh(dir_ + "/pg") +
                 " -A trust -U kestrix -E UTF8 --locale=C"))
            return fail(why, "initdb");
        const std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                                    " -c listen_addresses=127.0.0.1 -c fsync=on"
                                    " -c synchronous_commit=on -c max_connections=200";
        if (!run(bin_ + "/pg_ctl -D " + sh(dir_ + "/pg") + " -o " + sh(options) + " -l " +
                 sh(dir_ + "/log") + " -w -t 60 start"))
            return fail(why, "pg_ctl start");
        // Set before createdb so that a failed createdb still lets stop shut the server down.
        started_ = true;
        if (!run(bin_ + "/createdb -h 127.0.0.1 -p " + std::to_string(port_) + " -U kestrix bench"))
            return fail(why, "createdb");
        return true;
    }
    void stop() {
        if (started_) run(bin_ + "/pg_ctl -D " + sh(dir_ + "/pg") + " -m fast -w stop");
        started_ = false;
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }
    ~PgCluster() { stop(); }
    std::string conninfo() const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " user=kestrix dbname=bench";
    }

private:
    static std::string bin_dir() {
        std::string best;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string bin = e.path().string() + "/bin";
            // The greatest path by string comparison wins; the result is empty when the folder is
            // missing or holds no pg_ctl.
            if (std::filesystem::exists(bin + "/pg_ctl") && bin > best) best = bin;
        }
        return best;
    }
    static std::string sh(const std::string& word) {
        std::string out = "'";
        // Each embedded quote becomes '\'' (close, escaped quote, reopen), so a word a'b turns
        // into 'a'\''b'.
        for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return out + "'";
    }
    bool run(const std::string& command) {
        // Each command's output is appended to commands.out, which fail reads back to explain an
        // error.
        const std::string line = as_user_ + command + " >>" + sh(dir_ + "/commands.out") + " 2>&1";
        return std::system(line.c_str()) == 0;
    }
    bool fail(std::string* why, const std::string& what) {
        *why = what + " " + (dir_.empty() ? "" : read_text_file(dir_ + "/commands.out"));
        return false;
    }
    std::string bin_, dir_, as_user_;
    int port_ = 0;
    bool started_ = false;
};
