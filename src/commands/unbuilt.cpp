// unbuilt.cpp - handlers of server commands that are not available in this
// version yet. Each answers through command_not_built, which replies 7015
// with the command text; a command moves out of this file when its handler
// is written.
#include "commands/engine.h"
#include "commands/handlers.h"

int DoCommandNotSupported(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
