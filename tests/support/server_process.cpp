// server_process.cpp - starting and stopping the real server in tests.
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

int decode_status(int status) {
    // Gives the exit code of a normal exit and -1 for a signal, e.g. a process ended by SIGKILL
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for `pid` up to `timeout_ms`; the raw status or -1 on time-out.
bool wait_for(pid_t pid, int timeout_ms, int* status) {
    // Polls with WNOHANG every 10 ms. On time-out the child is left unreaped and `status` is not
    // written.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& cwd,
            const std::map<std::string, std::string>& env, const std::string& out,
            const std::string& err) {
    pid_t pid = fork();
    // The parent gets the child pid back, or -1 if fork failed. Only the child runs the lines
    // below.
    if (pid != 0) return pid;
    // A chdir failure exits with 127, the same code as a failed execv, so callers see both as
    // status 127.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child's stdout and stderr go to the truncated files, which the test then reads back.
    dup2(o, 1);
    dup2(e, 2);
    int devnull = open("/dev/null", O_RDONLY);
    // stdin comes from /dev/null, so the child never waits on the test's terminal.
    dup2(devnull, 0);
    // The inherited variable is removed before `env` is applied, so a test gets it only by passing
    // it explicitly, as TlsSetUp does.
    unsetenv("KESTRIX_ADMIN_PASSWORD");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so `bin` must be a path. On success this never returns.
    execv(bin.c_str(), argv.data());
    _exit(127);
}

}  // namespace

TempDir::TempDir() {
    char tmpl[] = "/tmp/kestrix-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // A file that cannot be opened yields an empty string.
    return ss.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool wait_for_file_text(const std::string& path, const std::string& text, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The file is read at least once, even with a zero time-out. A substring anywhere in the
        // file counts.
        if (read_text_file(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // Binding port 0 lets the kernel pick a free port, which getsockname then reports.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // True only when something is listening on that loopback port.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

RunResult run_kestrix(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env, int timeout_ms) {
    // The output files live in a private folder that is removed on return, after both files are
    // read.
    TempDir io;
    std::string out = io.file("out"), err = io.file("err");
    pid_t pid = spawn(KESTRIX_BINARY, args, cwd, env, out, err);
    RunResult r;
    int status = 0;
    // On time-out the child is killed and reaped, and exit_status keeps its default of -1.
    if (wait_for(pid, timeout_ms, &status)) {
        r.exit_status = decode_status(status);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.out = read_text_file(out);
    r.err = read_text_file(err);
    return r;
}

ServerProcess::ServerProcess(const TempDir& dir, std::vector<std::string> extra,
                             std::map<std::string, std::string> env)
    : dir_(dir.path()),
      extra_(std::move(extra)),
      env_(std::move(env)),
      binary_(KESTRIX_BINARY),
      port_(free_tcp_port()) {
    out_path_ = dir_ + "/server.out";
    err_path_ = dir_ + "/server.err";
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        // A process still running at destruction is killed outright and reaped, so none outlives
        // the test.
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

// By default this gives {"-x", dir, "-s", dir/kestrix.settings, "-d", dir/db, "-p", port} followed
// by `extra`. Custom arguments replace all of that, and -p PORT is still appended last.
std::vector<std::string> ServerProcess::args() const {
    std::vector<std::string> a;
    if (custom_args_) {
        a = *custom_args_;
        a.push_back("-p");
        a.push_back(std::to_string(port_));
        return a;
    }
    a = {"-x", dir_, "-s", settings_path(), "-d", dir_ + "/db", "-p", std::to_string(port_)};
    a.insert(a.end(), extra_.begin(), extra_.end());
    return a;
}

bool ServerProcess::start(int timeout_ms) {
    // Emptied before the child exists, so that an earlier server's output in
    // the same folder is never taken for this one's.
    write_text_file(out_path_, "");
    write_text_file(err_path_, "");
    // The child runs with `dir_` as its working folder.
    pid_ = spawn(binary_, args(), dir_, env_, out_path_, err_path_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        // The process ended before listening. Its status is kept and pid_ is cleared, so wait_exit
        // returns that status and the destructor sends no signal.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = decode_status(status);
            pid_ = -1;
            return false;
        }
        // Printed once the socket listens (connections are queued until the
        // accept loop takes them).
        if (out().find("listening on ") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On time-out the process keeps running with pid_ set, so stop or the destructor still ends
    // it.
    return false;
}

void ServerProcess::send_signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int ServerProcess::wait_exit(int timeout_ms) {
    // Once the process has been reaped, the remembered status is returned; it is -1 if the process
    // never ran.
    if (pid_ <= 0) return status_;
    int status = 0;
    // On time-out pid_ is kept, so a later call or the destructor can still reap the process.
    if (!wait_for(pid_, timeout_ms, &status)) return -1;
    pid_ = -1;
    status_ = decode_status(status);
    return status_;
}

int ServerProcess::stop(int timeout_ms) {
    send_signal(SIGTERM);
    return wait_exit(timeout_ms);
}
