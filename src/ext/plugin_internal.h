// plugin_internal.h - what the plug-in loader, the package reader and the
// service table share (not for the rest of the server).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kestrix_plugin.h"

// Plug-in kinds.
enum PluginKind { PLUGIN_UNKNOWN = 0, PLUGIN_SQLITE = 1, PLUGIN_SERVER = 2 };

// At most this many plug-ins are loaded.
constexpr size_t PLUGIN_MAX = 1023;
// File names of this many bytes or more are never loaded.
constexpr size_t PLUGIN_NAME_LIMIT = 512;

struct plugin_record {
    int loaded = 0;
    void* handle = nullptr;  // dynamic-loader handle of a server plug-in
    int main_result = 1;
    int kind = PLUGIN_UNKNOWN;
    std::string name;  // at most 128 bytes
    std::string path;  // kept for SQLite extensions only
    void (*register_entry)(sqlite3*) = nullptr;
    void (*exit_entry)() = nullptr;
    // The name the fatal-signal reporter prints; never freed.
    const char* guard_name = "";
};

// 1 until plugins_load has finished: commands may be registered only then,
// SQL functions only afterwards.
extern std::atomic<int> gstartup_time;

// The service table handed to every server plug-in.
const kestrix_services* build_resolver();

// Descriptive texts of a plug-in; NULL stands for none.
struct PluginTexts {
    const char* description = nullptr;
    const char* copyright = nullptr;
    const char* version = nullptr;
};

void plugin_create(const char* path, const char* file_name, const PluginTexts& texts, int kind,
                   const char* display_name);
void plugin_extract(const char* package_path, const char* cache_folder, const char* file_name,
                    const char* display_name);
// 1 when the file is not to be loaded; `display_name` receives the file name
// without its last extension.
int plugin_check_disabled(const char* file_name, std::string* display_name);
// The cache file name of a package: lower-case, blanks as "_", and nothing
// that could leave the cache folder (no "/", no leading ".").
std::string plugin_build_name(const char* text);

// Writes the system-log line of a refused plug-in.
void plugin_log_refused(const char* display_name, const char* reason);
// A copy of `text` that lives as long as the process (for the crash reporter).
const char* plugin_lasting_name(const std::string& text);
