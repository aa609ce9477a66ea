// tls.h - the TLS server context (settings.tls_config, settings.tls_server).
//
// Owns the libtls configuration and server context from start-up to
// shutdown. The connection layer (net/tls_transport.cpp) accepts sessions
// with settings.tls_server while it is set.
#pragma once

// Builds the context from the certificate, key and CA root files; 1 when TLS
// is ready, 0 when it stays off (the reason is logged).
int kestrix_tls_init();
// Releases the context and the configuration. Called once at shutdown.
void ssl_uninitialize();
// The TLS library's version text.
const char* ssl_version();
const char* kestrix_tls_version();
