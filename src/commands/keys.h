// keys.h - storing a database key for a command (SET KEY, ENCRYPT
// DATABASE, CREATE DATABASE ... WITH KEY).
#pragma once

struct client;

// Stores the key of `name`: CMD_DONE, or CMD_FAILED with the session error
// 7015 "Key too long (maximum size is 512 bytes)." or "Key can't be set.".
int SetKey(client* c, const char* name, const char* key);
