// client.h - the client session record and the functions around it.
//
// One `client` exists per accepted connection, from accept to disconnect. It
// is created by client_accept, registered in the session registry and in the
// in-memory Clients table, and freed only by the teardown that ends
// client_disconnect. Any thread holding a bare session pointer checks the
// registry under `settings.workers_mutex` before touching the record.
//
// A session is served by at most one worker at a time (one-shot event
// registration). While a worker serves it, `serving` is set; a disconnect
// requested from another thread then only unregisters the session and shuts
// its socket down, and the serving worker completes the teardown when the
// request ends. The socket is re-armed by the worker as its very last touch
// of the record, so no other thread can free it under the worker; it is
// re-armed after every request that did not end the session, including the
// ones that get no reply (STEPVM), so the session stays usable.
//
// The sweeper (the scheduler thread) may claim a session that no worker
// serves (client_claim_when): it is then marked served by the sweeper, a
// worker handed the session meanwhile waits in client_serve_begin until
// client_release, and a disconnect from elsewhere is completed by that
// release. A claimed session is never re-armed by its release: its
// registration is still armed from the last request.
//
// Bytes move through `transport`, a table of read/write/close functions:
// plain TCP, or TLS (net/tls_transport.cpp) once a handshake was detected.
// Reads never wait: a request arrives in as many pieces as the peer sends,
// kept in the session (`header_got`, `inbuf_used`) between wake-ups, and is
// dispatched only once whole. A worker that finds no more
// bytes hands the session back to the event queue, so a peer that stops in
// the middle of a request holds no thread. The session's last activity is
// refreshed only when a whole request has arrived: a stalled partial request
// ages like an idle session and ends with the ping time-out.
//
// Before login a body may not exceed PRELOGIN_MAX_BODY bytes; after login it
// is bounded by MAX_COMMANDLEN (or, for chunk and parameter transfers, by a
// fixed ceiling) and the input buffer grows as its bytes arrive: at most
// twice the bytes already read, or the minimum buffer size.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/authorizer_state.h"
#include "core/dbref.h"
#include "net/json.h"
#include "query/stmt_cache.h"
#include "server/stats.h"

struct client;
struct cursor;
struct TlsSession;
struct PgSession;

// How a session's bytes move. Every function answers like read/writev and
// never waits: with nothing to move it answers -1 with errno EAGAIN.
struct Transport {
    const char* name;
    ssize_t (*read)(client* c, void* buf, size_t len);
    ssize_t (*writev)(client* c, const struct iovec* iov, int count);
    void (*close)(client* c);
    // Request bytes the transport already took off the socket and holds:
    // the socket will not wake the session for them, so the worker serves
    // them before it hands the session back.
    size_t (*buffered)(const client* c);
};
extern const Transport tcp_transport;
extern const Transport tls_transport;

// Operations spanning several requests (`pending_op`).
enum : uint32_t {
    PENDING_NONE = 666,
    PENDING_CURSOR = 2,
    PENDING_BINARY_PARAMS = 13,
    PENDING_CURSOR_DONE = 14,
    PENDING_UPLOAD = 15,
    PENDING_DOWNLOAD = 16,
    PENDING_VM_BLOB = 51,
};

// Request command codes (header byte 8).
enum : int {
    CMD_ENVELOPE = 1,
    CMD_SELECT = 2,
    CMD_EXECUTE = 3,
    CMD_CLOSE = 7,
    CMD_PING = 8,
    CMD_CHUNK = 9,
    CMD_CHUNK_2 = 10,
    CMD_STEPVM = 11,
    CMD_STEPVM_2 = 12,
    CMD_CHUNK_BIND = 19,
    CMD_CONNECT_1 = 20,
    CMD_CONNECT_2 = 21,
    CMD_CONNECT_ENC_1 = 22,
    CMD_CONNECT_ENC_2 = 23,
    CMD_TOKEN_CONNECT_1 = 40,
    CMD_TOKEN_CONNECT_2 = 41,
    CMD_TOKEN_CONNECT_ENC_1 = 42,
    CMD_TOKEN_CONNECT_ENC_2 = 43,
    CMD_VM_PREPARE = 50,
    CMD_VM_BIND = 51,
    CMD_VM_EXECUTE = 52,
    CMD_VM_SELECT = 53,
    CMD_VM_CLOSE = 54,
    CMD_VM_RESET = 55,
};

// Reply and error codes.
enum : int {
    REPLY_OK = 0,
    REPLY_END_CHUNK = 777,
    ERR_TIMEOUT = 7001,
    ERR_READ = 7002,
    ERR_MEMORY = 7003,
    ERR_FIELDS = 7005,
    ERR_FIELD_DATA = 7006,
    ERR_SQLITE = 7009,
    ERR_ZLIB = 7013,
    ERR_AES = 7014,
    ERR_GENERIC = 7015,
    ERR_WRONG_COMMAND = 7016,
    ERR_MAX_CONNECTIONS = 7020,
    ERR_BAD_LOGIN = 7056,
    ERR_CONNECTION_DISABLED = 7057,
    ERR_TOKEN = 7058,
    ERR_USER_DISABLED_TEMP = 7062,
    ERR_USER_DISABLED_PERM = 7063,
};

// Where the login handshake of a session stands.
enum : int {
    LOGIN_NONE = 0,
    LOGIN_CLEAR_PHASE1 = 1,    // challenge sent; pw_hash holds the expected response
    LOGIN_ENCRYPT_PHASE1 = 2,  // session key agreed; pw_hash holds the digest D
    LOGIN_DONE = 3,
};

constexpr size_t HEADER_SIZE = 32;
// Largest body accepted before login: every login request fits, with a user
// name of 255 bytes and a token of several KiB.
constexpr uint32_t PRELOGIN_MAX_BODY = 8192;
constexpr int AUTH_CACHE_SIZE = 50;
constexpr size_t ERROR_MSG_SIZE = 512;

// The fields the write-ticket queue shares with the session (id, dbref,
// timeout, is_waiting, is_disconnecting, ticket, lock_wait_time) come from
// dbref_session; `id` starts at 1 and is never reused, `timeout` is 12 seconds
// until a request header or SET TIMEOUT TO changes it.
struct client : dbref_session {
    client() { timeout = 12; }
    uint32_t transaction_id = 0;  // open transaction, 0 when none
    sqlite3* db = nullptr;        // current database
    sqlite3* scratch_db = nullptr;
    sqlite3* tempdb = nullptr;
    struct cursor* cursor = nullptr;  // pending chunked result (query/cursor.h)

    uint32_t protocol_known = 0;
    int fd = -1;
    const Transport* transport = &tcp_transport;
    struct tls* tls = nullptr;          // TLS connection context, NULL for plain TCP
    TlsSession* tls_session = nullptr;  // the TLS transport's state (net/tls_transport.cpp)
    int tls_handshakes = 0;             // 1 after the handshake, more when the client renegotiates
    int tls_busy = 0;
    uint32_t is_json = 0;
    // JSON requests (net/json_protocol.cpp): the object being read is
    // scanned as its bytes arrive; bytes after it wait in json_carry for the
    // next request; json_sql is the current request's unescaped statement.
    JsonScan json_scan;
    std::chrono::steady_clock::time_point json_started;
    std::string json_carry;
    std::string json_sql;
    std::string json_reply;  // the reply being written
    // PostgreSQL sessions (net/pg_protocol.h): accepted on the PostgreSQL
    // port; their protocol state, freed with the session.
    uint32_t is_pg = 0;
    std::shared_ptr<PgSession> pg;

    uint32_t client_version = 3;  // 3 = "2007", 4 = "2011"
    uint32_t client_type = 0;
    int32_t ping_timeout = 300;  // seconds
    uint32_t pending_op = PENDING_NONE;
    std::atomic<uint32_t> drop_requested{0};
    std::atomic<int> no_rearm{0};
    int autocommit = 0;
    uint32_t in_transaction = 0;
    int explicit_transaction = 0;  // opened by BEGIN: lasts until COMMIT or ROLLBACK
    int is_select = 0;
    int busy_timeout_set = 0;     // SQLite busy time-out last applied to db
    int trace_installed = 0;      // the restore-journal trace hook is on db
    int restore_deferring = 0;    // a client statement steps: its journal entry waits
    std::string restore_pending;  // ... here, until it has run without error
    int64_t last_rowid = 0;       // of the last EXECUTE
    int changes = 0;              // of the last EXECUTE
    int delete_authorized = 0;    // the authorizer allowed a DELETE in this statement
    AuthorizerState authz;        // the rest of the authorizer's memory (core/authorizer_state.h)
    int skip_lock_check = 0;      // record-lock triggers are off (VACUUM)
    char language[3] = {};        // SET LANGUAGE TO
    int busy = 0;
    int backup_running = 0;

    // The file or database transfer in place (commands/transfer.h); one per session.
    int transfer_active = 0;
    int xfer_kind = 0;                    // TransferKind
    int xfer_is_file = 0;                 // 1 for FILE transfers, 0 for database transfers
    int xfer_fd = -1;                     // the file being written or read
    int xfer_replace = 0;                 // FILE UPLOAD ... WITH REPLACE
    int64_t xfer_total = 0;               // bytes uploaded so far
    int64_t xfer_limit = 0;               // MAX_UPLOAD_FILESIZE of a FILE upload, 0 none
    std::string xfer_name;                // the client-given name (the snapshot's for a download)
    std::string xfer_path;                // upload: the temporary file; download: the file read
    std::string xfer_target;              // upload: where the finished file goes
    std::vector<unsigned char> blob_buf;  // download buffer
    sqlite3_stmt* vm = nullptr;           // prepared statement (query/prepared.h), NULL when none
    int32_t vm_generation = 0;            // privilege generation the statement was authorized under
    int64_t blob_query_id = 0;  // announced binary-parameter statement (query/blob.h), 0: none
    // A request body larger than a value may be (query/blob.h): its bytes are
    // read and dropped, and the request is answered with an error.
    bool body_refused = false;
    stmt_cache stmts;  // idle compiled queries of `db` (query/stmt_cache.h)

    // Newest registration of a locked table whose lock triggers `db` has (core/locks.h).
    int64_t locked_tables_id = 0;
    // External engine connection (ext/engines.h): `ext_conn` is the engine's
    // handle, NULL when the session is not on an engine.
    void* ext_conn = nullptr;
    struct engine_record* ext_engine = nullptr;
    std::string ext_dbname;    // "engine" or "engine_database"
    std::string ext_conninfo;  // connection text used, kept for reconnecting; may hold a password

    // Identity.
    std::string token;  // login token, empty when none
    int32_t userid = 0;
    char group_ids[48] = {};
    int32_t privilege_stamp = 0;
    int is_admin = 0;
    int is_db_admin = 0;
    std::string db_admin_databases;
    // Answers of recent privilege checks, keyed by the SHA-1 of the check's
    // group list, code list, database and table; emptied at every reload of
    // the rights and otherwise overwritten round robin.
    unsigned char auth_cache_keys[AUTH_CACHE_SIZE][20] = {};
    int auth_cache_results[AUTH_CACHE_SIZE] = {};
    int auth_cache_next = 0;
    int auth_cache_used = 0;  // filled entries, at most AUTH_CACHE_SIZE
    std::string username;     // at most 255 bytes
    char address[48] = {};

    // The reply being built.
    uint32_t error_code = 0;
    char error_msg[ERROR_MSG_SIZE] = {};

    // The request being read and decoded.
    unsigned char req_header[HEADER_SIZE] = {};
    unsigned char reply_header[HEADER_SIZE] = {};
    uint32_t body_len = 0;
    size_t header_got = 0;             // header bytes of the request being read
    bool header_done = false;          // the header is whole; the body is being read
    std::vector<unsigned char> inbuf;  // inbuf.size() is the buffer capacity
    size_t inbuf_used = 0;             // valid bytes (after decoding: the usable body)
    uint32_t nfields = 0;
    std::vector<uint32_t> field_sizes;
    std::vector<size_t> field_offsets;  // into inbuf
    int command = 0;                    // command code after the envelope is resolved
    int selector = 0;
    int request_flags = 0;
    const char* sql = nullptr;  // statement of the current request (points into inbuf)

    // Packet encryption.
    int32_t enc_type = 0;
    int32_t session_enc_type = -1;
    unsigned char session_key[32] = {};
    size_t session_key_len = 0;  // 0 until the encrypted handshake agreed a key

    // Login.
    std::atomic<int> login_state{LOGIN_NONE};  // read by the sweeps of other threads
    bool login_user_known = false;             // phase 1 found the user
    unsigned char challenge[20] = {};
    unsigned char pw_hash[20] = {};

    // The reply being written.
    struct iovec iov[3] = {};
    int iov_first = 0;
    int iov_count = 0;
    size_t to_write = 0;
    size_t written = 0;
    std::vector<unsigned char> reply_packet;  // IV + ciphertext, or a compressed copy

    const char* cmd_label = "";
    int server_side = 0;
    Timer cmd_timer;

    // Serving and teardown, guarded by settings.workers_mutex.
    int serving = 0;             // REQUIRES: workers_mutex held
    int teardown_deferred = 0;   // REQUIRES: workers_mutex held
    pthread_t serving_thread{};  // REQUIRES: workers_mutex held
    time_t last_activity_stamp = 0;

    // What the session-limit sweeps read (net/sweep.cpp). The first three
    // are set when a request ends; REQUIRES: workers_mutex held.
    using SteadyTime = std::chrono::steady_clock::time_point;
    int login_done = 0;                     // the last request left the session logged in
    SteadyTime login_wait_start;            // since when a login is awaited
    SteadyTime idle_since;                  // end of the last request (accept before the first)
    std::atomic<int> statement_running{0};  // a statement of it is stepping (query/watch.h)
};

// Session life cycle (session.cpp).
client* client_init();
// `is_pg`: the connection came to the PostgreSQL port.
int client_accept(int fd, const char* address, int is_pg);
void increase_connections(client* c);
void client_resetstate(client* c);
void client_disconnect(client* c);
void client_closesocket(client* c);
void client_close_database(client* c);
int client_is_disconnected(client* c, int remove);
void client_reinsert(client* c);
client* client_id2ptr(uint32_t id);
void client_update_time(client* c);
void client_setprotocol(client* c, char* buffer, size_t size);
void update_connection(client* c);

// The session registry: live sessions by id and by address, mirrored by the
// Clients rows. registry_find answers the session of `id` or NULL (the
// pointer may only be used through client_serve_begin, which checks again).
client* registry_find(uint32_t id);
// Disconnects the session registered under `id`, if any; `drop` marks it
// as dropped by an error or hang-up event.
void client_disconnect_id(uint32_t id, int drop);

// Serving a session on a worker (session.cpp). client_serve_begin answers
// the session when `c` with `id` is still registered and may be read, after
// marking it served; client_serve_end re-arms or tears it down.
client* client_serve_begin(client* c, uint32_t id);
void client_serve_end(client* c);

// The sweeper's side (session.cpp). Predicates run under workers_mutex: they
// may read the fields guarded by it, and every field of a session whose
// `serving` is 0 (no worker touches it then).
using SessionPredicate = std::function<bool(const client& c)>;
// Ids of the registered sessions at this moment.
std::vector<uint32_t> registry_ids();
// Disconnects the session `id` when it is registered, not already being
// disconnected and `pred` holds; answers whether it did.
bool client_disconnect_when(uint32_t id, const SessionPredicate& pred);
// Claims the session `id` when it is registered, served by nobody, not being
// disconnected and `pred` holds: the caller may then use it like a worker
// (without reading or writing its socket) until client_release.
client* client_claim_when(uint32_t id, const SessionPredicate& pred);
void client_release(client* c);

// Reply helpers (reply.cpp).
void client_reset_iov(client* c);
void client_seterror(client* c, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void client_sendack(client* c, int code);
void client_sendreply(client* c, int code, const char* message);
void client_senderror(client* c);
int client_senddata(client* c, int code, const void* buffer, size_t size, int flags);
// Every reply passes here first: a commit of the session is answered only
// once it is durable (core/group_commit.h). False when the sync failed; the
// session is then disconnected instead of answered.
bool client_reply_durable(client* c);
const unsigned char* client_getfield(client* c, uint32_t n, uint32_t* size);
// Field n as text: up to its first NUL, never past its size.
std::string client_getfield_text(client* c, uint32_t n);

// Request path (socket.cpp, dispatch.cpp).
void socket_read(client* c);
int socket_write(client* c);
int fatal_socket_error(client* c);
int detect_protocol(client* c);
int detect_ssl_protocol(client* c, const unsigned char* bytes, size_t n);
int command_decode(client* c);
void command_process(client* c);
void command_ping(client* c);

// JSON protocol (json_protocol.cpp): interprets the tokenized request in
// inbuf and dispatches it; the JSON renderings of the reply helpers.
void command_decode_json(client* c, const jsmntok_t* tokens, unsigned int ntokens);
int client_senddata_json(client* c, int code, const char* message);
int client_sendcursor_json(client* c, std::string text);

// A client event in the log for this session (log_request.cpp).
void log_client(client* c, const char* description, const char* operation, int level,
                double seconds);
