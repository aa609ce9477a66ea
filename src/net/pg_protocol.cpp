// pg_protocol.cpp - PostgreSQL sessions: start-up, the cleartext password
// login, framing of the client's messages and their dispatch, and writing
// the replies.
//
// Start-up: an SSLRequest is answered 'S' and TLS begins when the server has
// a certificate, else 'N'; a GSSENCRequest is answered 'N'; a CancelRequest
// interrupts the statement of the session whose key it carries and ends the
// connection without a reply. The start-up message names the user (a
// Kestrix user) and the database (made current as USE DATABASE would; a
// database named like the user that does not exist leaves the session
// without one, since clients send the user name when none was given).
//
// The password travels in clear, so it is asked for only on a TLS
// connection, or on a plain one when PG_CLEARTEXT_PASSWORD allows it (1,
// the default: from loopback addresses only; 2: from anywhere; 0: never).
// It is checked against the stored digest, and the login then passes the
// same throttling, connection limit and plug-in hook as the binary
// handshakes; a refusal is a FATAL ErrorResponse and the end of the session.
//
// Every message is framed with its announced length checked first: before
// login a message may not exceed a few KiB, after it PG_MAX_MESSAGE. A
// message that is too large, malformed or of an unknown type gets a FATAL
// ErrorResponse and ends that session only.
#include "net/pg_protocol.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/dbhelpers.h"
#include "core/digest.h"
#include "net/cancel.h"
#include "net/client.h"
#include "net/login.h"
#include "net/pg_wire.h"
#include "net/wire.h"
#include "query/pg_execute.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

constexpr size_t MAX_USERNAME = 255;

// Ends the session after a FATAL ErrorResponse.
void pg_fatal(client* c, const char* sqlstate, std::string_view message) {
    pg_put_error(c->pg->out, "FATAL", sqlstate, message);
    pg_flush(c);
    c->no_rearm = 1;
    client_disconnect(c);
}

bool is_loopback(const client* c) {
    return strncmp(c->address, "127.", 4) == 0 || strcmp(c->address, "::1") == 0;
}

bool cleartext_allowed(const client* c) {
    if (c->tls) return true;
    if (settings.pg_cleartext_password == PG_CLEARTEXT_ALWAYS) return true;
    return settings.pg_cleartext_password == PG_CLEARTEXT_LOOPBACK && is_loopback(c);
}

// SSLRequest: TLS begins when the server has a certificate.
void answer_ssl_request(client* c) {
    if (c->tls || !settings.tls_server || !settings.running) {
        c->pg->out += 'N';
        pg_flush(c);
        return;
    }
    c->pg->out += 'S';
    pg_flush(c);
    if (!detect_ssl_protocol(c, nullptr, 0)) {
        c->no_rearm = 1;
        client_disconnect(c);
    }
}

void read_startup_parameters(client* c, PgReader& r, std::string* user) {
    PgSession& s = *c->pg;
    for (;;) {
        const std::string_view key = r.cstr();
        if (!r.ok() || key.empty()) return;
        const std::string_view value = r.cstr();
        if (key == "user") *user = std::string(value.substr(0, MAX_USERNAME));
        if (key == "database") s.database = std::string(value.substr(0, 1024));
        if (key == "application_name") s.application_name = std::string(value.substr(0, 63));
    }
}

void handle_startup(client* c, std::string_view body) {
    PgReader r(body);
    const uint32_t code = r.u32();
    if (code == PG_SSL_REQUEST) return answer_ssl_request(c);
    if (code == PG_GSSENC_REQUEST) {
        c->pg->out += 'N';
        pg_flush(c);
        return;
    }
    if (code == PG_CANCEL_REQUEST) {
        const uint32_t id = r.u32(), secret = r.u32();
        if (r.ok()) cancel_request(id, secret);
        c->no_rearm = 1;
        client_disconnect(c);
        return;
    }
    if ((code >> 16) != 3)
        return pg_fatal(c, "0A000", "unsupported frontend protocol: this server speaks 3.0");
    std::string user;
    read_startup_parameters(c, r, &user);
    if (!r.ok()) return pg_fatal(c, "08P01", "invalid startup packet layout");
    if (user.empty()) return pg_fatal(c, "28000", "no user name specified in the startup packet");
    if (settings.ssl_connections_only && settings.tls_enabled && !c->tls)
        return pg_fatal(c, "28000", "Only SSL connections are currently allowed.");
    if (!cleartext_allowed(c))
        return pg_fatal(c, "28000",
                        "the password would travel in clear: connect with TLS (sslmode=require)");
    c->username = user;
    c->pg->phase = PG_PHASE_PASSWORD;
    pg_put_auth(c->pg->out, 3);  // AuthenticationCleartextPassword
    pg_flush(c);
}

void send_session_parameters(client* c) {
    std::string& out = c->pg->out;
    pg_put_auth(out, 0);
    pg_put_parameter_status(out, "server_version", "15.0");
    pg_put_parameter_status(out, "server_encoding", "UTF8");
    pg_put_parameter_status(out, "client_encoding", "UTF8");
    pg_put_parameter_status(out, "DateStyle", "ISO, MDY");
    pg_put_parameter_status(out, "IntervalStyle", "postgres");
    pg_put_parameter_status(out, "TimeZone", "UTC");
    pg_put_parameter_status(out, "integer_datetimes", "on");
    pg_put_parameter_status(out, "standard_conforming_strings", "on");
    pg_put_parameter_status(out, "is_superuser", c->is_admin ? "on" : "off");
    pg_put_parameter_status(out, "session_authorization", c->username);
    pg_put_parameter_status(out, "application_name", c->pg->application_name);
    const CancelKey key = cancel_key_of(c);
    pg_put_backend_key(out, key.id, key.secret);
}

// Makes the start-up message's database current; false after a FATAL reply.
bool use_startup_database(client* c) {
    PgSession& s = *c->pg;
    if (s.database.empty()) return true;
    if (kestrix_strengine(s.database.c_str()))
        return pg_fatal(c, "0A000", "databases of external engines are not served on this port"),
               false;
    if (s.database == c->username && !check_db_validname(s.database.c_str())) return true;
    std::string name = s.database;
    char* args[2] = {name.data(), nullptr};
    c->error_code = 0;
    c->error_msg[0] = 0;
    const int rc = DoUseDatabase(c, args, 111);
    if (rc == CMD_DONE || rc == CMD_REPLIED) return true;
    if (s.database == c->username && c->error_code == 7007) {
        c->error_code = 0;  // psql's default database: none
        c->error_msg[0] = 0;
        return true;
    }
    const int code = static_cast<int>(c->error_code);
    const char* message = c->error_msg[0] ? c->error_msg : "The database cannot be used.";
    pg_fatal(c, pg_sqlstate(code, 0, message), message);
    return false;
}

void handle_password(client* c, std::string_view body) {
    PgReader r(body);
    const std::string_view password = r.cstr();
    if (!r.ok()) return pg_fatal(c, "08P01", "invalid password message");
    const bool known = check_user_exists(c) != 0;
    const Sha1Digest once = sha1_bytes(password.data(), password.size());
    const Sha1Digest digest = sha1_bytes(once.data(), once.size());  // as stored
    const bool ok = known && CRYPTO_memcmp(digest.data(), c->pw_hash, 20) == 0;
    memset(c->pw_hash, 0, sizeof(c->pw_hash));
    // A refusal is replied (FATAL) and the session ended by the login code.
    if (!login_complete_password(c, ok, "pg")) return;
    c->pg->phase = PG_PHASE_READY;
    cancel_key_assign(c);
    if (!use_startup_database(c)) return;
    send_session_parameters(c);
    pg_put_ready(c->pg->out, 'I');
    pg_flush(c);
}

// One message of a logged-in session.
void handle_message(client* c, char type, std::string_view body) {
    PgSession& s = *c->pg;
    PgReader r(body);
    if (type == 'X') {
        c->no_rearm = 1;
        client_disconnect(c);
        return;
    }
    if (type == 'S') {
        pg_sync(c);
        pg_flush(c);
        return;
    }
    if (type == 'H') {
        pg_flush(c);
        return;
    }
    if (type == 'Q') {
        const std::string text(r.cstr());
        if (!r.ok()) return pg_fatal(c, "08P01", "invalid Query message");
        c->cmd_label = "PG QUERY";
        s.skip_to_sync = false;
        pg_simple_query(c, text);
        if (c->is_disconnecting) return;
        pg_put_ready(s.out, pg_transaction_status(c));
        pg_flush(c);
        return;
    }
    if (s.skip_to_sync) return;
    bool ok;
    switch (type) {
        case 'P':
            ok = pg_parse(c, r);
            break;
        case 'B':
            ok = pg_bind(c, r);
            break;
        case 'D':
            ok = pg_describe(c, r);
            break;
        case 'E':
            ok = pg_execute(c, r);
            break;
        case 'C':
            ok = pg_close(c, r);
            break;
        case 'd':
        case 'c':
        case 'f':
        case 'F':
            pg_send_error(c, "0A000", "COPY and function calls are not supported on this port");
            ok = false;
            break;
        default:
            return pg_fatal(c, "08P01", "invalid frontend message type");
    }
    if (!ok) s.skip_to_sync = true;
}

// Announced limit of the next message in the session's phase.
size_t message_limit(const PgSession& s) {
    switch (s.phase) {
        case PG_PHASE_STARTUP:
            return PG_MAX_STARTUP;
        case PG_PHASE_PASSWORD:
            return PG_MAX_PRELOGIN;
        default:
            return PG_MAX_MESSAGE;
    }
}

void serve_message(client* c, const PgFrame& f) {
    PgSession& s = *c->pg;
    client_update_time(c);
    tstart(&c->cmd_timer);
    switch (s.phase) {
        case PG_PHASE_STARTUP:
            return handle_startup(c, f.body);
        case PG_PHASE_PASSWORD:
            if (f.type != 'p') return pg_fatal(c, "08P01", "expected a password message");
            return handle_password(c, f.body);
        default:
            return handle_message(c, f.type, f.body);
    }
}

}  // namespace

void pg_session_start(client* c) {
    c->is_pg = 1;
    c->protocol_known = 1;
    c->pg = std::make_shared<PgSession>();
    c->autocommit = 1;  // every statement commits unless BEGIN opened a block
    c->timeout = 0;     // no statement time-out unless SET statement_timeout
}

bool pg_serve_input(client* c) {
    PgSession& s = *c->pg;
    for (;;) {
        if (c->is_disconnecting || c->no_rearm) return false;
        const std::string_view avail(s.in.data() + s.in_pos, s.in.size() - s.in_pos);
        PgFrame f;
        const PgFrameResult r = pg_frame(avail, s.phase == PG_PHASE_STARTUP, message_limit(s), &f);
        if (r == PG_FRAME_MORE) {
            s.in.erase(0, s.in_pos);
            s.in_pos = 0;
            if (s.in.capacity() > 4 * 65536 && s.in.size() < 65536) s.in.shrink_to_fit();
            return true;
        }
        if (r != PG_FRAME_OK) {
            pg_fatal(c, r == PG_FRAME_TOO_LARGE ? "54000" : "08P01",
                     r == PG_FRAME_TOO_LARGE ? "message too large" : "invalid message length");
            return false;
        }
        serve_message(c, f);
        s.in_pos += f.total;
    }
}

void pg_flush(client* c) {
    PgSession& s = *c->pg;
    if (s.hold_output || s.out.empty() || c->fd < 0) return;
    client_reset_iov(c);
    c->iov[0] = {s.out.data(), s.out.size()};
    c->iov_count = 1;
    c->to_write = s.out.size();
    socket_write(c);
    s.out.clear();
    if (s.out.capacity() > 4 * 1024 * 1024) std::string().swap(s.out);
}

int pg_capture_reply(client* c, int code, const void* buffer, size_t size) {
    PgSession& s = *c->pg;
    std::string message;
    if (code != 0 && buffer) {
        const char* text = static_cast<const char*>(buffer);
        message.assign(text, strnlen(text, size));
    }
    c->error_code = static_cast<uint32_t>(code);
    if (s.phase != PG_PHASE_READY) {
        // A refused login: the caller ends the session right after.
        if (code != 0) {
            if (message.empty())
                message = get_error_str(code) ? get_error_str(code) : "login refused";
            pg_put_error(s.out, "FATAL", pg_sqlstate(code, 0, message), message);
            pg_flush(c);
        }
        return 1;
    }
    s.replied = true;
    s.reply_code = code;
    s.reply_message = std::move(message);
    return 1;
}
