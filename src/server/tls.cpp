// tls.cpp - the TLS server context, built once at start-up.
//
// The context is made from three PEM files of the data folder, each
// replaced by its option when given: the certificate "kestrix.pem" (-m), its
// key "kestrix_key.pem" (-M; without it the certificate file must hold the
// key too) and the CA root "root.pem" (-a). A CA root turns client
// certificates on: required, or with -P only verified when a client offers
// one. Everything else (protocols, ciphers, sessions) stays at the library's
// defaults.
//
// Invariants: `settings.tls_server` is non-NULL only once the context is
// configured and ready, so the connection layer may accept TLS sessions
// exactly when it is set. Every failure leaves TLS off for the run, says why
// on the system log and the log output, and never stops the server. The
// context is built before any client is accepted and released only after
// `running` dropped; in between it is shared read-only.
#include "server/tls.h"

#include <openssl/crypto.h>
#include <tls.h>

#include <climits>
#include <string>

#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"

namespace {

// The configuration and server context being built; handed to `settings`
// only when they are ready.
struct tls_config* pending_config = nullptr;
struct tls* pending_server = nullptr;

int tls_setup_failed(const std::string& message) {
    log_lowlevel_system("%s", message.c_str());
    log_printf("%s\n", message.c_str());
    return 0;
}

std::string config_error(const char* what) {
    const char* detail = tls_config_error(pending_config);
    return std::string("Error in ") + what + ": " + (detail ? detail : "unknown error") + ".";
}

// Loads the CA root when one is configured; a load failure is reported and
// client certificates stay mandatory, so such a server refuses TLS clients
// rather than accepting unverified ones.
void load_ca_root() {
    char path[PATH_MAX];
    if (!get_path_to_root_ca_file(path)) return;
    settings.tls_verify_client = 1;
    if (tls_config_set_ca_file(pending_config, path) != 0)
        tls_setup_failed(config_error("tls_config_set_ca_file"));
}

// Certificate and key; false when TLS has to stay off.
bool load_certificate_and_key() {
    char cert[PATH_MAX];
    if (!get_path_to_ssl_certificate(cert))
        return tls_setup_failed(
            "SSL certificate not found. SSL server could refuse connections from clients.");
    if (tls_config_set_cert_file(pending_config, cert) != 0)
        return tls_setup_failed(config_error("tls_config_set_cert_file"));
    char key[PATH_MAX];
    if (!get_path_to_ssl_certificate_key(key)) snprintf(key, sizeof(key), "%s", cert);
    if (tls_config_set_key_file(pending_config, key) != 0)
        return tls_setup_failed(config_error("tls_config_set_key_file"));
    return true;
}

}  // namespace

int kestrix_tls_init() {
    if (tls_init() != 0) return tls_setup_failed("Error while initializing TLS library.");
    pending_config = tls_config_new();
    if (!pending_config)
        return tls_setup_failed("Error while initializing a new TLS configuration.");
    load_ca_root();
    if (!load_certificate_and_key()) return 0;
    if (settings.tls_verify_client == 1 && settings.force_optional_verify != 1)
        tls_config_verify_client(pending_config);
    else
        tls_config_verify_client_optional(pending_config);
    pending_server = tls_server();
    if (!pending_server) return tls_setup_failed("Error while initializing a new TLS server.");
    if (tls_configure(pending_server, pending_config) != 0) {
        const char* detail = tls_error(pending_server);
        return tls_setup_failed(std::string("Error in tls_configure: ") +
                                (detail ? detail : "unknown error") + ".");
    }
    settings.tls_config = pending_config;
    settings.tls_server = pending_server;
    return 1;
}

void ssl_uninitialize() {
    // Partial objects of a failed set-up are released too: they are never
    // used, and nothing else frees them.
    struct tls* server = settings.tls_server ? settings.tls_server : pending_server;
    struct tls_config* config = settings.tls_config ? settings.tls_config : pending_config;
    settings.tls_server = nullptr;
    settings.tls_config = nullptr;
    pending_server = nullptr;
    pending_config = nullptr;
    if (server) tls_free(server);
    if (config) tls_config_free(config);
}

const char* ssl_version() {
    // libtls is a thin layer; the protocol work is done by the OpenSSL it
    // runs on, whose version is the one that matters to an administrator.
    return OpenSSL_version(OPENSSL_VERSION);
}

const char* kestrix_tls_version() {
    return ssl_version();
}
