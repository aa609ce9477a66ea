// reply.cpp - the reply helpers every handler uses and the field access of
// the decoded request.
//
// One reply per request: the helpers build the header (and the encrypted or
// compressed packet) with wire_build_reply, log the finished request, and
// write the pieces with one vectored write. The session's error_code and
// error_msg describe the reply being sent, for the log.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dbref.h"
#include "net/client.h"
#include "net/pg_protocol.h"
#include "net/random.h"
#include "net/wire.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

// Last fallback text for an error reply, used when the caller gives no message and get_error_str
// has none for the code.
const char* const UNKNOWN_ERROR = "An unknown error occured.";

}  // namespace

// Empties the vectored-write plan so that a new reply starts without pieces left over from the
// last one.
void client_reset_iov(client* c) {
    memset(c->iov, 0, sizeof(c->iov));
    c->iov_first = 0;
    c->iov_count = 0;
    c->to_write = 0;
    c->written = 0;
}

// The code is stored even when `format` is null; the message is then left as it was. vsnprintf
// cuts a long message to fit error_msg.
void client_seterror(client* c, int code, const char* format, ...) {
    c->error_code = static_cast<uint32_t>(code);
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(c->error_msg, sizeof(c->error_msg), format, ap);
    va_end(ap);
}

// A reply may not go out before its commit is durable. If making the commit durable fails, the
// session is closed and false tells the caller to send nothing.
bool client_reply_durable(client* c) {
    if (!c->commit_pending) return true;
    const int rc = dbref_commit_durable(c, c->db);
    if (rc == SQLITE_OK) return true;
    log_system((std::string("A commit could not be made durable (") + sqlite3_errstr(rc) +
                "); the session is closed unanswered.")
                   .c_str());
    client_disconnect(c);
    return false;
}

// PostgreSQL sessions capture the reply and JSON sessions get a code and message. All others get a
// framed binary reply written with one vectored write. The answer is 0 whenever nothing was
// written.
int client_senddata(client* c, int code, const void* buffer, size_t size, int flags) {
    if (!client_reply_durable(c)) return 0;
    if (c->is_pg) return pg_capture_reply(c, code, buffer, size);
    if (c->is_json) {
        // JSON replies carry a code and, for an error, its message.
        std::string message;
        // strnlen stops at the first NUL or at `size`. An empty text is passed on as null.
        if (code != 0 && buffer) {
            const char* text = static_cast<const char*>(buffer);
            message.assign(text, strnlen(text, size));
        }
        return client_senddata_json(c, code, message.empty() ? nullptr : message.c_str());
    }
    client_reset_iov(c);
    unsigned char iv[WIRE_IV_SIZE];
    ReplyPlan plan;
    plan.code = code;
    plan.payload = buffer;
    plan.size = buffer ? size : 0;
    plan.flags = static_cast<uint8_t>(flags);
    plan.enc_type = c->enc_type;
    plan.key = c->session_key;
    plan.keylen = c->session_key_len;
    plan.compress = (c->request_flags & REQ_FLAG_COMPRESSED) != 0;
    // Each encrypted reply with a payload gets a fresh IV from the kernel. An empty payload or an
    // end-of-chunk reply gets none.
    if (plan.enc_type != 0 && plan.keylen != 0 && plan.size > 0 && code != REPLY_END_CHUNK) {
        rand_fill_16(iv);
        plan.iv = iv;
    }
    ReplyParts parts;
    if (!wire_build_reply(plan, &parts)) {
        client_disconnect(c);
        return 0;
    }
    // The iovec entries point into the session record, so the header and packet are kept there
    // rather than in locals, which die when this call returns.
    memcpy(c->reply_header, parts.header, HEADER_SIZE);
    c->reply_packet = std::move(parts.packet);
    const unsigned char* payload = parts.uses_packet ? c->reply_packet.data() : parts.payload;
    c->iov[0] = {c->reply_header, HEADER_SIZE};
    c->iov_count = 1;
    // An ack without a payload is one piece, so to_write is just HEADER_SIZE.
    if (parts.payload_len > 0) {
        c->iov[1] = {const_cast<unsigned char*>(payload), parts.payload_len};
        c->iov_count = 2;
    }
    c->to_write = HEADER_SIZE + parts.payload_len;
    c->error_code = static_cast<uint32_t>(code);
    if (settings.log_verbosity != 0 || debugging()) log_write(c);
    return socket_write(c);
}

void client_sendack(client* c, int code) {
    client_senddata(c, code, nullptr, 0, 0);
}

void client_sendreply(client* c, int code, const char* message) {
    if (code == 0) {
        client_sendack(c, 0);
        return;
    }
    // When the caller passes error_msg itself, copying it onto itself is skipped. Otherwise the
    // text comes from the caller, then the code's lookup, then UNKNOWN_ERROR.
    if (message != c->error_msg) {
        if (!message) message = get_error_str(code);
        if (!message) message = UNKNOWN_ERROR;
        snprintf(c->error_msg, sizeof(c->error_msg), "%s", message);
    }
    c->error_code = static_cast<uint32_t>(code);
    client_senddata(c, code, c->error_msg, strlen(c->error_msg) + 1, 0);
}

// An empty error_msg becomes null, so client_sendreply looks the text up by code.
void client_senderror(client* c) {
    client_sendreply(c, static_cast<int>(c->error_code), c->error_msg[0] ? c->error_msg : nullptr);
}

// Fields are numbered from 1. A field number of 0 or past the stored fields answers null and a
// size of 0. The pointer stays valid only while inbuf is not resized.
const unsigned char* client_getfield(client* c, uint32_t n, uint32_t* size) {
    if (n == 0 || n > c->nfields || n > c->field_sizes.size()) {
        if (size) *size = 0;
        return nullptr;
    }
    if (size) *size = c->field_sizes[n - 1];
    return c->inbuf.data() + c->field_offsets[n - 1];
}

// The text stops at the first NUL: a 6-byte field "ab\0cd\0" gives "ab". A missing field gives an
// empty string.
std::string client_getfield_text(client* c, uint32_t n) {
    uint32_t size = 0;
    const unsigned char* p = client_getfield(c, n, &size);
    if (!p) return std::string();
    const void* nul = memchr(p, 0, size);
    size_t len = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) : size;
    return std::string(reinterpret_cast<const char*>(p), len);
}
