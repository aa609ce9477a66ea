// prepared.cpp - prepared statements of a session (query/prepared.h).
#include "query/prepared.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/authorizer.h"
#include "net/client.h"
#include "net/wire.h"
#include "query/execute.h"
#include "server/settings.h"

namespace {

const char* const NO_VM = "Prepared statement is NULL.";

void reply_no_vm(client* c) {
    client_sendreply(c, ERR_GENERIC, NO_VM);
}

// Replies with the session error, or acknowledges when there is none.
void reply_outcome(client* c) {
    if (c->error_code)
        client_senderror(c);
    else
        client_sendack(c, 0);
}

// Compiles the statement again when grants changed since it was judged; the
// bindings move to the new statement. False with the session error set (and
// the statement gone) when the text is no longer allowed.
bool vm_reauthorize(client* c) {
    const int32_t generation = settings.privilege_generation.load();
    if (c->vm_generation == generation) return true;
    const std::string text = sqlite3_sql(c->vm);
    sqlite3_stmt* fresh = nullptr;
    const int rc = authorizer_prepare(c, c->db, text.c_str(), &fresh, nullptr);
    if (rc != SQLITE_OK || !fresh) {
        client_sqlite_error(c, c->db, rc == SQLITE_OK ? SQLITE_ERROR : rc);
        sqlite3_finalize(fresh);
        client_vm_drop(c);
        return false;
    }
    sqlite3_transfer_bindings(c->vm, fresh);
    sqlite3_finalize(c->vm);
    c->vm = fresh;
    c->vm_generation = generation;
    return true;
}

// Numbers arrive as their decimal text and are bound as text, for the column
// affinity to convert. Bound so, a number stays text in a column without
// affinity and in expressions (SELECT ?, typeof(?), x = ? against such a
// column). A bind request with REQ_FLAG_TYPED_VALUES asks for the number
// itself: a text that is exactly a number of its bind type is then bound as
// that number (a REAL correctly rounded by strtod); any other text is still
// bound as the text it is.
bool parse_integer(const std::string& text, sqlite3_int64* out) {
    if (text.empty() || text.size() > 20) return false;
    size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (at == text.size()) return false;
    for (size_t k = at; k < text.size(); ++k)
        if (!isdigit(static_cast<unsigned char>(text[k]))) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    *out = v;
    return true;
}

bool parse_real(const std::string& text, double* out) {
    if (text.empty() || text.size() > 64) return false;
    bool digit = false;
    for (char ch : text) {
        if (isdigit(static_cast<unsigned char>(ch)))
            digit = true;
        else if (!strchr("+-.eE", ch))
            return false;  // no "nan", "inf" or hexadecimal forms
    }
    if (!digit) return false;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);  // overflow gives +-HUGE_VAL, as the engine does
    if (*end != '\0') return false;
    *out = v;
    return true;
}

// Binds the request's value to parameter `index` as bind type `type`; the
// SQLite result (SQLITE_OK for types that bind nothing). *missing is set to
// the error code of a request without the value it needs.
int bind_value(client* c, int type, int index, int* missing) {
    sqlite3_stmt* vm = c->vm;
    if (type == BIND_NULL) return sqlite3_bind_null(vm, index);
    if (type == BIND_ZEROBLOB)
        return sqlite3_bind_zeroblob64(vm, index, wire_be32(c->req_header + 20));
    if (type != BIND_INTEGER && type != BIND_DOUBLE && type != BIND_TEXT && type != BIND_BLOB &&
        type != BIND_INT64)
        return SQLITE_OK;  // unrecognised: nothing is bound
    if (c->nfields == 0) {
        *missing = ERR_FIELDS;
        return SQLITE_OK;
    }
    uint32_t size = 0;
    const unsigned char* field = client_getfield(c, 1, &size);
    if (!field) {
        *missing = ERR_FIELD_DATA;
        return SQLITE_OK;
    }
    if (type == BIND_BLOB) return sqlite3_bind_blob64(vm, index, field, size, SQLITE_TRANSIENT);
    const std::string text(reinterpret_cast<const char*>(field), size);
    sqlite3_int64 i = 0;
    double d = 0;
    const bool typed = (c->request_flags & REQ_FLAG_TYPED_VALUES) != 0;
    if (typed && (type == BIND_INTEGER || type == BIND_INT64) && parse_integer(text, &i))
        return sqlite3_bind_int64(vm, index, i);
    if (typed && type == BIND_DOUBLE && parse_real(text, &d))
        return sqlite3_bind_double(vm, index, d);
    return sqlite3_bind_text64(vm, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

bool sql_tail_empty(const char* p) {
    while (p && *p) {
        if (isspace(static_cast<unsigned char>(*p)) || *p == ';') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            p += strcspn(p, "\n");
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = strstr(p + 2, "*/");
            if (!end) return true;  // an unterminated comment ends the text
            p = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

void client_vm_drop(client* c) {
    if (!c->vm) return;
    sqlite3_finalize(c->vm);
    c->vm = nullptr;
}

void command_vmprepare(client* c, int is_select) {
    c->cmd_label = is_select ? "SELECT" : "EXECUTE";
    c->pending_op = PENDING_NONE;
    client_vm_drop(c);
    if (c->ext_conn || !c->db) {
        client_sendreply(c, ERR_GENERIC,
                         "Prepared statements are not available on this connection.");
        return;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = authorizer_prepare(c, c->db, c->sql, &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        client_sqlite_error(c, c->db, rc);
        client_senderror(c);
        return;
    }
    if (!stmt || !sql_tail_empty(tail)) {
        sqlite3_finalize(stmt);
        client_sendreply(c, ERR_SQLITE,
                         stmt ? "A prepared statement must hold exactly one SQL statement."
                              : "Empty SQL statement.");
        return;
    }
    c->vm = stmt;
    c->vm_generation = settings.privilege_generation.load();
    client_sendack(c, 0);
}

void command_vmbind(client* c) {
    if (!c->vm) return reply_no_vm(c);
    const int type = c->req_header[12];
    const int index = wire_be16(c->req_header + 28);
    int missing = 0;
    const int rc = bind_value(c, type, index, &missing);
    if (missing) {
        client_sendreply(c, missing, nullptr);
        return;
    }
    if (rc != SQLITE_OK) {
        client_sqlite_error(c, c->db, rc);
        client_vm_drop(c);
        c->pending_op = PENDING_NONE;
        client_senderror(c);
        return;
    }
    c->pending_op = PENDING_VM_BLOB;
    client_sendack(c, 0);
}

void command_vmexecute(client* c) {
    c->pending_op = PENDING_NONE;
    if (!c->vm) return reply_no_vm(c);
    if (!vm_reauthorize(c)) return client_senderror(c);
    const bool pragma = statement_kind(sqlite3_sql(c->vm)) == STMT_PRAGMA;
    command_execute(c, nullptr, 1, 1, pragma ? 1 : 0);
    if (c->vm) {
        sqlite3_reset(c->vm);
        sqlite3_clear_bindings(c->vm);
    }
}

void command_vmselect(client* c) {
    c->pending_op = PENDING_NONE;
    if (!c->vm && !c->cursor) return reply_no_vm(c);
    if (c->vm && !vm_reauthorize(c)) return client_senderror(c);
    command_select(c, 1);
}

void command_vmreset(client* c) {
    c->pending_op = PENDING_NONE;
    if (c->vm) {
        sqlite3_clear_bindings(c->vm);
        sqlite3_reset(c->vm);
    }
    reply_outcome(c);
}

void command_vmclose(client* c) {
    c->pending_op = PENDING_NONE;
    client_vm_drop(c);
    client_sendack(c, 0);
}
