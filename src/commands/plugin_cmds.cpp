// plugin_cmds.cpp - the plug-in commands: listing the loaded plug-ins and
// marking plug-ins to be skipped or loaded at the next start.
//
// Nothing here loads or unloads code in the running server: plug-ins are
// loaded only at start-up, from the plug-ins folder the administrator
// controls. ENABLE and DISABLE take the display name (the file name without
// its last extension) and act at the next start; their answer is OK
// whatever the write's outcome. UPLOAD PLUGIN accepts nothing: an object a
// client could send would run with the server's rights.
#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "server/settings.h"

int DoEnableDisablePlugin(client*, char** args, int code) {
    const char* name = args[0];
    if (code == 195) {
        Stmt(settings.settings_db,
             "REPLACE INTO PluginPreferences (is_disabled, pluginname) VALUES (1, ?1);")
            .bind(1, name)
            .run();
    } else {
        Stmt(settings.settings_db, "DELETE FROM PluginPreferences WHERE pluginname=?1;")
            .bind(1, name)
            .run();
    }
    return CMD_DONE;
}

int DoShowPlugins(client* c, char**, int) {
    const int sent = kestrix_select_internal(
        c, settings.inmemorydb,
        "SELECT name, version, copyright, description, exename FROM Plugins ORDER BY name");
    return sent ? CMD_REPLIED : CMD_FAILED;
}

int DoUploadPlugin(client*, char**, int) {
    return CMD_DONE;
}
