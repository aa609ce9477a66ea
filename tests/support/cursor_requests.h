// cursor_requests.h - the raw requests of a result read reply by reply: the
// SELECT that starts it and the CHUNK that continues it, for tests that look
// at each reply's header.
#pragma once

#include <cstdint>
#include <string>

#include "kestrix_client.h"

inline kestrix::Request select_request(const std::string& sql, uint8_t flags = 0) {
    kestrix::Request r;
    r.command = kestrix::cmd::kSelect;
    r.flags = flags;
    r.fields = {kestrix::text_field(sql)};
    return r;
}

inline kestrix::Request chunk_request(uint8_t flags = 0) {
    kestrix::Request r;
    r.command = kestrix::cmd::kChunk;
    r.selector = kestrix::kChunkOrdinary;
    r.flags = flags;
    return r;
}
