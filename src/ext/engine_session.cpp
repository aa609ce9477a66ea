// engine_session.cpp - a session choosing an external engine database, and
// the masking of connection texts.
//
// "USE DATABASE engine:database" runs the plug-in database hook, then tries
// the engine connection up to ENGINE_CONNECTION_ATTEMPTS times. The
// connection text is looked up per engine, database and group (one of the
// user's groups first, then group 0, which stands for every group), all as
// bound parameters; the engine name is lower-cased first, the database part
// "" stands for "*".
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "commands/engine.h"
#include "core/auth.h"
#include "core/sqlite_raii.h"
#include "ext/engines.h"
#include "ext/plugins.h"
#include "kestrix_engine.h"
#include "net/client.h"
#include "server/log.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

constexpr int ENGINE_ERROR = KESTRIX_ENGINE_ERROR;
// Upper bound of ENGINE_CONNECTION_ATTEMPTS, so that a mistyped preference
// cannot hold a worker for hours.
constexpr int MAX_CONNECTION_ATTEMPTS = 100;

std::string connection_data(client* c, const std::string& engine, const std::string& database) {
    Stmt mine(settings.settings_db,
              "SELECT value FROM EnginePreferences WHERE engine=?1 AND databasename=?2 AND "
              "key='CONNECTION_DATA' AND (',' || ?3 || ',') LIKE ('%,' || groupid || ',%');");
    mine.bind(1, engine).bind(2, database).bind(3, std::string(c->group_ids));
    if (mine.step() == SQLITE_ROW && !mine.is_null(0)) return mine.text_at(0);
    Stmt every(settings.settings_db,
               "SELECT value FROM EnginePreferences WHERE engine=?1 AND databasename=?2 AND "
               "key='CONNECTION_DATA' AND groupid=0;");
    every.bind(1, engine).bind(2, database);
    if (every.step() == SQLITE_ROW && !every.is_null(0)) return every.text_at(0);
    return std::string();
}

int attempts() {
    const int n = pref_read_int(nullptr, "ENGINE_CONNECTION_ATTEMPTS", 1);
    return std::clamp(n, 1, MAX_CONNECTION_ATTEMPTS);
}

bool secret_word(const std::string& key) {
    std::string k = key;
    for (char& ch : k) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return k == "password" || k == "pwd" || k == "pass" || k == "passwd" || k == "secret";
}

// Masks "user:password@" in URIs such as postgresql://user:password@host/db.
void mask_uri_password(std::string* text) {
    const size_t scheme = text->find("://");
    if (scheme == std::string::npos) return;
    const size_t start = scheme + 3;
    const size_t at = text->find('@', start);
    if (at == std::string::npos) return;
    const size_t colon = text->find(':', start);
    if (colon == std::string::npos || colon > at) return;
    text->replace(colon + 1, at - colon - 1, "***");
}

}  // namespace

std::string engine_mask_conninfo(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t eq = text.find('=', i);
        if (eq == std::string::npos) {
            out += text.substr(i);
            break;
        }
        size_t key_start = eq;
        while (key_start > i && !isspace(static_cast<unsigned char>(text[key_start - 1])) &&
               text[key_start - 1] != ';')
            --key_start;
        std::string key = text.substr(key_start, eq - key_start);
        while (!key.empty() && isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
        out += text.substr(i, eq + 1 - i);
        size_t v = eq + 1;
        size_t end = v;
        if (v < text.size() && text[v] == '\'') {
            end = v + 1;
            while (end < text.size() && text[end] != '\'') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])) &&
                   text[end] != ';')
                ++end;
        }
        out += secret_word(key) ? "***" : text.substr(v, end - v);
        i = end;
    }
    mask_uri_password(&out);
    return out;
}

int client_open_external_database(client* c, const char* text) {
    const char* colon = text ? strchr(text, ':') : nullptr;
    if (!colon) {
        client_seterror(c, ENGINE_ERROR, "Malformed or missing external connection string \"%s\".",
                        text ? text : "");
        return 0;
    }
    std::string engine(text, static_cast<size_t>(colon - text));
    for (char& ch : engine) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    std::string database = colon + 1;
    if (database.empty()) database = "*";
    get_user_group_id(c);
    std::string conninfo = connection_data(c, engine, database);
    if (conninfo.empty()) {
        client_seterror(c, ENGINE_ERROR, "No %s engine found for current group.", engine.c_str());
        return 0;
    }
    engine_record* e = engine_load(engine.c_str());
    if (!e) {
        client_seterror(c, ENGINE_ERROR, "%s engine not currently loaded.", engine.c_str());
        return 0;
    }
    if (c->ext_conn) engine_close(c);
    const size_t port = conninfo.find("%port%");
    if (port != std::string::npos) conninfo.replace(port, 6, std::to_string(settings.port.load()));
    c->ext_engine = e;
    if (!engine_connect(c, conninfo.c_str())) {
        c->ext_engine = nullptr;
        if (c->error_code == 0)
            client_seterror(c, ENGINE_ERROR, "Unable to connect to the %s engine.", engine.c_str());
        return 0;
    }
    c->ext_conninfo = conninfo;
    c->ext_dbname = database == "*" ? engine : engine + "_" + database;
    return 1;
}

int engine_use_database(client* c, const char* text) {
    client_close_database(c);
    if (settings.plugins_loaded) {
        const std::string now = kestrix_local_time("%Y-%m-%d %H:%M:%S");
        if (!do_plugin_auth_database(c->username.c_str(),
                                     c->token.empty() ? nullptr : c->token.c_str(), c->address,
                                     now.c_str(), text)) {
            log_system("auth plugin failed in DoUseDatabase.");
            client_seterror(c, 7015, "auth plugin failed in DoUseDatabase.");
            return CMD_FAILED;
        }
    }
    const int n = attempts();
    bool connected = false;
    for (int i = 0; i < n && !connected; ++i) {
        c->error_code = 0;
        c->error_msg[0] = 0;
        connected = client_open_external_database(c, text) == 1;
    }
    if (!connected) return CMD_FAILED;
    Stmt st(settings.inmemorydb, "UPDATE Clients SET database=?1 WHERE id=?2;");
    st.bind(1, text).bind(2, static_cast<int64_t>(c->id)).run();
    return CMD_DONE;
}

int engine_reply_result(client* c, int answer) {
    if (answer != 0) return CMD_REPLIED;
    return c->error_code != 0 ? CMD_FAILED : CMD_DONE;
}
