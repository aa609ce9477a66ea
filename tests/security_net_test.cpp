// security_net_test.cpp - what one client may cost the server, and what the
// login answers give away.
//
// Cost: headers that announce large bodies (before and after login) leave the
// server's resident memory flat; thousands of idle connections, and running
// out of descriptors altogether, leave the server serving; requests stalled
// halfway hold no worker thread and are finished when their bytes come.
// Secrets: an unknown user is answered like a known one with a wrong
// password, and login challenges cannot be predicted from earlier ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "login_proof.h"
#include "net/random.h"
#include "support/net_server.h"

using namespace kestrix;

namespace {

using Prefs = std::map<std::string, std::string>;

// Sanitizer builds keep freed memory in quarantine and pad every block, so
// resident sizes say nothing about the server's own allocations there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

long status_field(pid_t pid, const char* name) {
    std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(name);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + strlen(name));
}

long rss_kib(pid_t pid) {
    return status_field(pid, "VmRSS:");
}

int thread_count(pid_t pid) {
    return static_cast<int>(status_field(pid, "Threads:"));
}

// True while the process exists and has not ended (a zombie has ended).
bool process_running(pid_t pid) {
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

int open_descriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n - 2;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Plain TCP connections that send nothing unless told to.
class RawConnections {
public:
    ~RawConnections() { close_all(); }
    bool open(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        struct timeval limit {
            10, 0
        };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return false;
        }
        fds_.push_back(fd);
        return true;
    }
    bool send_to(size_t i, const std::string& bytes) {
        return send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // True when the server closed connection i (end of stream or reset).
    bool closed_by_peer(size_t i) {
        char byte;
        ssize_t n = recv(fds_[i], &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    int fd(size_t i) const { return fds_[i]; }
    size_t size() const { return fds_.size(); }
    void close_all() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

std::string header_only(uint8_t command, uint32_t body) {
    RequestHeader h;
    h.command = command;
    h.body_length = body;
    auto b = encode_request_header(h);
    return std::string(b.begin(), b.end());
}

std::string packed(const Request& r) {
    return pack_request(r, PackContext{});
}

Request bare(uint8_t command) {
    Request r;
    r.command = command;
    return r;
}

// Polls `probe` every 20 ms until it holds or `ms` have passed.
template <typename F>
bool eventually(F&& probe, int ms) {
    for (int waited = 0; waited <= ms; waited += 20) {
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The highest resident size seen within `ms`, in KiB.
long peak_rss_kib(pid_t pid, int ms) {
    long peak = 0;
    for (int waited = 0; waited <= ms; waited += 20) {
        peak = std::max(peak, rss_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return peak;
}

Request phase1(Protocol p, const std::string& user) {
    Request r;
    r.command = cmd::kClearPhase1;
    r.fields = {text_field(clear_user_proof(p, user))};
    return r;
}

Request phase2(const std::string& challenge, const std::string& password) {
    Digest answer = clear_response(challenge, password_digest(password));
    Request r;
    r.command = cmd::kClearPhase2;
    r.fields = {std::string(reinterpret_cast<const char*>(answer.data()), answer.size())};
    return r;
}

// A challenge from a fresh clear phase 1 of `user`.
std::string challenge_of(const NetServer& s, const std::string& user = kAdminUser) {
    Connection c = s.connect();
    Reply r = c.roundtrip(phase1(Protocol::v2011, user));
    EXPECT_EQ(r.header.code, 0);
    return r.payload;
}

}  // namespace

// A CHUNK header announcing 256 MiB, or an EXECUTE announcing 4 MB, is
// refused before login without reserving anything; after login a body is
// held only as far as it has arrived.
TEST(SecurityCost, LargeBodyHeadersLeaveResidentMemoryFlat) {
    NetServer s;
    ASSERT_TRUE(s.started()) << s.process().err();
    const pid_t pid = s.process().pid();
    Connection keeper = s.login();
    keeper.ping();
    const long before = peak_rss_kib(pid, 100);

    std::vector<Connection> early;
    for (int i = 0; i < 64; ++i) {
        early.push_back(s.connect());
        early.back().send_bytes(header_only(cmd::kExecute, 4000000));
    }
    early.push_back(s.connect());
    early.back().send_bytes(header_only(cmd::kChunk, 256u << 20));
    std::vector<Connection> late;
    for (int i = 0; i < 32; ++i) {
        late.push_back(s.login());
        late.back().send_bytes(header_only(cmd::kExecute, 4000000) + std::string(1000, 'x'));
    }
    for (auto& c : early) {
        Reply r = c.receive();
        EXPECT_EQ(r.header.code, 7009);
        EXPECT_EQ(r.message(), "Maximum size of allowed command reached.");
        EXPECT_TRUE(c.wait_closed(5000));
    }
    const long grown = peak_rss_kib(pid, 300) - before;
    if (kMeasuresMemory) {
        EXPECT_LT(grown, 48 * 1024) << "resident memory grew by " << grown << " KiB";
    }
    keeper.ping();
}

// Idle connections cost no worker and little memory, and do not end the
// server.
TEST(SecurityCost, TwoThousandIdleConnectionsThenANormalLogin) {
    NetServer s;
    ASSERT_TRUE(s.started()) << s.process().err();
    const int threads_before = thread_count(s.process().pid());
    const long rss_before = rss_kib(s.process().pid());
    RawConnections idle;
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(idle.open(s.port())) << i;
    Connection c = s.login();
    c.ping();
    // An idle connection costs its session record, not an input buffer.
    const long grown = rss_kib(s.process().pid()) - rss_before;
    if (kMeasuresMemory) {
        EXPECT_LT(grown, 20 * 1024) << "resident memory grew by " << grown << " KiB";
    }
    EXPECT_TRUE(process_running(s.process().pid()));
    EXPECT_LT(thread_count(s.process().pid()) - threads_before, 20);
    idle.close_all();
    s.login().ping();
}

// Running out of descriptors sheds the newest connections, logs once and
// keeps serving the sessions that are open; once descriptors are free again
// new logins are served.
TEST(SecurityCost, DescriptorExhaustionShedsConnectionsAndKeepsServing) {
    NetServer s({}, {"-g", "FILE"});
    ASSERT_TRUE(s.started()) << s.process().err();
    const pid_t pid = s.process().pid();
    Connection keeper = s.login();
    keeper.ping();
    const int baseline = open_descriptors(pid);
    const rlim_t limit = static_cast<rlim_t>(baseline + 20);
    struct rlimit lim {
        limit, limit
    };
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);

    RawConnections flood;
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(flood.open(s.port())) << i;
    // The connections beyond the limit are accepted and closed at once.
    EXPECT_TRUE(eventually(
        [&] {
            size_t shed = 0;
            for (size_t i = 0; i < flood.size(); ++i) shed += flood.closed_by_peer(i) ? 1 : 0;
            return shed >= 100;
        },
        10000));
    keeper.ping();
    EXPECT_TRUE(process_running(pid));
    const std::string debug = read_text_file(s.dir().file("kestrix_debug.txt"));
    EXPECT_EQ(count_of(debug, "accept failed"), 1u) << debug;

    // Once the accepted ones are gone, the server has descriptors again.
    flood.close_all();
    EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= baseline; }, 10000));
    Connection after = s.login();
    after.ping();
}

// With two workers, many requests stalled halfway (before and after login)
// hold no thread: a normal client is served at once and the pool does not
// grow; the stalled requests are answered once their bytes arrive.
TEST(SecurityCost, StalledPartialRequestsDoNotPinWorkers) {
    NetServer s({}, {"-t", "2"});
    ASSERT_TRUE(s.started()) << s.process().err();
    const pid_t pid = s.process().pid();
    s.login().ping();
    const int threads_before = thread_count(pid);

    const std::string ping = packed(bare(cmd::kPing));
    RawConnections early;
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(early.open(s.port()));
        ASSERT_TRUE(early.send_to(early.size() - 1, ping.substr(0, 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RequestHeader h;
    h.command = cmd::kPing;
    h.body_length = 64;
    auto head = encode_request_header(h);
    const std::string ping_with_body =
        std::string(head.begin(), head.end()) + std::string(64, '\0');
    std::vector<Connection> late;
    for (int i = 0; i < 20; ++i) {
        late.push_back(s.login());
        late.back().send_bytes(ping_with_body.substr(0, 40));
    }

    Connection normal = s.login();
    normal.ping();
    EXPECT_LT(thread_count(pid) - threads_before, 60);

    for (size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(early.send_to(i, ping.substr(10)));
        Connection resumed = Connection::adopt(Socket(dup(early.fd(i))));
        EXPECT_EQ(resumed.receive().header.code, 0) << i;
    }
    for (auto& c : late) {
        c.send_bytes(ping_with_body.substr(40));
        EXPECT_EQ(c.receive().header.code, 0);
    }
}

// An unknown user gets a challenge shaped like a known user's and the code
// of a wrong password at phase 2; the encrypted handshake refuses both alike.
TEST(SecurityLogin, UnknownUserIsAnsweredLikeAWrongPassword) {
    NetServer s;
    ASSERT_TRUE(s.started()) << s.process().err();
    for (Protocol p : {Protocol::v2011, Protocol::v2007}) {
        SCOPED_TRACE(p == Protocol::v2011 ? "2011" : "2007");
        ConnectOptions o;
        o.protocol = p;
        struct Outcome {
            ReplyHeader challenge;
            size_t challenge_size;
            int code;
            std::string message;
        };
        auto attempt = [&](const std::string& user, const std::string& password) {
            Connection c = s.connect(o);
            Reply first = c.roundtrip(phase1(p, user));
            EXPECT_EQ(first.header.code, 0) << user;
            Reply second = c.roundtrip(phase2(first.payload, password));
            EXPECT_TRUE(c.wait_closed(5000)) << user;
            return Outcome{first.header, first.payload.size(), second.header.code,
                           second.message()};
        };
        Outcome known = attempt(kAdminUser, "wrong");
        Outcome unknown = attempt("ghost", kAdminPassword);
        EXPECT_EQ(unknown.challenge_size, 20u);
        EXPECT_EQ(unknown.challenge_size, known.challenge_size);
        EXPECT_EQ(unknown.challenge.payload_length, known.challenge.payload_length);
        EXPECT_EQ(unknown.challenge.flags, known.challenge.flags);
        EXPECT_EQ(unknown.challenge.field_count, known.challenge.field_count);
        EXPECT_EQ(known.code, 7056);
        EXPECT_EQ(unknown.code, known.code);
        EXPECT_EQ(unknown.message, known.message);
    }
    for (KeyType key : {KeyType::kAes128, KeyType::kAes256}) {
        auto code_of = [&](const std::string& user, const std::string& password) {
            Connection c = s.connect();
            return error_code_of([&] { c.login({user, password, key, std::nullopt}); });
        };
        EXPECT_EQ(code_of(kAdminUser, "wrong"), 7056);
        EXPECT_EQ(code_of("ghost", kAdminPassword), 7056);
    }
}

// With throttling on, an unknown name locks out after the same number of
// failures as a known one.
TEST(SecurityLogin, ThrottlingTreatsUnknownNamesAlike) {
    NetServer s(Prefs{{"DISABLED_LOGIN_ATTEMPTS", "2"}, {"DISABLED_LOGIN_HOURS", "1"}});
    ASSERT_TRUE(s.started()) << s.process().err();
    auto codes_for = [&](Protocol p, const std::string& user, const std::string& password) {
        ConnectOptions o;
        o.protocol = p;
        std::vector<int> codes;
        for (int i = 0; i < 3; ++i) {
            Connection c = s.connect(o);
            codes.push_back(error_code_of([&] { c.login({user, password, {}, std::nullopt}); }));
        }
        return codes;
    };
    const std::vector<int> expected = {7056, 7056, 7062};
    EXPECT_EQ(codes_for(Protocol::v2007, kAdminUser, "wrong"), expected);
    EXPECT_EQ(codes_for(Protocol::v2007, "ghost", "wrong"), expected);
    EXPECT_EQ(codes_for(Protocol::v2011, "phantom", "wrong"), expected);
}

namespace {

uint32_t untemper_step(uint32_t x, int shift, uint32_t mask, bool left) {
    uint32_t y = x;
    for (int i = 0; i < 32 / shift + 1; ++i) y = x ^ ((left ? (y << shift) : (y >> shift)) & mask);
    return y;
}

uint32_t tt800_temper(uint32_t y) {
    y ^= (y << 7) & 0x2B5B2500u;
    y ^= (y << 15) & 0xDB8B0000u;
    return y ^ (y >> 16);
}

uint32_t tt800_untemper(uint32_t y) {
    y = untemper_step(y, 16, 0xFFFFFFFFu, false);
    y = untemper_step(y, 15, 0xDB8B0000u, true);
    return untemper_step(y, 7, 0x2B5B2500u, true);
}

// The word a TT800 generator gives after the 25 words `w` (any 25 in a row).
uint32_t tt800_next(const std::vector<uint32_t>& w) {
    const uint32_t x0 = tt800_untemper(w[w.size() - 25]);
    const uint32_t x7 = tt800_untemper(w[w.size() - 18]);
    return tt800_temper(x7 ^ (x0 >> 1) ^ ((x0 & 1) ? 0x8EBFD028u : 0));
}

void append_words(std::vector<uint32_t>& words, const std::string& bytes) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t w;
        memcpy(&w, bytes.data() + i, 4);
        words.push_back(w);
    }
}

}  // namespace

// The predictor below breaks a TT800 generator from 25 of its words; the
// generator that still names temporary files is one.
TEST(SecurityRandom, PredictorBreaksATt800Generator) {
    rand_init(0x5eed);
    std::vector<uint32_t> words;
    for (int i = 0; i < 40; ++i) words.push_back(rand_get());
    for (size_t n = 25; n < words.size(); ++n)
        EXPECT_EQ(tt800_next(std::vector<uint32_t>(words.begin(), words.begin() + n)), words[n]);
    static_randinit();
}

// Challenges are not predictable from earlier ones, and two servers started
// in the same second draw different challenges.
TEST(SecurityRandom, ChallengesAreUnpredictable) {
    NetServer a;
    NetServer b;
    ASSERT_TRUE(a.started() && b.started());
    EXPECT_NE(challenge_of(a), challenge_of(b));

    std::vector<uint32_t> words;
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        std::string c = challenge_of(a);
        EXPECT_TRUE(seen.insert(c).second);
        append_words(words, c);
    }
    ASSERT_EQ(words.size(), 25u);
    const uint32_t predicted = tt800_next(words);
    std::vector<uint32_t> next;
    append_words(next, challenge_of(a));
    EXPECT_NE(next[0], predicted);
}
