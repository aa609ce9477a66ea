// unbuilt.cpp - handlers of server commands that are not available in this
// version yet. Each answers through command_not_built, which replies 7015
// with the command text; a command moves out of this file when its handler
// is written.
#include "commands/engine.h"
#include "commands/handlers.h"

int DoUploadDatabase(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoDownloadDatabase(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoAbortChunk(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoFileList(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoFileInfo(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoFileExists(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoFileRemove(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoFileRename(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoFileDownload(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoFileUpload(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
int DoCommandNotSupported(client* session, char** args, int code) {
    return command_not_built(session, args, code);
}
