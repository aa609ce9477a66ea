// json_protocol.cpp - the JSON protocol: interpreting a request object,
// the one-shot JSON login, and the JSON renderings of the replies.
//
// A request is one object of at most four members (ten tokens: the object,
// four keys, four values), read in order. Keys are COMMAND, USERNAME,
// PASSWORD, RANDPOOL and SQL, each matched over the key's own length
// without regard to case (so "Command" and "sql" are keys too); the COMMAND
// value is CONNECT, SELECT, EXECUTE or DISCONNECT, matched the same way.
// Anything else - another key, another command, a member that is not a
// string or number, a missing part - ends the connection without a reply.
//
// Replies are JSON texts without framing: {"errorCode": 0} for success,
// {"errorCode": N, "errorMsg": "..."} for an error (double quotes of the
// message become "<" and ">" in turn), and an array of row objects for a
// query (query/select_json.cpp). Every reply is valid JSON.
//
// Login (CONNECT): USERNAME is SHA-1(RANDPOOL || user name) and PASSWORD is
// SHA-1(RANDPOOL || stored Base64 digest), both as 40 lower-case hex digits;
// the JSON_AUTH function of the settings database computes the same. Every
// refusal replies once and ends the session. Failed-login throttling applies
// as to the other handshakes, so DISABLED_LOGIN_ATTEMPTS cannot be bypassed
// by speaking JSON. SELECT and EXECUTE need a login; both run with
// autocommit on, so a JSON statement never leaves a transaction open.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_raii.h"
#include "net/client.h"
#include "net/json.h"
#include "net/login.h"
#include "query/execute.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

enum JsonCommand { JSON_NONE, JSON_CONNECT, JSON_SELECT, JSON_EXECUTE, JSON_DISCONNECT };

struct JsonRequest {
    JsonCommand command = JSON_NONE;
    std::optional<std::string> username, password, randpool, sql;
};

// `word` matched over its own length, without regard to case; an empty
// word matches nothing.
bool matches(std::string_view word, const char* name) {
    const size_t n = strlen(name);
    return !word.empty() && word.size() <= n &&
           kestrix_strncmpi(word.data(), name, word.size()) == 0;
}

JsonCommand command_of(std::string_view value) {
    if (matches(value, "CONNECT")) return JSON_CONNECT;
    if (matches(value, "SELECT")) return JSON_SELECT;
    if (matches(value, "EXECUTE")) return JSON_EXECUTE;
    if (matches(value, "DISCONNECT")) return JSON_DISCONNECT;
    return JSON_NONE;
}

bool is_string_token(const char* text, const jsmntok_t& t) {
    return t.type == JSMN_PRIMITIVE_OR_STRING && t.start > 0 && text[t.start - 1] == '"';
}

// Reads the members into `r`; false when the request is not one the
// protocol knows.
bool read_members(const char* text, const jsmntok_t* tokens, unsigned int ntokens, JsonRequest* r) {
    if (ntokens == 0 || tokens[0].type != JSMN_OBJECT || tokens[0].start != 0) return false;
    for (unsigned int i = 1; i + 1 < ntokens; i += 2) {
        const jsmntok_t& key = tokens[i];
        const jsmntok_t& value = tokens[i + 1];
        if (key.start < 0 || value.start < 0) break;
        if (!is_string_token(text, key) || value.type != JSMN_PRIMITIVE_OR_STRING) return false;
        const std::string_view k(text + key.start, static_cast<size_t>(key.end - key.start));
        const std::string_view v(text + value.start, static_cast<size_t>(value.end - value.start));
        if (matches(k, "COMMAND")) {
            r->command = command_of(v);
            if (r->command == JSON_NONE) return false;
        } else if (matches(k, "USERNAME")) {
            r->username = std::string(v);
        } else if (matches(k, "PASSWORD")) {
            r->password = std::string(v);
        } else if (matches(k, "RANDPOOL")) {
            r->randpool = std::string(v);
        } else if (matches(k, "SQL")) {
            r->sql = kestrix_json_decode(v);
        } else {
            return false;
        }
    }
    return true;
}

// Ends a JSON login that failed: one reply, the Clients row shows who
// tried, then the session ends.
void json_login_refuse(client* c, int code, const char* message = nullptr) {
    c->username.clear();
    c->login_state = LOGIN_NONE;
    c->no_rearm = 1;
    client_sendreply(c, code, message);
    update_connection(c);
    client_disconnect(c);
}

// The user whose name proof matches, "" when none.
std::string json_find_user(const std::string& randpool, const std::string& proof) {
    Stmt st(settings.settings_db, "SELECT username FROM Users WHERE JSON_AUTH(?1,username)=?2;");
    st.bind(1, randpool).bind(2, proof);
    return st.step() == SQLITE_ROW ? st.text_at(0) : std::string();
}

bool json_password_matches(const std::string& name, const std::string& randpool,
                           const std::string& proof) {
    Stmt st(settings.settings_db,
            "SELECT 1 FROM Users WHERE username=?1 AND JSON_AUTH(?2,password)=?3;");
    st.bind(1, name).bind(2, randpool).bind(3, proof);
    return st.step() == SQLITE_ROW;
}

int json_refuse_disabled(client* c, int temp) {
    char line[1024];
    snprintf(line, sizeof(line), "security check failed (%s) in json connect for username %s.",
             temp ? "temp" : "permanent", c->username.c_str());
    log_system(line);
    json_login_refuse(c, temp ? ERR_USER_DISABLED_TEMP : ERR_USER_DISABLED_PERM,
                      "User is disabled.");
    return 0;
}

void log_login(const char* format, const std::string& name) {
    char line[1024];
    snprintf(line, sizeof(line), format, name.c_str());
    log_system(line);
}

}  // namespace

int handle_clear_connect_json(client* c, const std::string& username, const std::string& password,
                              const std::string& randpool) {
    c->login_state = LOGIN_NONE;
    c->username.clear();
    if (!settings.json_connect_enabled) {
        json_login_refuse(c, ERR_CONNECTION_DISABLED);
        return 0;
    }
    const std::string name = json_find_user(randpool, username);
    if (name.empty()) {
        log_system("username not found in json connect.");
        json_login_refuse(c, ERR_BAD_LOGIN);
        return 0;
    }
    c->username = name;
    const bool throttling = settings.disabled_login_attempts != 0;
    int temp = 0;
    if (!json_password_matches(name, randpool, password)) {
        if (throttling && !mark_check_login(name, false, &temp))
            return json_refuse_disabled(c, temp);
        log_login("wrong password in json connect for username %s.", name);
        json_login_refuse(c, ERR_BAD_LOGIN);
        return 0;
    }
    if (throttling && !mark_check_login(name, true, &temp)) return json_refuse_disabled(c, temp);
    if (!check_user_exists(c)) {
        json_login_refuse(c, ERR_BAD_LOGIN);
        return 0;
    }
    if (settings.max_connections != 0 && settings.current_connections > settings.max_connections) {
        log_system("maximum number of connections reached in json connect.");
        json_login_refuse(c, ERR_MAX_CONNECTIONS);
        return 0;
    }
    finalize_connection(c);
    c->login_state = LOGIN_DONE;
    client_sendack(c, 0);
    return 1;
}

void command_decode_json(client* c, const jsmntok_t* tokens, unsigned int ntokens) {
    const char* text = reinterpret_cast<const char*>(c->inbuf.data());
    JsonRequest r;
    if (!read_members(text, tokens, ntokens, &r) || r.command == JSON_NONE) {
        client_disconnect(c);
        return;
    }
    const bool statement = r.command == JSON_SELECT || r.command == JSON_EXECUTE;
    if (statement && !r.sql) {
        client_disconnect(c);
        return;
    }
    tstart(&c->cmd_timer);
    switch (r.command) {
        case JSON_CONNECT:
            if (!r.username || !r.password || !r.randpool) {
                client_disconnect(c);
                return;
            }
            c->cmd_label = "JSON CONNECT";
            if (handle_clear_connect_json(c, *r.username, *r.password, *r.randpool))
                client_setprotocol(c, nullptr, 0);
            return;
        case JSON_DISCONNECT:
            c->cmd_label = "JSON DISCONNECT";
            c->no_rearm = 1;
            client_sendack(c, 0);
            client_disconnect(c);
            return;
        default:
            break;
    }
    c->cmd_label = r.command == JSON_SELECT ? "JSON SELECT" : "JSON EXECUTE";
    if (c->login_state != LOGIN_DONE) {
        client_sendreply(c, ERR_BAD_LOGIN, "A login is required before any other request.");
        return;
    }
    c->autocommit = 1;
    c->json_sql = std::move(*r.sql);
    c->sql = c->json_sql.c_str();
    c->nfields = 1;
    command_select_execute(c, r.command == JSON_SELECT ? 1 : 0, 0, 0);
}

namespace {

// Writes the JSON reply held in json_reply.
int json_write(client* c) {
    if (!client_reply_durable(c)) return 0;
    client_reset_iov(c);
    c->iov[0] = {c->json_reply.data(), c->json_reply.size()};
    c->iov_count = 1;
    c->to_write = c->json_reply.size();
    if (settings.log_verbosity != 0 || debugging()) log_write(c);
    const int written = socket_write(c);
    // A large result is not kept until the next reply.
    if (c->json_reply.capacity() > static_cast<size_t>(settings.min_buffer_size.load()))
        std::string().swap(c->json_reply);
    return written;
}

}  // namespace

int client_senddata_json(client* c, int code, const char* message) {
    std::string out = "{\"errorCode\": " + std::to_string(code);
    if (code != 0 && message && *message) {
        out += ", \"errorMsg\": \"";
        json_append_message(out, message);
        out += '"';
    }
    out += '}';
    c->error_code = static_cast<uint32_t>(code);
    c->json_reply = std::move(out);
    return json_write(c);
}

int client_sendcursor_json(client* c, std::string text) {
    c->error_code = 0;
    c->json_reply = std::move(text);
    return json_write(c);
}
