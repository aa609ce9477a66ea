// kestrix_plugin_pack.cpp - builds a ".kestrixplugin" package from shared
// objects.
//
//   kestrix-plugin-pack OUTPUT --name NAME [--type SQLITE|SERVER]
//       [--version V] [--copyright C] [--description D] OBJECT...
//
// A package is an SQLite database: table Package (stamp, name, description,
// copyright, version, type) with one row, and table Executables (name,
// linux64code, linux32code) with one row per object (the 64-bit code; the
// server installs each into its plug-in cache under the package's name).
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Returns exit status 2, which main returns for every malformed command line.
int usage() {
    fprintf(stderr,
            "usage: kestrix-plugin-pack OUTPUT --name NAME [--type SQLITE|SERVER] [--version V] "
            "[--copyright C] [--description D] OBJECT...\n");
    return 2;
}

// Reads the whole file in binary mode so the object bytes are stored unchanged. Returns false only
// when the file cannot be opened.
bool read_all(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Returns the text after the last '/', or the whole path if there is none: "build/libgk.so" gives
// "libgk.so". This becomes the name stored in Executables.
std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// On failure, prints SQLite's message, frees it and returns false.
bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    fprintf(stderr, "kestrix-plugin-pack: %s\n", error ? error : "error");
    sqlite3_free(error);
    return false;
}

bool write_package(sqlite3* db, const std::map<std::string, std::string>& fields,
                   const std::vector<std::string>& objects) {
    if (!exec(db,
              "CREATE TABLE Package (stamp TEXT, name TEXT, description TEXT, copyright TEXT, "
              "version TEXT, type TEXT);"
              "CREATE TABLE Executables (name TEXT, linux64code BLOB, linux32code BLOB);"))
        return false;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Package VALUES (?1, ?2, ?3, ?4, ?5, ?6);", -1, &st,
                       nullptr);
    // The bind order follows the Package columns. A key missing from fields is bound as NULL.
    const char* keys[] = {"stamp", "name", "description", "copyright", "version", "type"};
    for (int i = 0; i < 6; ++i) {
        auto it = fields.find(keys[i]);
        if (it == fields.end())
            sqlite3_bind_null(st, i + 1);
        else
            sqlite3_bind_text(st, i + 1, it->second.c_str(), -1, SQLITE_TRANSIENT);
    }
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "INSERT INTO Executables (name, linux64code) VALUES (?1, ?2);", -1, &st,
                       nullptr);
    // Stores each object under its base name, leaving linux32code NULL. An unreadable file stops
    // the loop. Once an insert fails, ok is false and later objects are bound but no longer
    // stepped.
    for (const std::string& path : objects) {
        std::string code;
        if (!read_all(path, &code)) {
            fprintf(stderr, "kestrix-plugin-pack: cannot read %s\n", path.c_str());
            ok = false;
            break;
        }
        sqlite3_bind_text(st, 1, base_name(path).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        // Reset lets the same prepared statement be rebound and stepped for the next object.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string output = argv[1];
    std::map<std::string, std::string> fields;
    std::vector<std::string> objects;
    // An argument starting with "--" takes the next argument as its value, keyed without the
    // dashes: "--version 1.2" sets fields["version"]. A repeated option overwrites the earlier
    // value. Keys other than the six Package columns are stored but never written.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return usage();
            fields[arg.substr(2)] = argv[++i];
        } else {
            objects.push_back(arg);
        }
    }
    if (!fields.count("name") || objects.empty()) return usage();
    // type defaults to SERVER. stamp is always the current time in seconds, replacing any value
    // given with --stamp.
    if (!fields.count("type")) fields["type"] = "SERVER";
    fields["stamp"] = std::to_string(time(nullptr));
    // Removes any existing output file so the CREATE TABLE statements run on an empty database.
    std::remove(output.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(output.c_str(), &db) != SQLITE_OK) {
        fprintf(stderr, "kestrix-plugin-pack: cannot create %s\n", output.c_str());
        sqlite3_close(db);
        return 1;
    }
    // All writes share one transaction and stop at the first failure. After a failure the output
    // file is deleted, so no partial package is left.
    const bool ok = exec(db, "BEGIN;") && write_package(db, fields, objects) && exec(db, "COMMIT;");
    sqlite3_close(db);
    if (!ok) std::remove(output.c_str());
    return ok ? 0 : 1;
}
