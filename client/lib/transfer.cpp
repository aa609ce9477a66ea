// transfer.cpp - file and database uploads and downloads over CHUNK requests.
//
// Upload: the start command is acknowledged, then every piece is a CHUNK
// request (command 9, code 25) whose body is the data itself, acknowledged
// with 0; up to `window` pieces travel ahead of their acknowledgements. A
// refused piece ends the transfer on the server, which then leaves the
// pieces already on their way unanswered, so the client stops counting on
// their replies. The closing request (command 10) is answered 0 once the
// file took its name.
//
// Download: the start command is acknowledged and followed at once by the
// first piece (reply flag 0x20); each CHUNK request asks for the next one and
// the end comes as a 777 reply. Requests past the end are left unanswered by
// the server, so asking ahead is safe.
//
// When this side fails mid-transfer (a local read or write), ABORT CHUNK ends
// the transfer on the server; its acknowledgement is the one reply without
// the partial flag that is not 777, so the replies still on their way are
// read up to it and the connection stays in step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kestrix_client.h"

namespace kestrix {

namespace {

constexpr uint8_t kChunkAbortCode = 26;

Error server_error(const Reply& rep) {
    std::string msg = rep.message();
    return Error(rep.header.code, msg.empty() ? "error " + std::to_string(rep.header.code) : msg);
}

Request chunk_request(uint8_t command, uint8_t flags = 0) {
    Request r;
    r.command = command;
    r.selector = kChunkOrdinary;
    r.flags = flags;
    r.raw_body = std::string();
    return r;
}

// Ends the server's transfer after a local failure and reads the replies
// still owed up to the acknowledgement of ABORT CHUNK.
void abort_in_step(Connection& conn) {
    Request r;
    r.command = cmd::kExecute;
    r.fields = {text_field("ABORT CHUNK")};
    conn.send(r);
    for (;;) {
        Reply rep = conn.receive();
        if (rep.header.code != kEndOfChunks && !(rep.header.flags & kReplyPartial)) return;
    }
}

// A local file descriptor, closed on scope exit.
class LocalFile {
public:
    explicit LocalFile(int fd) : fd_(fd) {}
    ~LocalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    int fd() const { return fd_; }
    // Closes now; false when the close reported an error.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

Error local_error(const std::string& what, const std::string& path) {
    return Error(Error::kUsage, what + " " + path + ": " + std::strerror(errno));
}

std::string quoted_name(const std::string& name) {
    return name;  // names of files and databases carry no blanks or quotes
}

void upload_local(Connection& conn, const std::string& start, const std::string& local_path,
                  const TransferOptions& opts) {
    LocalFile in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.fd() < 0 || fstat(in.fd(), &st) != 0) throw local_error("cannot open", local_path);
    TransferSource source = [&](char* buf, size_t len) -> size_t {
        for (;;) {
            const ssize_t n = ::read(in.fd(), buf, len);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) throw local_error("cannot read", local_path);
        }
    };
    upload_stream(conn, start, source, static_cast<uint64_t>(st.st_size), opts);
}

uint64_t download_local(Connection& conn, const std::string& start, const std::string& local_path,
                        const TransferOptions& opts) {
    // The bytes go to a side file that takes the name once it is whole.
    const std::string part = local_path + ".part";
    LocalFile out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd() < 0) throw local_error("cannot create", part);
    TransferSink sink = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(out.fd(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw local_error("cannot write", part);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    };
    try {
        const uint64_t got = download_stream(conn, start, sink, opts);
        if (!out.close()) throw local_error("cannot write", part);
        if (std::rename(part.c_str(), local_path.c_str()) != 0)
            throw local_error("cannot rename to", local_path);
        return got;
    } catch (...) {
        out.close();
        ::unlink(part.c_str());
        throw;
    }
}

}  // namespace

void upload_stream(Connection& conn, std::string_view start, const TransferSource& source,
                   uint64_t total, const TransferOptions& opts) {
    conn.execute(start);
    const size_t piece = opts.piece_size > 0 ? opts.piece_size : 1u << 20;
    const int window = opts.window > 0 ? opts.window : 1;
    int in_flight = 0;
    uint64_t sent = 0;
    // Reads one owed acknowledgement; a refusal ends the transfer.
    auto settle = [&]() {
        Reply rep = conn.receive();
        --in_flight;
        if (rep.header.code != 0) throw server_error(rep);
    };
    Request r = chunk_request(cmd::kChunk);
    std::string& body = *r.raw_body;
    try {
        for (;;) {
            body.resize(piece);
            const size_t n = source(body.data(), piece);
            if (n == 0) break;
            body.resize(n);
            conn.send(r);
            ++in_flight;
            sent += n;
            if (in_flight >= window) settle();
            if (opts.progress) opts.progress(sent, total);
        }
        while (in_flight > 0) settle();
    } catch (const Error& e) {
        if (e.code() < 0 && e.code() != Error::kUsage) throw;  // the connection is gone
        if (e.code() > 0) throw;  // refused: the server dropped the transfer already
        while (in_flight > 0) {
            Reply rep = conn.receive();
            --in_flight;
            if (rep.header.code != 0) throw;  // the server dropped it meanwhile
        }
        abort_in_step(conn);
        throw;
    }
    Reply end = conn.roundtrip(chunk_request(cmd::kChunkEnd));
    if (end.header.code != 0) throw server_error(end);
}

uint64_t download_stream(Connection& conn, std::string_view start, const TransferSink& sink,
                         const TransferOptions& opts) {
    conn.execute(start);
    const int window = opts.window > 0 ? opts.window : 1;
    const Request next = chunk_request(cmd::kChunk, opts.compressed ? kReqCompressed : 0);
    // The first piece comes unasked; the requests ahead of it go now.
    for (int i = 1; i < window; ++i) conn.send(next);
    uint64_t got = 0;
    for (;;) {
        Reply rep = conn.receive();
        if (rep.header.code == kEndOfChunks) return got;
        if (rep.header.code != 0) throw server_error(rep);
        if (!(rep.header.flags & kReplyPartial))
            throw Error(Error::kProtocol, "download piece without the partial flag");
        conn.send(next);
        try {
            sink(rep.payload);
        } catch (const Error& e) {
            if (e.code() != Error::kUsage) throw;
            abort_in_step(conn);
            throw;
        }
        got += rep.payload.size();
        if (opts.progress) opts.progress(got, 0);
    }
}

void upload_file(Connection& conn, const std::string& local_path, const std::string& name,
                 const TransferOptions& opts) {
    upload_local(conn, "FILE UPLOAD " + quoted_name(name) + (opts.replace ? " WITH REPLACE" : ""),
                 local_path, opts);
}

void upload_database(Connection& conn, const std::string& local_path, const std::string& name,
                     const TransferOptions& opts) {
    upload_local(conn, "UPLOAD DATABASE " + quoted_name(name), local_path, opts);
}

uint64_t download_file(Connection& conn, const std::string& name, const std::string& local_path,
                       const TransferOptions& opts) {
    TransferOptions o = opts;
    if (opts.progress) {
        // The size is known in advance for a file of the area.
        uint64_t total = 0;
        Cursor info = conn.select("SHOW FILE INFO " + quoted_name(name));
        const size_t key = info.columns.size() - 2, value = key + 1;  // the last two
        for (const Row& row : info.rows)
            if (info.columns.size() >= 2 && row.size() == info.columns.size() && row[key] &&
                *row[key] == "size" && row[value])
                total = std::strtoull(row[value]->c_str(), nullptr, 10);
        o.progress = [&opts, total](uint64_t done, uint64_t) { opts.progress(done, total); };
    }
    return download_local(conn, "FILE DOWNLOAD " + quoted_name(name), local_path, o);
}

uint64_t download_database(Connection& conn, const std::string& name, const std::string& local_path,
                           const TransferOptions& opts) {
    return download_local(conn, "DOWNLOAD DATABASE " + quoted_name(name), local_path, opts);
}

}  // namespace kestrix
