// authorizer_attach.h - which files a session may attach, and which user
// database each attached schema holds (used by the authorizer only).
#pragma once

#include <string>

struct client;

// The authorizer's answer (SQLITE_OK or SQLITE_DENY) to an ATTACH of `file`
// (NULL when the statement computes it).
int authorize_attach(client* c, const char* file);

// The user database whose grants cover `schema` ("main", "temp", NULL or an
// attach alias) into `name`: the current database ("*" when none) for the
// session's own schemas and private temporary ones; false when the schema
// holds no user database (an attached file outside the databases folder).
bool schema_database(client* c, const char* schema, std::string* name);

// Forgets what was learned about an alias (DETACH).
void forget_schema(client* c, const char* schema);
