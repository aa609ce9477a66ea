// tls_transport.h - what the rest of the server asks of a TLS session.
//
// The transport itself is `tls_transport` (net/client.h); a session gets it
// from detect_ssl_protocol when its first bytes are a TLS handshake record.
#pragma once

#include <string>

struct client;

// True when the session's last read failed because the client started a
// new handshake while SSL_DISABLE_RENEGOTATION is on.
bool tls_renegotiation_refused(const client* c);
// "SSL (version - Cipher: name)" of a TLS session ("N/A" for what is not
// known yet), "" for a plain one.
std::string tls_connection_text(const client* c);
