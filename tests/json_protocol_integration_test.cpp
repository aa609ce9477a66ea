// json_protocol_integration_test.cpp - the JSON protocol of the real server
// over a plain socket: login, queries and statements with their exact reply
// texts, request framing and size limits, what is refused before login, an
// ordinary user's rights, hostile requests, and a check that every reply of
// a table of requests parses with Python's json module.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "support/net_server.h"

using namespace kestrix;
using namespace std::string_literals;

namespace {

// A JSON client on a plain socket. `request` sends a text and reads one
// reply: a whole JSON value, or what came before the server closed.
class JsonClient {
public:
    // release() hands the descriptor to this client, which closes it in its destructor.
    explicit JsonClient(int port) {
        Socket s = Socket::connect("127.0.0.1", port, 20000);
        fd_ = s.release();
    }
    ~JsonClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Not copyable, since each client owns its socket descriptor.
    JsonClient(const JsonClient&) = delete;
    JsonClient& operator=(const JsonClient&) = delete;

    // MSG_NOSIGNAL stops a send on a closed socket from raising SIGPIPE and ending the test
    // process.
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server closed: the reply read tells
            done += static_cast<size_t>(n);
        }
    }
    // One reply; "" when the server closed without one.
    std::string reply() {
        // A complete value already buffered is returned first, so pipelined replies come back one
        // per call; "<no reply>" marks a 20-second wait with no data, unlike "" or a partial text,
        // which mean the server closed.
        for (;;) {
            if (size_t end = value_end(); end > 0) {
                std::string r = pending_.substr(0, end);
                pending_.erase(0, end);
                return r;
            }
            char buf[65536];
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return "<no reply>";
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) {
                closed_ = true;
                std::string r = pending_;
                pending_.clear();
                return r;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string request(const std::string& text) {
        send(text);
        return reply();
    }
    // True when the server closes the connection within a few seconds.
    bool closed() {
        // Any data that arrives before the close is kept in pending_; 10 seconds with no data
        // counts as still open.
        if (closed_) return true;
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            // The assignment yields true, so a close is remembered for later calls.
            if (n <= 0) return closed_ = true;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    // Length of the complete JSON value at the start of pending_, 0 if none.
    size_t value_end() const {
        // Tracks bracket depth outside strings and skips escaped characters inside them; e.g. for
        // {"a":"}"}{ the quoted brace is ignored and 9 is returned. Brace and bracket kinds aren't
        // matched, and a leading closer drives the depth below zero so no value is found.
        int depth = 0;
        bool in_string = false, escape = false;
        for (size_t i = 0; i < pending_.size(); ++i) {
            const char ch = pending_[i];
            if (in_string) {
                if (escape)
                    escape = false;
                else if (ch == '\\')
                    escape = true;
                else if (ch == '"')
                    in_string = false;
            } else if (ch == '"') {
                in_string = true;
            } else if (ch == '{' || ch == '[') {
                ++depth;
            } else if ((ch == '}' || ch == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return 0;
    }

    int fd_ = -1;
    // Bytes received but not yet returned by reply().
    std::string pending_;
    bool closed_ = false;
};

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// USERNAME is the sha1_hex of randpool followed by the name, and PASSWORD that of randpool
// followed by hash_password(password), so both proofs change with the pool; values are pasted
// unescaped, so they must hold no quote or backslash.
std::string connect_request(const std::string& user, const std::string& password,
                            const std::string& randpool = "r4nd-p00l",
                            const std::string& command_key = "COMMAND") {
    const std::string name_proof =
        sha1_hex((randpool + user).data(), randpool.size() + user.size());
    const std::string stored = hash_password(password);
    const std::string pw_proof =
        sha1_hex((randpool + stored).data(), randpool.size() + stored.size());
    return "{" + quoted(command_key) + ":\"CONNECT\",\"USERNAME\":" + quoted(name_proof) +
           ",\"PASSWORD\":" + quoted(pw_proof) + ",\"RANDPOOL\":" + quoted(randpool) + "}";
}

// json_sql goes inside the JSON string as written, so callers supply JSON escapes themselves, such
// as \t or \".
std::string select_request(const std::string& json_sql) {
    return R"({"COMMAND":"SELECT","SQL":")" + json_sql + "\"}";
}
std::string execute_request(const std::string& json_sql) {
    return R"({"COMMAND":"EXECUTE","SQL":")" + json_sql + "\"}";
}

// The exact reply text, with the blank after the colon.
const char* const kOk = R"({"errorCode": 0})";

struct JsonTag;
class JsonProtocol : public SharedServerTest<JsonTag> {
protected:
    // Runs once for the suite: jdb gets t with one row and secret, and jo joins readers, which may
    // SELECT t only. The results aren't checked, and a server that failed to start is left for
    // each test to report.
    static void SetUpTestSuite() {
        SharedServerTest<JsonTag>::SetUpTestSuite();
        if (!server_->started()) return;
        Connection admin = server_->login();
        for (const char* text :
             {"CREATE DATABASE jdb", "USE DATABASE jdb", "ENABLE AUTOCOMMIT",
              "CREATE TABLE t (a, b)", "INSERT INTO t VALUES (1, 'one')", "CREATE TABLE secret (s)",
              "INSERT INTO secret VALUES ('hidden')", "CREATE USER jo WITH PASSWORD jo-pw",
              "CREATE GROUP readers", "ADD USER jo TO GROUP readers",
              "GRANT SELECT TO GROUP readers FOR TABLE t IN "
              "DATABASE jdb"})
            admin.execute(text);
    }
    // The stderr check runs once, after the whole suite.
    static void TearDownTestSuite() {
        if (server_) {
            EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
        }
        SharedServerTest<JsonTag>::TearDownTestSuite();
    }

    // Opens a new socket, logs in and by default selects jdb; it uses EXPECT because an ASSERT
    // can't be used in a function that returns a value.
    std::unique_ptr<JsonClient> logged_in(const std::string& user = kAdminUser,
                                          const std::string& pw = kAdminPassword,
                                          bool use_db = true) {
        auto c = std::make_unique<JsonClient>(server_->port());
        EXPECT_EQ(c->request(connect_request(user, pw)), kOk);
        if (use_db) {
            EXPECT_EQ(c->request(execute_request("USE DATABASE jdb")), kOk);
        }
        return c;
    }
    // The server still serves binary clients.
    void expect_alive() {
        Connection c = server_->login();
        c.ping();
    }
};

TEST_F(JsonProtocol, ConstantSelectAnswersAnArrayWithOneObject) {
    auto c = logged_in();
    // An empty result set answers an empty array.
    EXPECT_EQ(c->request(select_request("SELECT 1 AS a")), R"([{"a":1}])");
    EXPECT_EQ(c->request(select_request("SELECT 1 AS a WHERE 0")), "[]");
}

struct ValueCase {
    std::string json_sql;
    std::string reply;
};

TEST_F(JsonProtocol, ValuesAreRenderedExactly) {
    auto c = logged_in();
    // Tabs become \t, NULL becomes null, blobs are base64, reals keep ".0" and the sign of zero,
    // infinities read as 9.0e+999, the largest int64 stays exact, / is escaped as \/, doubled
    // quotes in a column name collapse, UTF-8 passes raw, and an invalid byte becomes the
    // replacement character.
    const std::vector<ValueCase> cases = {
        {R"(SELECT 'a\tb' AS t)", R"([{"t":"a\tb"}])"},
        {"SELECT char(9) AS t", R"([{"t":"\t"}])"},
        {"SELECT NULL AS n", R"([{"n":null}])"},
        {"SELECT x'000102' AS b", R"([{"b":"AAEC"}])"},
        {"SELECT x'' AS b", R"([{"b":""}])"},
        {"SELECT 0.1 AS r, 2.0 AS s, -0.0 AS z", R"([{"r":0.1,"s":2.0,"z":-0.0}])"},
        {"SELECT 1e999 AS i, -1e999 AS j", R"([{"i":9.0e+999,"j":-9.0e+999}])"},
        {"SELECT 9223372036854775807 AS m", R"([{"m":9223372036854775807}])"},
        {R"(SELECT 'q\"/\\' AS s)", R"([{"s":"q\"\/\\"}])"},
        {R"(SELECT 1 AS \"we\"\"ird\")", R"([{"we\"ird":1}])"},
        {"SELECT a, b FROM t", R"([{"a":1,"b":"one"}])"},
        {R"(SELECT 'caf\u00e9' AS u)", "[{\"u\":\"caf\xC3\xA9\"}]"},
        {"SELECT CAST(x'ff41' AS TEXT) AS bad",
         "[{\"bad\":\"\xEF\xBF\xBD"
         "A\"}]"},
    };
    for (const auto& v : cases)
        EXPECT_EQ(c->request(select_request(v.json_sql)), v.reply) << v.json_sql;
}

TEST_F(JsonProtocol, ErrorsKeepTheirCodeAndQuotesBecomeAngleBrackets) {
    auto c = logged_in();
    // Double quotes in SQLite's messages become angle brackets, so near "SELEC" reads as near
    // <SELEC>.
    EXPECT_EQ(c->request(select_request("SELEC 1")),
              R"({"errorCode": 1, "errorMsg": "near <SELEC>: syntax error"})");
    EXPECT_EQ(c->request(select_request("SELECT * FROM nosuch")),
              R"({"errorCode": 1, "errorMsg": "no such table: nosuch"})");
    EXPECT_EQ(c->request(execute_request("INSERT INTO nosuch VALUES (1)")),
              R"({"errorCode": 1, "errorMsg": "no such table: nosuch"})");
    // A statement with no result columns sent as SELECT gets 7015, while a write with RETURNING
    // has columns and answers rows.
    EXPECT_EQ(c->request(select_request("CREATE TABLE z (a)")),
              R"({"errorCode": 7015, "errorMsg": "Query returned zero columns."})");
    // The session stays usable after errors.
    EXPECT_EQ(c->request(select_request("SELECT 2 AS b")), R"([{"b":2}])");
}

TEST_F(JsonProtocol, ExecuteCommitsAtOnceAndWritesSentAsSelectToo) {
    auto c = logged_in();
    EXPECT_EQ(c->request(execute_request("CREATE TABLE w (v)")), kOk);
    EXPECT_EQ(c->request(execute_request("INSERT INTO w VALUES (7)")), kOk);
    EXPECT_EQ(c->request(select_request("INSERT INTO w VALUES (8) RETURNING v")), R"([{"v":8}])");
    // Another session sees both rows at once: nothing waits for a COMMIT.
    Connection admin = server_->login();
    admin.execute("USE DATABASE jdb");
    Cursor rows = admin.select("SELECT count(*) FROM w");
    // at(0) throws instead of reading past an empty result; back() is the only column, and
    // value_or covers NULL.
    EXPECT_EQ(rows.rows.at(0).back().value_or(""), "2");
    // Dropped so that jdb, shared by the suite, is left without w.
    admin.execute("DROP TABLE w");
}

TEST_F(JsonProtocol, ServerCommandsAnswerAsJson) {
    auto c = logged_in();
    const std::string dbs = c->request(select_request("SHOW DATABASES"));
    EXPECT_NE(dbs.find(R"("jdb")"), std::string::npos) << dbs;
    EXPECT_EQ(dbs.front(), '[');
}

TEST_F(JsonProtocol, DisconnectAnswersThenCloses) {
    auto c = logged_in();
    EXPECT_EQ(c->request(R"({"COMMAND":"DISCONNECT"})"), kOk);
    EXPECT_TRUE(c->closed());
}

TEST_F(JsonProtocol, FivePairsAreClosedWithoutReply) {
    auto c = logged_in();
    // An empty reply means the server closed without writing; closed() then confirms the close.
    EXPECT_EQ(c->request(R"({"COMMAND":"SELECT","SQL":"SELECT 1","A":"1","B":"2","C":"3"})"), "");
    EXPECT_TRUE(c->closed());
}

TEST_F(JsonProtocol, MalformedRequestsAreClosedWithoutReply) {
    // Each malformed request gets a fresh login, because each one ends its connection.
    const std::vector<std::string> cases = {
        R"({"COMMAND":"SELECT"})",                     // no SQL
        R"({"COMMAND":"DROP","SQL":"SELECT 1"})",      // unknown command
        R"({"COMMAND":"SELECT","SQL":"x","NOPE":1})",  // unknown key
        R"({"COMMAND":"CONNECT","USERNAME":"u"})",     // login parts missing
        R"({"COMMAND":"SELECT","SQL":{"a":1}})",       // SQL not a string
        R"({"COMMAND":"SELECT","SQL":"\q"})",          // bad escape
        R"({"COMMAND":"SELECT","SQL":"x"]})",          // mismatched bracket
        R"({"SQL":"SELECT 1"})",                       // no command
        "{\"COMMAND\":\"SELECT\",\"SQL\":\"a\0b\"}"s,  // NUL inside a string
    };
    for (const auto& text : cases) {
        auto c = logged_in();
        EXPECT_EQ(c->request(text), "") << text;
        EXPECT_TRUE(c->closed()) << text;
    }
    // After all those closes the server still serves binary clients.
    expect_alive();
}

TEST_F(JsonProtocol, FirstKeyIsRecognisedInAnyCaseButNotAfterABlank) {
    JsonClient c(server_->port());
    EXPECT_EQ(c.request(connect_request(kAdminUser, kAdminPassword, "rp", "Command")), kOk);
    EXPECT_EQ(c.request(R"({"command":"execute","sql":"USE DATABASE jdb"})"), kOk);
    EXPECT_EQ(c.request(R"({"Sql":"SELECT 3 AS x","cOmMaNd":"Select"})"), R"([{"x":3}])");

    JsonClient blank(server_->port());
    EXPECT_EQ(blank.request(R"({ "COMMAND":"DISCONNECT"})"), "");
    EXPECT_TRUE(blank.closed());
}

// Sent in 7-byte pieces 5 ms apart, so the server must assemble the request; then three requests
// go in one send, one followed by a newline, and must be answered in order.
TEST_F(JsonProtocol, RequestsSplitOrPipelinedAreServedInOrder) {
    auto c = logged_in();
    const std::string one = select_request("SELECT 1 AS a");
    for (size_t i = 0; i < one.size(); i += 7) {
        c->send(one.substr(i, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(c->reply(), R"([{"a":1}])");
    c->send(select_request("SELECT 1 AS a") + "\n" + select_request("SELECT 2 AS b") +
            select_request("SELECT 3 AS c"));
    EXPECT_EQ(c->reply(), R"([{"a":1}])");
    EXPECT_EQ(c->reply(), R"([{"b":2}])");
    EXPECT_EQ(c->reply(), R"([{"c":3}])");
}

// A request of exactly `size` bytes: a SELECT padded with blanks before its
// closing brace.
std::string padded_select(size_t size) {
    std::string text = R"({"COMMAND":"SELECT","SQL":"SELECT 1 AS a")";
    text.append(size - text.size() - 1, ' ');
    text += '}';
    return text;
}

TEST_F(JsonProtocol, LoggedInRequestsUpTo5242879BytesAreRead) {
    auto c = logged_in();
    // 5242879 is 5 MiB minus one byte and is served; 5242880 is refused with 7015, and the
    // connection closes.
    EXPECT_EQ(c->request(padded_select(5242879)), R"([{"a":1}])");
    EXPECT_EQ(
        c->request(padded_select(5242880)),
        R"({"errorCode": 7015, "errorMsg": "Maximum size for a JSON command reached (5MB)."})");
    EXPECT_TRUE(c->closed());
}

TEST_F(JsonProtocol, BeforeLoginRequestsAreCappedAt8KiB) {
    JsonClient c(server_->port());
    // A login request padded past 8 KiB: refused before it is held whole.
    std::string text = connect_request(kAdminUser, kAdminPassword);
    // 9000 blanks before the closing brace push the login past 8 KiB (8192 bytes).
    text.insert(text.size() - 1, std::string(9000, ' '));
    EXPECT_EQ(c.request(text),
              R"({"errorCode": 7015, "errorMsg": "Maximum size for a JSON command before login )"
              R"(reached (8KB)."})");
    EXPECT_TRUE(c.closed());
    JsonClient big(server_->port());
    // 6 << 20 is 6291456 bytes of a username that never ends; the size refusal comes without
    // waiting for the end of the value.
    big.send("{\"COMMAND\":\"CONNECT\",\"USERNAME\":\"" + std::string(6 << 20, 'u'));
    EXPECT_NE(big.reply().find("7015"), std::string::npos);
    EXPECT_TRUE(big.closed());
}

TEST_F(JsonProtocol, StatementsNeedALogin) {
    JsonClient c(server_->port());
    const std::string refused =
        R"({"errorCode": 7056, "errorMsg": "A login is required before any other request."})";
    // A refusal before login keeps the connection; after the login no database has been chosen, so
    // the SELECT gets 7030.
    EXPECT_EQ(c.request(select_request("SELECT 1 AS a")), refused);
    EXPECT_EQ(c.request(execute_request("CREATE DATABASE evil")), refused);
    EXPECT_EQ(c.request(connect_request(kAdminUser, kAdminPassword)), kOk);
    EXPECT_EQ(c.request(select_request("SELECT 1 AS a")).rfind(R"({"errorCode": 7030, )", 0), 0u);
}

TEST_F(JsonProtocol, WrongPasswordsAndUnknownUsersAreRefusedAlike) {
    const std::string refused =
        R"({"errorCode": 7056, "errorMsg": "Incorrect username or password."})";
    // A wrong password, an unknown user and a real user with another's password all get the same
    // text, so the reply doesn't tell which part was wrong; each connection then closes.
    for (const auto& [user, pw] : std::vector<std::pair<std::string, std::string>>{
             {kAdminUser, "wrong"}, {"nobody", "x"}, {"jo", kAdminPassword}}) {
        JsonClient c(server_->port());
        EXPECT_EQ(c.request(connect_request(user, pw)), refused) << user;
        EXPECT_TRUE(c.closed()) << user;
    }
    // A proof made with another pool does not match.
    JsonClient c(server_->port());
    // The proofs are made with pool-a, then the RANDPOOL value is changed to pool-b; the hex
    // proofs can't contain that text, so find hits only the pool field.
    std::string text = connect_request(kAdminUser, kAdminPassword, "pool-a");
    text.replace(text.find("pool-a"), 6, "pool-b");
    EXPECT_EQ(c.request(text), refused);
}

TEST_F(JsonProtocol, AnOrdinaryUserGetsOnlyItsGrants) {
    // jo may SELECT t only.
    auto c = logged_in("jo", "jo-pw");
    EXPECT_EQ(c->request(select_request("SELECT a FROM t")), R"([{"a":1}])");
    const std::string secret = c->request(select_request("SELECT s FROM secret"));
    EXPECT_EQ(secret.find("hidden"), std::string::npos) << secret;
    EXPECT_EQ(secret.rfind(R"({"errorCode": )", 0), 0u) << secret;
    const std::string write = c->request(execute_request("DELETE FROM t"));
    EXPECT_EQ(write.rfind(R"({"errorCode": )", 0), 0u) << write;
    EXPECT_NE(write, kOk);
    const std::string admin = c->request(execute_request("CREATE USER mallory WITH PASSWORD x"));
    EXPECT_NE(admin, kOk);
    // Still one row, so the refused DELETE had no effect.
    EXPECT_EQ(c->request(select_request("SELECT count(*) AS n FROM t")), R"([{"n":1}])");
}

TEST_F(JsonProtocol, HostileRequestsEndCleanly) {
    // Whole objects: refused with a reply or closed without one.
    std::vector<std::string> whole = {
        "{\"COMMAND\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
        "{\"COMMAND\":\"SELECT\",\"SQL\":[" + std::string(3000, '1') + "," +
            std::string(1000, '1') + "]}",
        "{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6}",
        "{\"COMMAND\":\"CONNECT\",\"USERNAME\":\"\xff\xfe\",\"PASSWORD\":\"\x80\","
        "\"RANDPOOL\":\"\xc0\"}",
        "{\"COMMAND\"\0:\"SELECT\"}"s,
        "{\"COMMAND\":\x01}",
        "{\"COMMAND\":\"SELECT\",\"SQL\":\"SELECT 1\"}]]]}}}",
    };
    // A request with 1000 repeated keys after a valid start.
    std::string many = "{\"COMMAND\":\"SELECT\",\"SQL\":\"SELECT 1\"";
    for (int i = 0; i < 1000; ++i) many += ",\"k\":1";
    whole.push_back(many + "}");
    for (const auto& text : whole) {
        JsonClient c(server_->port());
        const std::string reply = c.request(text);
        // Each reply is either empty or an error object, and the connection must close either way.
        EXPECT_TRUE(reply.empty() || reply.rfind(R"({"errorCode": )", 0) == 0) << reply;
        EXPECT_TRUE(c.closed()) << text.substr(0, 40);
    }
    // Texts that never end (unterminated strings, nesting that is never
    // closed, NUL bytes in a string): held until the client gives up.
    const std::vector<std::string> endless = {
        R"({"COMMAND":"SELECT","SQL":"unterminated)",
        "{\"COMMAND\":" + std::string(4000, '['),
        "{\"co\0\0\0"s,
    };
    // The destructor closes each socket at the end of its iteration, and the server must then drop
    // the connection without harm.
    for (const auto& text : endless) {
        JsonClient c(server_->port());
        c.send(text);
    }
    expect_alive();
}

// A server with JSON logins off and one with failed-login throttling.
TEST(JsonLoginPolicy, JsonLoginsCanBeDisabled) {
    // The first argument sets server preferences; with JSON logins off, a correct login gets 7057
    // and is closed.
    NetServer server(std::map<std::string, std::string>{{"JSON_CONNECT_ENABLED", "0"}});
    ASSERT_TRUE(server.started()) << server.process().err();
    JsonClient c(server.port());
    const std::string reply = c.request(connect_request(kAdminUser, kAdminPassword));
    EXPECT_EQ(reply.rfind(R"({"errorCode": 7057)", 0), 0u) << reply;
    EXPECT_TRUE(c.closed());
}

TEST(JsonLoginPolicy, FailedJsonLoginsAreThrottledLikeOthers) {
    // After two failures the third attempt reports the user as disabled, and even the right
    // password is refused over both protocols; error_code_of yields the code of the login's
    // failure.
    NetServer server(std::map<std::string, std::string>{{"DISABLED_LOGIN_ATTEMPTS", "2"},
                                                        {"DISABLED_LOGIN_HOURS", "1"}});
    ASSERT_TRUE(server.started()) << server.process().err();
    auto attempt = [&](const std::string& pw) {
        JsonClient c(server.port());
        return c.request(connect_request(kAdminUser, pw));
    };
    EXPECT_EQ(attempt("wrong").rfind(R"({"errorCode": 7056,)", 0), 0u);
    EXPECT_EQ(attempt("wrong").rfind(R"({"errorCode": 7056,)", 0), 0u);
    EXPECT_EQ(attempt("wrong"), R"({"errorCode": 7062, "errorMsg": "User is disabled."})");
    // The right password is refused too while the user is disabled, over
    // JSON and over the binary handshake alike.
    EXPECT_EQ(attempt(kAdminPassword), R"({"errorCode": 7062, "errorMsg": "User is disabled."})");
    EXPECT_EQ(error_code_of([&] { server.login(); }), 7062);
}

// Every reply of a table of requests parses with a standard JSON parser.
TEST_F(JsonProtocol, EveryReplyParsesWithPythonsJsonModule) {
    auto c = logged_in();
    // Control characters, invalid UTF-8, a surrogate-pair escape, errors, a server command and
    // execute replies are all included.
    const std::vector<std::string> requests = {
        select_request("SELECT 1 AS a"),
        select_request(R"(SELECT 'tab\there' AS t, NULL AS n, x'00ff10' AS b)"),
        select_request("SELECT 0.1 AS r, 1e300 * 10 AS inf, -1e999 AS ninf, 1.5e-7 AS small"),
        select_request(R"(SELECT 1 AS \"quo\"\"te\", 2 AS \"back\\\\slash\")"),
        select_request("SELECT char(1,2,3,31,127) AS ctl"),
        select_request("SELECT CAST(x'c3ffe282' AS TEXT) AS bad_utf8"),
        select_request(R"(SELECT 'caf\u00e9 \ud83d\ude00' AS u)"),
        select_request("SELECT * FROM t"),
        select_request("SELECT 1 AS a WHERE 0"),
        select_request("SELEC 1"),
        select_request(R"(SELECT * FROM \"nosuch\\tab\")"),
        select_request("SHOW DATABASES"),
        execute_request("CREATE TABLE IF NOT EXISTS t (a, b)"),
        execute_request("SELECT nosuch()"),
        select_request("CREATE TABLE zz (a)"),
    };
    TempDir tmp;
    const std::string path = tmp.file("replies.txt");
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& r : requests) {
            const std::string reply = c->request(r);
            ASSERT_FALSE(reply.empty()) << r;
            // Each reply must fit on one line, since the script parses the file line by line.
            ASSERT_EQ(reply.find('\n'), std::string::npos) << reply;
            out << reply << '\n';
        }
        // One extra kOk line, so the expected count is requests.size() + 1.
        out << R"({"errorCode": 0})" << '\n';
    }
    // Each line is decoded as strict UTF-8, and parse_constant raises for NaN and the infinities,
    // so any non-standard constant fails; 2>&1 puts a traceback into the output shown on failure.
    const std::string command =
        "/usr/bin/python3 -c 'import json,sys\n"
        "n=0\n"
        "for line in open(sys.argv[1],\"rb\"):\n"
        "    json.loads(line.decode(\"utf-8\"), parse_constant=lambda c: 1/0)\n"
        "    n+=1\n"
        "print(n)' " +
        path + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) output += buf;
    // pclose gives the shell's exit status, which is 0 only when the script finished without
    // error.
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, std::to_string(requests.size() + 1) + "\n");
}

}  // namespace
