// tls_integration_test.cpp - TLS on the server's port: the context from the
// certificate files, logins and SQL over TLS through the client library and
// kestrix-cli, client certificates required by a CA root (or optional with
// -P), the SSL-only mode switched on at run time, a handshake by
// `openssl s_client`, requests that arrive together inside TLS records, and
// set-up failures that leave TLS off.
//
// Certificates are made for each suite with the openssl tool: a CA, a
// server certificate for localhost and 127.0.0.1, and a client certificate.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "args.h"
#include "login_proof.h"
#include "support/cli_process.h"
#include "support/net_server.h"

using namespace kestrix;

namespace {

// Runs a shell command; its exit status and its output (stdout and stderr).
int shell(const std::string& command, std::string* output = nullptr) {
    // Stderr is merged into the pipe, so `output` holds both streams in the order written.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[1024];
    while (fgets(buf, sizeof(buf), p)) text += buf;
    const int status = pclose(p);
    if (output) *output = text;
    // A command ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A CA and the certificates it signed, in a folder of their own.
class Certificates {
public:
    // Each key is a fresh unencrypted P-256 EC key (-nodes). Each certificate is valid for 30 days
    // and signed by the CA made in the first step.
    Certificates() {
        const std::string d = dir_.path();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        write_text_file(d + "/server.ext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                        "extendedKeyUsage=serverAuth\n");
        write_text_file(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
        const std::vector<std::string> steps = {
            "openssl req -x509" + key + "-keyout " + d + "/ca_key.pem -out " + d +
                "/ca.pem -days 30 -subj /CN=Kestrix-Test-CA",
            "openssl req" + key + "-keyout " + d + "/server_key.pem -out " + d +
                "/server.csr -subj /CN=localhost",
            "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca_key.pem -CAcreateserial -days 30 -extfile " + d + "/server.ext -out " + d +
                "/server.pem",
            "openssl req" + key + "-keyout " + d + "/client_key.pem -out " + d +
                "/client.csr -subj /CN=test-client",
            "openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca_key.pem -CAcreateserial -days 30 -extfile " + d + "/client.ext -out " + d +
                "/client.pem",
            "cat " + d + "/server.pem " + d + "/server_key.pem > " + d + "/combined.pem",
        };
        // Each step needs the files of the ones before it, so the first failure stops the build.
        // It records the command and its output, and ok() turns false.
        for (const auto& step : steps) {
            std::string out;
            if (shell(step, &out) != 0) {
                error_ = step + ": " + out;
                return;
            }
        }
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    std::string error_;
};

// Trust is limited to the test CA. The client certificate is sent only when asked for.
ConnectOptions tls_options(const Certificates& certs, bool client_cert = false) {
    ConnectOptions o;
    o.tls.enabled = true;
    o.tls.ca_file = certs.file("ca.pem");
    if (client_cert) {
        o.tls.cert_file = certs.file("client.pem");
        o.tls.key_file = certs.file("client_key.pem");
    }
    return o;
}

// Logs in as admin over TLS and runs a statement; 0 or the error code.
int tls_login_code(const NetServer& server, const ConnectOptions& o, KeyType key = KeyType::kNone) {
    return error_code_of([&] {
        Connection c = server.connect(o);
        c.login(admin_login(key));
        c.ping();
    });
}

std::vector<std::string> server_files(const Certificates& certs, bool with_ca = false) {
    // -m and -M give the certificate and key. -a adds the CA file, with which the server asks
    // clients for a certificate.
    std::vector<std::string> args = {"-m", certs.file("server.pem"), "-M",
                                     certs.file("server_key.pem")};
    if (with_ca) {
        args.push_back("-a");
        args.push_back(certs.file("ca.pem"));
    }
    return args;
}

class TlsServerTest : public ::testing::Test {
protected:
    // One server is shared by the whole suite. With CLEAR_CONNECT_ENABLED at 0 it refuses clear
    // logins over plain TCP. If the certificates fail, no server is made, and SetUp's first
    // assertion stops each test before server_ is used.
    static void SetUpTestSuite() {
        certs_ = new Certificates();
        if (!certs_->ok()) return;
        server_ = new NetServer(std::map<std::string, std::string>{{"CLEAR_CONNECT_ENABLED", "0"}},
                                server_files(*certs_));
    }
    static void TearDownTestSuite() {
        if (server_) {
            // Checked once after all tests, so a report on stderr from any of them fails the
            // suite.
            EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
        }
        delete server_;
        delete certs_;
        server_ = nullptr;
        certs_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(certs_->ok()) << certs_->error();
        ASSERT_TRUE(server_->started()) << server_->process().err();
    }
    static Connection tls_admin(KeyType key = KeyType::kNone) {
        Connection c = server_->connect(tls_options(*certs_));
        c.login(admin_login(key));
        return c;
    }
    static inline Certificates* certs_ = nullptr;
    static inline NetServer* server_ = nullptr;
};

TEST_F(TlsServerTest, BannerNamesTheTlsLibrary) {
    const std::string out = server_->process().out();
    // The banner must name a TLS library and must not say it is OFF.
    EXPECT_NE(out.find("TLS Library is "), std::string::npos) << out;
    EXPECT_EQ(out.find("TLS Library is OFF"), std::string::npos) << out;
}

TEST_F(TlsServerTest, BothHandshakesLogInAndRunSql) {
    for (KeyType key : {KeyType::kNone, KeyType::kAes128, KeyType::kAes256}) {
        Connection c = tls_admin(key);
        EXPECT_TRUE(c.uses_tls());
        EXPECT_NE(c.tls_description().find("TLS"), std::string::npos) << c.tls_description();
        // Each key type gets its own database, so the loop never creates the same name twice on
        // the shared server.
        const std::string db = "tlsdb" + std::to_string(static_cast<int>(key));
        c.execute("CREATE DATABASE " + db);
        c.execute("USE DATABASE " + db);
        c.execute("ENABLE AUTOCOMMIT");
        c.execute("CREATE TABLE t (a, b)");
        c.execute("INSERT INTO t VALUES (1, 'over tls')");
        Cursor rows = c.select("SELECT b FROM t WHERE a = 1");
        ASSERT_EQ(rows.rows.size(), 1u);
        EXPECT_EQ(rows.rows[0].back().value_or(""), "over tls");
        c.close();
    }
}

TEST_F(TlsServerTest, ClearLoginIsAllowedOverTlsOnlyWhileClearLoginsAreOff) {
    // A clear login succeeds over TLS. Over plain TCP it is refused with 7057, while the AES-256
    // login is accepted.
    EXPECT_EQ(tls_login_code(*server_, tls_options(*certs_)), 0);
    EXPECT_EQ(error_code_of([&] { server_->login(); }), 7057);
    EXPECT_EQ(error_code_of([&] { server_->login(KeyType::kAes256); }), 0);
}

TEST_F(TlsServerTest, LargeResultsAndPipelinedRequestsCrossTlsRecords) {
    Connection c = tls_admin();
    c.execute("CREATE DATABASE bulk");
    c.execute("USE DATABASE bulk");
    c.execute("ENABLE AUTOCOMMIT");
    c.execute("CREATE TABLE big (v)");
    // Inserts 3000 rows of 200 characters each, e.g. i = 1 gives 199 zeros then "1". The result is
    // far larger than one TLS record.
    c.execute(
        "INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        "3000) SELECT printf('%0200d', i) FROM n");
    Cursor rows = c.select("SELECT v FROM big ORDER BY rowid");
    ASSERT_EQ(rows.rows.size(), 3000u);
    EXPECT_EQ(rows.rows[2999].back().value_or("").size(), 200u);
    // Many requests in one write: they arrive in one TLS record and are
    // answered without waiting for more bytes on the socket.
    std::string batch;
    Request ping;
    ping.command = cmd::kPing;
    // 200 pings go in one write, and each reply must come back in order with code 0.
    for (int i = 0; i < 200; ++i) batch += pack_request(ping, PackContext{});
    c.send_bytes(batch);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c.receive().header.code, 0) << i;
    // A request split over several records.
    Request sel;
    sel.command = cmd::kSelect;
    sel.fields = {text_field("SELECT count(*) FROM big")};
    const std::string bytes = pack_request(sel, PackContext{});
    // The request goes out in 5-byte writes, so the server has to assemble it from many records.
    for (size_t i = 0; i < bytes.size(); i += 5) c.send_bytes(bytes.substr(i, 5));
    EXPECT_EQ(c.receive().header.code, 0);
    // A ping after the split request shows the stream is still in step.
    c.ping();
}

TEST_F(TlsServerTest, OpensslClientCompletesAHandshake) {
    std::string out;
    const int status =
        shell("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server_->port()) +
                  " -CAfile " + certs_->file("ca.pem") + " -verify_return_error -brief </dev/null",
              &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
}

TEST_F(TlsServerTest, BrokenHandshakesEndTheSessionOnly) {
    // Each malformed input must close only its own connection.
    for (const std::string& bytes :
         {std::string("\x16\x03\x01\x00\x05hello", 10),
          std::string("\x16\x03\x01\xff\xff", 5) + std::string(70000, 'x')}) {
        Connection raw = server_->connect();
        raw.send_bytes(bytes);
        EXPECT_TRUE(raw.wait_closed(10000));
    }
    // A client that shakes hands and leaves, and one that never finishes.
    { Connection gone = server_->connect(tls_options(*certs_)); }
    {
        Connection half = server_->connect();
        half.send_bytes(std::string("\x16\x03\x01\x02\x00\x01", 6));
    }
    // After all of these, a normal TLS login still works, so the server survived them.
    EXPECT_EQ(tls_login_code(*server_, tls_options(*certs_)), 0);
}

TEST_F(TlsServerTest, RequestsBeforeLoginAreRefusedOverTlsToo) {
    Connection c = server_->connect(tls_options(*certs_));
    Request sel;
    sel.command = cmd::kSelect;
    sel.fields = {text_field("SELECT 1")};
    // 7056 is the refusal for a request sent before any login.
    EXPECT_EQ(c.roundtrip(sel).header.code, 7056);
}

TEST_F(TlsServerTest, ServerVerificationFailsWithoutTheCa) {
    ConnectOptions o;
    o.tls.enabled = true;  // system CAs only: the test CA is unknown there
    EXPECT_EQ(tls_login_code(*server_, o), Error::kTls);
    ConnectOptions wrong_name = tls_options(*certs_);
    wrong_name.tls.server_name = "not-this-server.example";
    EXPECT_EQ(tls_login_code(*server_, wrong_name), Error::kTls);
}

TEST_F(TlsServerTest, KestrixCliConnectsOverTls) {
    // The CLI takes the admin password from KESTRIX_PASSWORD.
    const std::map<std::string, std::string> env = {{"KESTRIX_PASSWORD", kAdminPassword}};
    const std::string port = std::to_string(server_->port());
    RunResult ok = run_cli({"-p", port, "--tls", "--tls-ca", certs_->file("ca.pem"), "-c",
                            "CREATE DATABASE clidb; USE DATABASE clidb; SELECT 6 * 7 AS answer;"},
                           "", env);
    EXPECT_EQ(ok.exit_status, 0) << ok.err;
    EXPECT_NE(ok.out.find("42"), std::string::npos) << ok.out;
    RunResult untrusted = run_cli({"-p", port, "--tls", "-c", "SELECT 1;"}, "", env);
    // Without --tls-ca the server certificate is untrusted: exit status 2 and an "ERROR -6: "
    // message.
    EXPECT_EQ(untrusted.exit_status, 2);
    EXPECT_NE(untrusted.err.find("ERROR -6: "), std::string::npos) << untrusted.err;
    // --tls-ca without --tls is a usage error, which also exits with 2.
    RunResult misuse = run_cli({"-p", port, "--tls-ca", certs_->file("ca.pem")}, "", env);
    EXPECT_EQ(misuse.exit_status, 2);
}

// Last in the suite: it changes a preference of the shared server and puts
// it back.
TEST_F(TlsServerTest, SslOnlyModeSetAtRunTimeRefusesTheNextPlainConnection) {
    Connection admin = tls_admin();
    const int set =
        error_code_of([&] { admin.execute("SET PREFERENCE SSL_CONNECTIONS_ONLY TO 1"); });
    ASSERT_EQ(set, 0);
    try {
        // Once the preference is set, the next plain login is refused with 7057 and this exact
        // message, while TLS logins still succeed.
        server_->login(KeyType::kAes256);
        ADD_FAILURE() << "a plain login was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 7057);
        EXPECT_STREQ(e.what(), "Only SSL connections are currently allowed.");
    }
    EXPECT_EQ(tls_login_code(*server_, tls_options(*certs_)), 0);
    // The preference is set back to 0, and a plain login then works again, so the shared server
    // ends as it began.
    admin.execute("SET PREFERENCE SSL_CONNECTIONS_ONLY TO 0");
    EXPECT_EQ(error_code_of([&] { server_->login(KeyType::kAes256); }), 0);
}

// The same refusal with the mode set from the start: binary and JSON
// clients on plain TCP get 7057 and the connection ends; TLS clients log in.
TEST(TlsOnly, PlainConnectionsAreRefusedWith7057) {
    Certificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    // Here SSL_CONNECTIONS_ONLY is set through the environment before start.
    NetServer server(std::map<std::string, std::string>{{"SSL_CONNECTIONS_ONLY", "1"}},
                     server_files(certs));
    ASSERT_TRUE(server.started()) << server.process().err();
    Connection plain = server.connect();
    Request ping;
    ping.command = cmd::kPing;
    Reply r = plain.roundtrip(ping);
    EXPECT_EQ(r.header.code, 7057);
    EXPECT_EQ(r.message(), "Only SSL connections are currently allowed.");
    EXPECT_TRUE(plain.wait_closed(10000));
    Connection json = server.connect();
    // A JSON request on plain TCP gets the same refusal as JSON. A single recv of up to 200 bytes
    // is expected to hold the whole reply, and the string is cut to the bytes received.
    json.send_bytes(R"({"COMMAND":"DISCONNECT"})");
    std::string reply(200, '\0');
    reply.resize(static_cast<size_t>(recv(json.socket().fd(), reply.data(), reply.size(), 0)));
    EXPECT_EQ(reply,
              R"({"errorCode": 7057, "errorMsg": "Only SSL connections are currently allowed."})");
    EXPECT_EQ(tls_login_code(server, tls_options(certs)), 0);
}

TEST(TlsClientCertificates, RootPemRequiresOneUnlessOptional) {
    Certificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    {
        NetServer required({}, server_files(certs, true));
        ASSERT_TRUE(required.started()) << required.process().err();
        // With the CA given, a TLS client without a certificate is refused and one with a
        // certificate logs in.
        EXPECT_NE(tls_login_code(required, tls_options(certs, false)), 0);
        EXPECT_EQ(tls_login_code(required, tls_options(certs, true)), 0);
        // Plain connections are not affected.
        EXPECT_EQ(error_code_of([&] { required.login(); }), 0);
    }
    {
        std::vector<std::string> args = server_files(certs, true);
        // -P makes the client certificate optional, so both kinds of TLS client log in.
        args.push_back("-P");
        NetServer optional({}, args);
        ASSERT_TRUE(optional.started()) << optional.process().err();
        EXPECT_EQ(tls_login_code(optional, tls_options(certs, false)), 0);
        EXPECT_EQ(tls_login_code(optional, tls_options(certs, true)), 0);
    }
}

TEST(TlsSetUp, CertificateFileHoldingTheKeyInTheDataFolder) {
    Certificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    TempDir dir;
    // The combined certificate and key go into the data folder as kestrix.pem with no -m option.
    // The banner then shows TLS on, and a TLS client connects.
    write_text_file(dir.file("kestrix.pem"), read_text_file(certs.file("combined.pem")));
    // spawn removes the admin password variable, so it is passed here explicitly.
    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", kAdminPassword}});
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.out().find("TLS Library is OFF"), std::string::npos) << server.out();
    Connection c = Connection::open("127.0.0.1", server.port(), tls_options(certs));
    c.login(admin_login());
    c.ping();
    c.close();
    EXPECT_EQ(server.stop(), 0);
}

TEST(TlsSetUp, FailuresLeaveTlsOffAndThePlainProtocolsWorking) {
    Certificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    const std::string missing = certs.file("no-such-certificate.pem");
    // -q asks for TLS-only connections: without TLS it has no effect.
    NetServer server({}, {"-m", missing, "-q"});
    ASSERT_TRUE(server.started()) << server.process().err();
    const std::string out = server.process().out();
    const std::string err = server.process().err();
    EXPECT_NE(out.find("TLS Library is OFF"), std::string::npos) << out;
    EXPECT_NE(err.find("Error in tls_config_set_cert_file: "), std::string::npos) << err;
    EXPECT_NE(tls_login_code(server, tls_options(certs)), 0);
    EXPECT_EQ(error_code_of([&] { server.login(); }), 0);

    // With no certificate at all, the server warns that the SSL certificate is missing and reports
    // TLS OFF.
    NetServer bare;
    ASSERT_TRUE(bare.started());
    EXPECT_NE(bare.process().err().find(
                  "SSL certificate not found. SSL server could refuse connections from clients."),
              std::string::npos);
    EXPECT_NE(bare.process().out().find("TLS Library is OFF"), std::string::npos);
}

TEST(TlsCliArgs, TlsOptionsAndTheirMisuse) {
    using kestrix::cli::parse_args;
    // Both the "--tls-cert=me.pem" form and a value in the next argument are accepted. Server
    // verification is on by default.
    auto ok =
        parse_args({"--tls", "--tls-ca", "ca.pem", "--tls-cert=me.pem", "--tls-key", "k.pem"});
    ASSERT_EQ(ok.error, "");
    EXPECT_TRUE(ok.options.tls.enabled);
    EXPECT_EQ(ok.options.tls.ca_file, "ca.pem");
    EXPECT_EQ(ok.options.tls.cert_file, "me.pem");
    EXPECT_EQ(ok.options.tls.key_file, "k.pem");
    EXPECT_TRUE(ok.options.tls.verify_server);
    EXPECT_FALSE(parse_args({}).options.tls.enabled);
    // These must all fail: --tls-ca without --tls, --tls-key without --tls-cert, --tls-ca with no
    // value, and --tls-ca= with an empty value.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--tls-ca", "ca.pem"},
                                                {"--tls", "--tls-key", "k.pem"},
                                                {"--tls", "--tls-ca"},
                                                {"--tls", "--tls-ca="}})
        EXPECT_NE(parse_args(bad).error, "") << bad.front();
}

}  // namespace
