// authorizer_attach.cpp - files, attached schemas and the databases behind
// them, for the SQL authorizer.
//
// A file is known by what it is on disk (device and inode after following
// links), never by how a statement spells it: "x", "./x", "db/../db/x", a
// link to x and a "file:" URI naming x are one file. Two files are never
// attachable by a client session: the settings database and the log.
// Beyond those an administrator attaches anything; any other session may
// attach only a user database (a file that get_path_to_database gives for
// its own name) on which it holds a grant, named as a plain path (no URI, so
// no key, vfs, mode or cache parameter of its own) or by the server's ATTACH
// command, which resolves the name, keys the file itself and binds it. An
// empty file name is a private temporary database (VACUUM makes one) and is
// treated like the session's temp schema.
//
// Every read and write on an attached schema is checked against the grants
// of the database held there. The schema-to-database map is a cache keyed by
// the alias and the connection's own file name for it, so a re-attach under
// the same alias is looked up afresh; a schema that holds no user database
// answers "none" and everything on it is refused.
#include "core/authorizer_attach.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/auth.h"
#include "core/authorizer.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "net/client.h"
#include "server/paths.h"
#include "server/util.h"

namespace {

bool starts_with_nocase(const char* text, const char* prefix) {
    return text && kestrix_strncmpi(text, prefix, strlen(prefix)) == 0;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// The path a filename opens, as SQLite reads it: a "file:" URI gives its
// path part (after an empty or "localhost" authority, up to "?" or "#",
// %HH decoded); anything else is the path itself.
std::string opened_path(const char* file) {
    if (strncmp(file, "file:", 5) != 0) return file;
    const char* p = file + 5;
    if (p[0] == '/' && p[1] == '/') {
        p += 2;
        while (*p && *p != '/') ++p;
    }
    std::string path;
    for (; *p && *p != '?' && *p != '#'; ++p) {
        int hi = p[0] == '%' ? hex_value(p[1]) : -1;
        int lo = hi >= 0 ? hex_value(p[2]) : -1;
        if (hi >= 0 && lo >= 0) {
            path += static_cast<char>(hi * 16 + lo);
            p += 2;
        } else {
            path += *p;
        }
    }
    return path;
}

bool same_file(const std::string& a, const char* b) {
    struct stat sa, sb;
    if (a.empty() || !b || !b[0] || stat(a.c_str(), &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string current_database(const client* c) {
    const char* name = c->dbref >= 0 ? dbref_dbname(c->dbref) : nullptr;
    return name ? name : "*";
}

// Whether the session may attach user database `name`: it holds a grant on
// it, and the database is neither stopped nor in an exclusive operation.
bool attach_database_allowed(client* c, const std::string& name) {
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name.c_str());
    if (authorizer_protected_file(path)) return false;
    if (c->is_admin) return true;
    return check_user_has_dbaccess(c, name.c_str()) && !getstopped_for_database(name.c_str()) &&
           check_db_available(name.c_str(), 1);
}

}  // namespace

bool authorizer_protected_file(const char* file) {
    if (!file || !file[0]) return false;
    const std::string path = opened_path(file);
    char fixed[KESTRIX_PATH_MAX];
    for (int kind : {PATH_SETTINGS, PATH_LOG_FILE}) {
        get_fixed_path(fixed, kind);
        if (same_file(path, fixed)) return true;
    }
    return false;
}

std::string authorizer_database_of_file(const char* file) {
    if (!file || !file[0]) return "";
    const char* slash = strrchr(file, '/');
    std::string name = slash ? slash + 1 : file;
    if (!check_db_validname(name.c_str()) || kestrix_strengine(name.c_str())) return "";
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name.c_str());
    return same_file(file, path) ? name : "";
}

int authorize_attach(client* c, const char* file) {
    if (!c->authz.server_attach.empty())
        return attach_database_allowed(c, c->authz.server_attach) ? SQLITE_OK : SQLITE_DENY;
    if (!file) return SQLITE_DENY;  // computed: it cannot be judged before it is opened
    if (authorizer_protected_file(file)) return SQLITE_DENY;
    if (c->is_admin || !file[0]) return SQLITE_OK;
    if (starts_with_nocase(file, "file:")) return SQLITE_DENY;
    std::string name = authorizer_database_of_file(file);
    return !name.empty() && attach_database_allowed(c, name) ? SQLITE_OK : SQLITE_DENY;
}

bool schema_database(client* c, const char* schema, std::string* name) {
    if (!schema || !schema[0] || kestrix_strcmpi(schema, "main") == 0 ||
        kestrix_strcmpi(schema, "temp") == 0) {
        *name = current_database(c);
        return true;
    }
    const char* file = c->db ? sqlite3_db_filename(c->db, schema) : nullptr;
    if (!file) return false;  // no schema of the session's connection
    if (!file[0]) {           // a private temporary database
        *name = current_database(c);
        return true;
    }
    for (const AttachedSchema& a : c->authz.attached) {
        if (kestrix_strcmpi(a.schema.c_str(), schema) == 0 && a.file == file) {
            *name = a.database;
            return !name->empty();
        }
    }
    forget_schema(c, schema);
    c->authz.attached.push_back({schema, file, authorizer_database_of_file(file)});
    *name = c->authz.attached.back().database;
    return !name->empty();
}

void forget_schema(client* c, const char* schema) {
    if (!schema) return;
    auto& list = c->authz.attached;
    for (size_t i = list.size(); i-- > 0;)
        if (kestrix_strcmpi(list[i].schema.c_str(), schema) == 0) list.erase(list.begin() + i);
}
