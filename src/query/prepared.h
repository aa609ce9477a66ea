// prepared.h - the session's prepared statement: VM prepare, bind, execute,
// select, reset and close (request codes 50 to 55).
//
// Owns `client::vm`: at most one compiled statement per session, compiled
// through the authorizer like every client text. Preparing again replaces it;
// a VM select hands it to the cursor, which finalizes it when the result
// ends; closing the session's database (USE, CLOSE DATABASE, disconnect)
// finalizes it, so a statement never runs on a connection other than the one
// it was compiled on.
//
// Privileges: the authorizer judges a statement when it is compiled, and
// `vm_generation` remembers the privilege generation it was judged under.
// When grants changed since, execute and select compile the text again (the
// bindings move over) so that a revoked right takes effect on the very next
// run, as it would for a text sent anew.
//
// Bind types carry numbers as their text: SQLite converts them by the
// affinity of the column they reach. A successful bind leaves the session in
// PENDING_VM_BLOB, which lets the next requests past MAX_COMMANDLEN (large
// blob values travel whole in one bind).
#pragma once

#include <cstdint>

struct client;

// Bind types (request header byte 12 of a VM bind).
enum : int {
    BIND_INTEGER = 1,
    BIND_DOUBLE = 2,
    BIND_TEXT = 3,
    BIND_BLOB = 4,
    BIND_NULL = 5,
    BIND_INT64 = 8,
    BIND_ZEROBLOB = 9,
};

// Compiles `sql` (the checked request text) into the session's `vm`; replies.
void command_vmprepare(client* c, int is_select);
void command_vmbind(client* c);
void command_vmexecute(client* c);
void command_vmselect(client* c);
void command_vmreset(client* c);
void command_vmclose(client* c);

// Finalizes and clears the session's prepared statement.
void client_vm_drop(client* c);

// True when nothing but white space, semicolons and comments follows a
// compiled statement: the text held exactly one statement.
bool sql_tail_empty(const char* tail);
