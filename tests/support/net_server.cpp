// net_server.cpp - start-up file, server start and client connections.
#include "support/net_server.h"

using kestrix::Connection;

NetServer::NetServer(std::map<std::string, std::string> prefs, std::vector<std::string> extra,
                     std::map<std::string, std::string> env) {
    // With no prefs, no start-up file is written and no -c is passed; otherwise each pair becomes
    // a JSON string member, e.g. {a:1, b:2} gives {"a": "1", "b": "2"}.
    if (!prefs.empty()) {
        std::string json = "{";
        for (const auto& [k, v] : prefs) {
            // A size above 1 means something follows "{", so every pair but the first gets a comma
            // in front.
            if (json.size() > 1) json += ", ";
            json += "\"" + k + "\": \"" + v + "\"";
        }
        json += "}";
        std::string path = dir_.file("startup.json");
        write_text_file(path, json);
        extra.push_back("-c");
        extra.push_back(path);
    }
    // Set after the caller's variables, so this always replaces any admin password passed in
    // `env`.
    env["KESTRIX_ADMIN_PASSWORD"] = kAdminPassword;
    proc_ = std::make_unique<ServerProcess>(dir_, std::move(extra), std::move(env));
    // Records whether start-up worked; the destructor stops only a started process, and
    // SharedServerTest's SetUp fails on false.
    started_ = proc_->start();
}

NetServer::~NetServer() {
    if (started_) proc_->stop();
}

Connection NetServer::connect(kestrix::ConnectOptions o) const {
    return Connection::open("127.0.0.1", proc_->port(), o);
}

kestrix::LoginOptions admin_login(kestrix::KeyType key) {
    return {kAdminUser, kAdminPassword, key, std::nullopt};
}

void create_user_in_own_group(Connection& admin, const std::string& name, const GrantList& grants) {
    admin.execute("CREATE USER " + name + " WITH PASSWORD pw");
    admin.execute("CREATE GROUP " + name + "_g");
    admin.execute("ADD USER " + name + " TO GROUP " + name + "_g");
    // Each scope is appended as given, so it must begin with a space, e.g. " FOR DATABASE d".
    for (const auto& [privilege, scope] : grants)
        admin.execute("GRANT " + privilege + " TO GROUP " + name + "_g" + scope);
}

Connection login_as(const NetServer& s, const std::string& user, const std::string& password) {
    Connection c = s.connect();
    c.login({user, password, kestrix::KeyType::kNone, std::nullopt});
    return c;
}

Connection NetServer::login(kestrix::KeyType key, kestrix::Protocol p) const {
    kestrix::ConnectOptions o;
    o.protocol = p;
    Connection c = connect(o);
    c.login(admin_login(key));
    return c;
}

bool NetServer::stderr_has_reports() const {
    std::string err = proc_->err();
    // Looks for the markers that AddressSanitizer, UndefinedBehaviorSanitizer ("runtime error:")
    // and LeakSanitizer print.
    return err.find("AddressSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos ||
           err.find("LeakSanitizer") != std::string::npos;
}
