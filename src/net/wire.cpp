// wire.cpp - header parsing, body decoding and reply building of the binary
// protocol. All multi-byte integers on the wire are big-endian. Sizes coming
// from the peer are checked in 64-bit arithmetic before any byte is touched.
#include "net/wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "net/cipher.h"

// Reads four bytes most significant first, widening each to 32 bits before shifting so the top
// byte cannot land in a sign bit; for example bytes 00 00 01 02 give 258.
uint32_t wire_be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// p[0] and p[1] are promoted to int before the shift, so the result fits before narrowing; for
// example bytes 01 02 give 258.
uint16_t wire_be16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The inverse of wire_be32: 258 is stored as 00 00 01 02; p must have room for four bytes.
void wire_put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void wire_put_be16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The length test comes first, so memcmp never reads past a buffer shorter than the signature.
bool wire_has_signature(const unsigned char* bytes, size_t n) {
    return n >= 4 && memcmp(bytes, "SQLS", 4) == 0;
}

// Reads fixed offsets of a header that must hold WIRE_HEADER_SIZE bytes: length at 4, command 8,
// selector 9, flags 10, bind type 12, encryption 13, version 14, client type 15, field count 16,
// uncompressed size 20, timeout 24, bind index 28; bytes 0 to 3 and 11 are not read here.
RequestHeader wire_parse_header(const unsigned char* h) {
    RequestHeader r;
    r.body_len = wire_be32(h + 4);
    r.command = h[8];
    r.selector = h[9];
    r.flags = h[10];
    r.bind_type = h[12];
    r.encryption = h[13];
    r.client_version = h[14];
    r.client_type = h[15];
    r.nfields = wire_be32(h + 16);
    r.uncompressed = wire_be32(h + 20);
    r.timeout = wire_be32(h + 24);
    r.bind_index = wire_be16(h + 28);
    return r;
}

uint32_t wire_field_count(const RequestHeader& h) {
    // Command 9, and command 19 with selector 27, carry no field-size array, so their announced
    // nfields is ignored and wire_decode_body reads no sizes for them.
    if (h.command == 9 || (h.command == 19 && h.selector == 27)) return 0;
    return h.nfields;
}

namespace {

// No deflate stream inflates to more than about 1032 times its size.
constexpr uint64_t MAX_INFLATE_RATIO = 1032;
// Added to the ratio bound so that even a very short input gets a little room; for example 100
// input bytes allow at most 100 * 1032 + 64 = 103264 bytes.
constexpr uint64_t INFLATE_SLACK = 64;

// Inflates buf[0 .. len) into a new buffer that replaces `buf`. The buffer is
// sized by the announced size, but never beyond what `len` bytes can inflate
// to: a short body announcing megabytes reserves only what it could hold.
WireDecode inflate_body(const RequestHeader& h, std::vector<unsigned char>& buf, size_t len,
                        const DecodeLimits& limits, size_t* usable) {
    // Checked before any allocation, so an oversized announcement costs nothing.
    if (h.uncompressed > limits.max_inflated) return WIRE_BAD_INFLATE;
    const uint64_t possible = static_cast<uint64_t>(len) * MAX_INFLATE_RATIO + INFLATE_SLACK;
    // For example an announced 4,000,000 bytes from a 100-byte body reserves only 103264 bytes
    // (plus 1024 below), while an honest small announcement is taken as it is.
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(h.uncompressed, possible));
    std::vector<unsigned char> out;
    try {
        // The 1024 extra bytes and the floor of min_buffer_size give the output some headroom; if
        // the real stream inflates past the buffer, uncompress fails and the body is refused
        // rather than grown.
        out.resize(std::max<size_t>(expected + 1024, limits.min_buffer_size));
    } catch (const std::bad_alloc&) {
        return WIRE_BAD_INFLATE;
    }
    uLongf dest = static_cast<uLongf>(out.size());
    // uncompress expects a zlib-wrapped stream; any failure, including output that does not fit,
    // leaves `buf` untouched because only `out` was written.
    if (uncompress(out.data(), &dest, buf.data(), static_cast<uLong>(len)) != Z_OK)
        return WIRE_BAD_INFLATE;
    // After the swap the old compressed bytes are freed with `out`, and every offset the caller
    // computes indexes the inflated buffer.
    buf.swap(out);
    *usable = dest;
    return WIRE_OK;
}

}  // namespace

WireDecode wire_decode_body(const RequestHeader& h, std::vector<unsigned char>& buf,
                            const unsigned char* key, size_t keylen, const DecodeLimits& limits,
                            DecodedBody* out) {
    *out = DecodedBody{};
    // An empty body yields a decoded body with no fields and usable 0.
    if (h.body_len == 0) return WIRE_OK;
    // The caller must have read the whole announced body into `buf`.
    if (buf.size() < h.body_len) return WIRE_BAD_NFIELDS;
    const uint32_t nfields = wire_field_count(h);
    // 64-bit so that a field count of 0xFFFFFFFF cannot wrap; for example 3 fields need 12 bytes,
    // so a 10-byte body is refused here.
    const uint64_t array_len = 4ull * nfields;
    if (array_len > h.body_len) return WIRE_BAD_NFIELDS;
    size_t usable = h.body_len;

    // Only the bytes after the field-size array are decrypted, so the size array itself stays
    // readable; the last WIRE_IV_SIZE bytes of the region are not handed to decrypt_buffer and
    // drop out of the usable body.
    if (h.encryption != 0 && h.command != 1) {
        size_t region = h.body_len - static_cast<size_t>(array_len);
        if (region < WIRE_IV_SIZE || keylen == 0) return WIRE_BAD_CIPHER;
        if (!decrypt_buffer(key, keylen, buf.data() + array_len, region - WIRE_IV_SIZE))
            return WIRE_BAD_CIPHER;
        usable -= WIRE_IV_SIZE;
    }
    // Inflation runs after decryption and over the first `usable` bytes from the start of the
    // buffer, so the size array is read from the inflated bytes.
    if ((h.flags & REQ_FLAG_COMPRESSED) && h.uncompressed != 0) {
        WireDecode rc = inflate_body(h, buf, usable, limits, &usable);
        if (rc != WIRE_OK) return rc;
        // Rechecked because the inflated body may be shorter than the field-size array it must now
        // hold.
        if (array_len > usable) return WIRE_BAD_NFIELDS;
    }

    out->nfields = nfields;
    out->sizes.resize(nfields);
    out->offsets.resize(nfields);
    uint64_t offset = array_len;
    // Fields follow the array back to back; for example sizes 5 and 3 after an 8-byte array give
    // offsets 8 and 13 and need usable of at least 16.
    for (uint32_t i = 0; i < nfields; ++i) {
        uint32_t size = wire_be32(buf.data() + 4ull * i);
        // offset is 64-bit, so adding a 32-bit size cannot wrap before the comparison.
        if (offset + size > usable) return WIRE_FIELD_BOUNDS;
        out->sizes[i] = size;
        out->offsets[i] = static_cast<size_t>(offset);
        offset += size;
    }
    out->usable = usable;
    return WIRE_OK;
}

namespace {

bool compress_payload(const ReplyPlan& plan, ReplyParts* out) {
    // compressBound is zlib's worst case, so compress2 cannot run out of room; the packet is then
    // shrunk to the real size.
    uLongf bound = compressBound(static_cast<uLong>(plan.size));
    out->packet.resize(bound);
    if (compress2(out->packet.data(), &bound, static_cast<const Bytef*>(plan.payload),
                  static_cast<uLong>(plan.size), Z_DEFAULT_COMPRESSION) != Z_OK) {
        // Clearing the packet on failure lets wire_build_reply fall back to sending the clear
        // payload.
        out->packet.clear();
        return false;
    }
    out->packet.resize(bound);
    return true;
}

}  // namespace

bool wire_build_reply(const ReplyPlan& plan, ReplyParts* out) {
    unsigned char* h = out->header;
    // Zeroing the whole header leaves every byte not written below at 0, including bytes 24 to 27
    // for cursor replies.
    memset(h, 0, WIRE_HEADER_SIZE);
    memcpy(h, "SQLS", 4);
    uint8_t flags = static_cast<uint8_t>(plan.flags | REPLY_FLAG_ALWAYS);
    const bool has_payload = plan.payload != nullptr && plan.size > 0;
    // Encryption needs both a request encryption byte and a key, and is skipped for empty payloads
    // and for code 777.
    const bool encrypt = plan.enc_type != 0 && plan.keylen != 0 && has_payload && plan.code != 777;
    out->packet.clear();
    out->uses_packet = false;
    out->payload = static_cast<const unsigned char*>(plan.payload);
    out->payload_len = has_payload ? plan.size : 0;
    uint32_t uncompressed = 0;

    // The packet holds the IV first and then a copy of the payload, so the caller's payload is
    // never changed; plan.iv must point at WIRE_IV_SIZE bytes.
    if (encrypt) {
        out->packet.resize(WIRE_IV_SIZE + plan.size);
        memcpy(out->packet.data(), plan.iv, WIRE_IV_SIZE);
        memcpy(out->packet.data() + WIRE_IV_SIZE, plan.payload, plan.size);
        if (!encrypt_buffer(plan.key, plan.keylen, out->packet.data(), plan.size)) return false;
        out->uses_packet = true;
    } else if (has_payload && plan.compress && (plan.flags & REPLY_FLAG_PARTIAL) &&
               plan.code != 777 && compress_payload(plan, out)) {
        out->uses_packet = true;
        flags |= REPLY_FLAG_COMPRESSED;
        // The uncompressed size goes into bytes 12 to 15 so the peer can size its inflate buffer;
        // it stays 0 otherwise.
        uncompressed = static_cast<uint32_t>(plan.size);
    }
    if (out->uses_packet) {
        out->payload = out->packet.data();
        out->payload_len = out->packet.size();
    }
    // A code 777 reply announces no payload even when one was given.
    if (plan.code == 777) out->payload_len = 0;

    // Reply layout: length at 4, code at 8 (16 bits), flags 10, encryption byte 11, uncompressed
    // size 12, rows 16, columns 20.
    wire_put_be32(h + 4, static_cast<uint32_t>(out->payload_len));
    wire_put_be16(h + 8, static_cast<uint16_t>(plan.code));
    h[10] = flags;
    h[11] = encrypt ? static_cast<unsigned char>(plan.enc_type) : 0;
    wire_put_be32(h + 12, uncompressed);
    wire_put_be32(h + 16, plan.rows);
    wire_put_be32(h + 20, plan.columns);
    // Only non-cursor replies write bytes 24 to 27: 1 when the code is 0 and some payload follows,
    // else 0.
    if (!plan.cursor) wire_put_be32(h + 24, (plan.code == 0 && out->payload_len > 0) ? 1 : 0);
    return true;
}

const char* get_error_str(int code) {
    static const struct {
        int code;
        const char* text;
    } MESSAGES[] = {
        {7001, "A timeout error has occured."},
        {7002, "Error while reading command from the client."},
        {7003, "Not enough memory to complete the requested operation."},
        {7005, "The client request is badly formed (wrong number of fields)."},
        {7006, "The client request is badly formed (incorrect field data)."},
        {7007, "Databases not found."},
        {7008, "Authentication failed."},
        {7009, "An internal error has occured in the SQLite engine."},
        {7011, "An internal error has occured inside the virtual machine."},
        {7012, "Incompatible protocol version."},
        {7013, "An internal error has occured in the zlib engine."},
        {7014, "An internal error has occured in the AES engine"},
        {7016, "Wrong command."},
        {7019, "The maximum number of allowed databases has been reached."},
        {7020, "The maximum number of allowed connections has been reached."},
        {7021, "Not enough privileges to complete the requested operation."},
        {7022, "Not enough privileges to complete the requested operation."},
        {7023, "SELECT statement empty or badly formed."},
        {7024, "The selected record is already locked."},
        {7025, "Wrong context for the requested operation."},
        {7026, "Syntax error for the requested command."},
        {7027, "The selected database is stopped."},
        {7028, "Database already exists."},
        {7029, "The selected database is currently in use."},
        {7030, "The operation couldn't be completed because no database has been selected."},
        {7032, "Empty SQL statement."},
        {7033, "Unknown user."},
        {7034, "Unknown group."},
        {7035, "Couldn't create user."},
        {7036, "Couldn't drop user."},
        {7037, "Duplicate username."},
        {7039, "Couldn't create database."},
        {7040, "Wrong sequence of commands."},
        {7041, "Duplicate group."},
        {7042, "Couldn't open database."},
        {7043, "Couldn't read server info."},
        {7044, "Couldn't drop group."},
        {7045, "Unrecognized privilege."},
        {7046, "Incomplete SQL statement."},
        {7047, "Incorrect number of arguments."},
        {7056, "Incorrect username or password."},
        {7057, "Current connection type is disabled."},
        {7058, "Token authorization failed."},
        {7666,
         "A lock timeout error has occured. You should send a RESET ERROR command in order to "
         "clear this error."},
    };
    // A linear scan of the table; a code without an entry, such as 7050, gives nullptr, and 7021
    // and 7022 share one text.
    for (const auto& m : MESSAGES)
        if (m.code == code) return m.text;
    return nullptr;
}
