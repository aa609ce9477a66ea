// kestrix_client.h - the C++ client library of the Kestrix server.
//
// Owns: one blocking TCP connection per Connection object (optionally over
// TLS with server verification and a client certificate), the clear and
// encrypted login handshakes (protocols "2011" and "2007", AES-128/192/256
// session keys, token variants), packet encryption and compression of
// requests and replies, execute, select with cursor decoding and CHUNK
// continuation up to the 777 reply, ping, close, and raw request/reply access
// for tests. No global state: objects of different threads never share data.
//
// Errors: every failure throws kestrix::Error carrying a code - a server
// reply code (7056, an SQLite result code, ...) or one of the negative local
// codes below - and a message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cursor.h"
#include "error.h"
#include "socket.h"
#include "wire.h"

namespace kestrix {

// One reply, payload deciphered and inflated.
struct Reply {
    ReplyHeader header;
    std::string payload;
    // The message of an error reply, without its NUL.
    std::string message() const;
};

struct ConnectOptions {
    Protocol protocol = Protocol::v2011;
    uint32_t timeout_s = 12;          // sent in every request header
    int io_timeout_ms = 10000;        // a blocked read or write fails with kTimeout
    uint32_t max_reply = 256u << 20;  // bound on payload and inflated sizes
    TlsOptions tls;                   // TLS on the connection (socket.h)
};

struct LoginOptions {
    std::string user;
    std::string password;
    KeyType key = KeyType::kNone;  // kNone: clear handshake
    std::optional<std::string> token;
};

struct SelectOptions {
    bool server_side = false;  // one row per reply
    bool compressed = false;   // allow compressed replies
};

// What cancels a session's running statement from another connection: the
// session id and the secret the server handed it at login.
struct CancelKey {
    uint32_t id = 0;
    uint32_t secret = 0;
};

// Receives a result as it arrives: `part` holds the columns and the rows of
// one reply only (they are cleared before the next reply is decoded).
using RowSink = std::function<void(const Cursor& part)>;

class Connection {
public:
    // Opens a TCP connection; throws Error (kIo) when it cannot.
    static Connection open(const std::string& host, int port, ConnectOptions opts = {});
    // Takes over a connected socket (tests use one end of a socket pair).
    static Connection adopt(Socket s, ConnectOptions opts = {}) {
        return Connection(std::move(s), opts);
    }

    // Both handshakes; throws Error with the server's refusal code.
    void login(const LoginOptions& opts);
    void execute(std::string_view sql, bool compress = false);
    Cursor select(std::string_view sql, SelectOptions opts = {});
    // Like select, but hands each reply to `sink` and keeps none: memory stays
    // bounded by one reply whatever the result size. Answers the row count.
    // When `sink` throws, the rest of the result is read and dropped (the
    // server has no other way to end a chunked result) and the exception
    // goes on.
    uint64_t select_each(std::string_view sql, const RowSink& sink, SelectOptions opts = {});
    // The key that cancels this session's statements (after login).
    CancelKey cancel_key();
    // Opens a fresh connection to host:port and asks the server to interrupt
    // the statement of the session holding `key`. The server answers nothing
    // and closes the connection, whether or not the key matched.
    static void cancel(const std::string& host, int port, const CancelKey& key,
                       ConnectOptions opts = {});
    void ping();
    // Sends CLOSE, reads its acknowledgement and closes the socket.
    void close();

    // Raw access. `send` packs with the session's key (when one was agreed)
    // unless the request sets its own encryption byte.
    void send(const Request& r);
    void send_bytes(std::string_view bytes);
    Reply receive();
    Reply roundtrip(const Request& r) {
        send(r);
        return receive();
    }
    // Like roundtrip, but a non-zero code throws Error.
    Reply call(const Request& r);
    // True when the peer closes within `ms` (pending data is discarded).
    bool wait_closed(int ms);
    // True when a reply byte (or end of stream) is readable within `ms`.
    bool readable(int ms);

    // The time-out every request header carries: how many seconds the server
    // lets a write wait for the database's write lock (0: the server's
    // maximum). The server takes it from each request, so it is what
    // SET TIMEOUT TO has to change for the requests that follow; it does not
    // bound how long this side waits for a reply (see io_timeout_ms).
    void set_timeout(uint32_t seconds) { opts_.timeout_s = seconds; }
    uint32_t timeout() const { return opts_.timeout_s; }

    const SessionKey& session_key() const { return key_; }
    // Whether the connection runs over TLS, and its protocol and cipher
    // ("TLSv1.3, TLS_AES_256_GCM_SHA384"; "" without TLS).
    bool uses_tls() const { return sock_.uses_tls(); }
    std::string tls_description() const { return sock_.tls_description(); }
    Protocol protocol() const { return opts_.protocol; }
    Socket& socket() { return sock_; }

private:
    Connection(Socket s, ConnectOptions opts) : sock_(std::move(s)), opts_(opts) {}
    void clear_login(const LoginOptions& o);
    void encrypted_login(const LoginOptions& o);
    std::string read_payload(const ReplyHeader& h);
    // Keeps a decoded payload's buffer for the next reply when it is large:
    // a big result then does not map, fault in and unmap fresh memory for
    // every reply. One buffer, at most the largest reply seen, per connection.
    void recycle(std::string&& payload);

    Socket sock_;
    ConnectOptions opts_;
    SessionKey key_;
    std::string spare_;  // recycled payload buffer (empty when none)
};

}  // namespace kestrix

// ---- File and database transfers (transfer.cpp) ----
//
// Files of the session's upload area and whole databases move in pieces:
// a command starts the transfer, the pieces travel in CHUNK requests, a
// closing request (upload) or the 777 reply (download) ends it. Uploads keep
// a few pieces in flight ahead of their acknowledgements; downloads ask for a
// few pieces ahead. A failure throws Error and leaves the session without a
// transfer in place, so the connection stays usable.
namespace kestrix {

// Called after every piece with the bytes moved so far and the total (0 when
// the total is not known in advance, as for a database download).
using TransferProgress = std::function<void(uint64_t done, uint64_t total)>;

struct TransferOptions {
    size_t piece_size = 1u << 20;  // upload piece size
    int window = 4;                // pieces (or piece requests) in flight
    bool replace = false;          // FILE UPLOAD ... WITH REPLACE
    bool compressed = false;       // allow compressed download pieces (clear sessions)
    TransferProgress progress;     // may be empty
};

// Reads the next bytes of an upload into `buf` (at most `len`); 0 at the end.
using TransferSource = std::function<size_t(char* buf, size_t len)>;
// Takes the next bytes of a download.
using TransferSink = std::function<void(std::string_view bytes)>;

// Runs `start` (FILE UPLOAD x, UPLOAD DATABASE x) and sends what `source`
// gives as pieces, then the closing request.
void upload_stream(Connection& conn, std::string_view start, const TransferSource& source,
                   uint64_t total, const TransferOptions& opts = {});
// Runs `start` (FILE DOWNLOAD x, DOWNLOAD DATABASE x, DOWNLOAD BACKUP
// DATABASE x WITH TIMESTAMP t) and hands every piece to `sink`; answers the
// bytes received.
uint64_t download_stream(Connection& conn, std::string_view start, const TransferSink& sink,
                         const TransferOptions& opts = {});

// The local file at `local_path` becomes the file `name` of the upload area,
// or the new database `name`.
void upload_file(Connection& conn, const std::string& local_path, const std::string& name,
                 const TransferOptions& opts = {});
void upload_database(Connection& conn, const std::string& local_path, const std::string& name,
                     const TransferOptions& opts = {});
// The file `name` of the upload area, or a consistent copy of database
// `name`, is written to `local_path` (replaced only once it is whole).
uint64_t download_file(Connection& conn, const std::string& name, const std::string& local_path,
                       const TransferOptions& opts = {});
uint64_t download_database(Connection& conn, const std::string& name, const std::string& local_path,
                           const TransferOptions& opts = {});

}  // namespace kestrix

// ---------------------------------------------------------------------------
// Prepared statements, binary parameters and blob streaming (prepared.cpp).
//
// A session holds at most one prepared statement on the server: preparing
// another one (through any PreparedStatement of the same Connection)
// replaces it, and a select consumes it. Binds send numbers as their text
// (a double with 17 significant digits, so it converts back to the same
// value) and SQLite converts them by the column's affinity. Binary
// parameters send one value per CHUNK request after the statement was
// announced; the server collects them and runs the statement at finish().
// ---------------------------------------------------------------------------
#include <functional>

namespace kestrix {

namespace cmd {
inline constexpr uint8_t kChunkBind = 19;
inline constexpr uint8_t kVmPrepare = 50;
inline constexpr uint8_t kVmBind = 51;
inline constexpr uint8_t kVmExecute = 52;
inline constexpr uint8_t kVmSelect = 53;
inline constexpr uint8_t kVmClose = 54;
inline constexpr uint8_t kVmReset = 55;
}  // namespace cmd

// Request flag of an EXECUTE that announces binary parameters.
inline constexpr uint8_t kReqBinaryParams = 0x20;
inline constexpr uint8_t kChunkAbort = 26;
// Selectors of the chunk-bind request (command 19).
inline constexpr uint8_t kBindAnnounce = 0;
inline constexpr uint8_t kBindData = 27;
inline constexpr uint8_t kBindEnd = 28;
inline constexpr uint8_t kBindAbort = 29;

// Bind types of a VM bind (header byte 12).
enum class BindType : uint8_t {
    kInteger = 1,
    kDouble = 2,
    kText = 3,
    kBlob = 4,
    kNull = 5,
    kInt64 = 8,
    kZeroBlob = 9,
};

// The text a double travels as: 17 significant digits, exact on the way back.
std::string real_text(double v);

class PreparedStatement {
public:
    // Compiles `sql` on the server; throws Error with the server's code.
    PreparedStatement(Connection& c, std::string_view sql);

    void bind_int(int index, int64_t v);
    void bind_double(int index, double v);
    void bind_text(int index, std::string_view v);
    void bind_blob(int index, std::string_view bytes);
    void bind_null(int index);
    void bind_zeroblob(int index, uint32_t size);
    // One bind request as given (tests): `value` is field 1, absent for none.
    Reply bind_raw(int index, uint8_t type, const std::optional<std::string>& value);

    // Runs the statement once (it must answer no rows); the server then
    // resets it and clears its bindings, so it can be bound and run again.
    void execute();
    // Opens the statement as a cursor and reads the whole result; the
    // statement is gone afterwards.
    Cursor select();
    // Clears the bindings and rewinds the statement.
    void reset();
    // Finalizes the statement on the server.
    void close();

private:
    void bind(int index, BindType type, std::string_view value);
    Connection& c_;
    // A bind succeeded since the last execute: the server then takes bind
    // requests larger than its command-length limit.
    bool bound_ = false;
};

// One binary parameter.
struct BinaryValue {
    enum class Type : uint8_t { kInt64 = 1, kDouble = 2, kText = 3, kBlob = 4, kNull = 5 };
    Type type = Type::kNull;
    std::string bytes;  // the number's text, the text or the blob

    static BinaryValue integer(int64_t v) { return {Type::kInt64, std::to_string(v)}; }
    static BinaryValue real(double v) { return {Type::kDouble, real_text(v)}; }
    static BinaryValue text(std::string_view v) { return {Type::kText, std::string(v)}; }
    static BinaryValue blob(std::string_view v) { return {Type::kBlob, std::string(v)}; }
    static BinaryValue null() { return {Type::kNull, {}}; }
};

// Reads up to `cap` bytes into `out`; answers how many (0 only at the end).
using BlobReader = std::function<size_t(char* out, size_t cap)>;

// A statement with binary parameters, from announcement to finish or abort.
class BinaryExecute {
public:
    // How the statement is announced: an EXECUTE with the binary-parameter
    // flag, or a chunk-bind request with selector 0.
    enum class Announce { kExecuteFlag, kChunkBind };
    BinaryExecute(Connection& c, std::string_view sql, Announce how = Announce::kExecuteFlag);

    // The next parameter as a typed chunk (19/27).
    void add(const BinaryValue& v);
    // The next parameter as a blob in a plain data chunk (command 9).
    void add_blob(std::string_view bytes);
    // The next parameter as a blob of `size` bytes read from `reader` while
    // it is sent, so it is never held whole on this side (on an enciphered
    // session it is, since the cipher needs the whole value).
    void add_blob_stream(uint64_t size, const BlobReader& reader);
    // Runs the statement with the values sent; throws Error on failure.
    void finish();
    // Drops the values sent; the server acknowledges.
    void abort();

private:
    Connection& c_;
};

// Announces `sql`, sends `values` as typed chunks and runs it.
void execute_binary(Connection& c, std::string_view sql, const std::vector<BinaryValue>& values);

}  // namespace kestrix
