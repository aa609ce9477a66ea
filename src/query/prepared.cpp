// prepared.cpp - prepared statements of a session (query/prepared.h).
#include "query/prepared.h"

#include <cctype>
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
    return sqlite3_bind_text64(vm, index, reinterpret_cast<const char*>(field), size,
                               SQLITE_TRANSIENT, SQLITE_UTF8);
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
