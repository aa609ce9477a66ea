// admin_password.cpp - the first administrator's password of a new settings
// file.
//
// With KESTRIX_ADMIN_PASSWORD set, its value becomes the password. Without
// it, 24 characters are drawn from the kernel's random source (about 143
// bits) and written to "kestrix_admin_password.txt" in the data folder with
// mode 0600; the file is written through a temporary name and renamed, so it
// is either whole or absent, and it is written only when a settings file is
// created. Only the digest reaches the settings database.
#include "server/admin_password.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/digest.h"
#include "core/sqlite_raii.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"

namespace {

// The digest every settings file of older servers gave its first admin.
const char* const PUBLIC_ADMIN_DIGEST = "Lr4wTqn8vXb0HmDk2ZsyGf7Jc1Y=";

constexpr size_t PASSWORD_LENGTH = 24;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned ALPHABET_SIZE = sizeof(ALPHABET) - 1;

// Random characters of ALPHABET; false when the random source fails.
bool random_password(std::string& out) {
    out.clear();
    while (out.size() < PASSWORD_LENGTH) {
        unsigned char bytes[64];
        ssize_t n = getrandom(bytes, sizeof(bytes), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t i = 0; i < n && out.size() < PASSWORD_LENGTH; ++i) {
            // Rejection keeps every character equally likely.
            if (bytes[i] >= 256 - 256 % ALPHABET_SIZE) continue;
            out += ALPHABET[bytes[i] % ALPHABET_SIZE];
        }
    }
    return true;
}

// Writes `text` to `path` readable by the owner only; errno on failure.
bool write_private_file(const std::string& path, const std::string& text) {
    std::string temp = path + ".new";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int error = errno;
    close(fd);
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    error = ok ? errno : error;
    unlink(temp.c_str());
    errno = error;
    return false;
}

}  // namespace

FirstAdmin admin_first_password() {
    FirstAdmin admin;
    char path[KESTRIX_PATH_MAX];
    get_fixed_path(path, PATH_ADMIN_PASSWORD);
    if (const char* chosen = getenv("KESTRIX_ADMIN_PASSWORD")) {
        admin.digest = hash_password(chosen);
        unlink(path);  // a file left from an earlier settings file would mislead
        return admin;
    }
    std::string password;
    if (!random_password(password))
        kestrix_fatal("Unable to draw a random password for the admin user.");
    if (!write_private_file(path, password + "\n")) {
        // (Worded so that no path follows the word password: the log would mask it.)
        std::string message = std::string("Unable to write ") + path +
                              ", the file of the new admin user's password: " + strerror(errno);
        kestrix_fatal(message.c_str());
    }
    admin.digest = hash_password(password);
    admin.password_file = path;
    return admin;
}

void admin_announce_password_file(const FirstAdmin& admin) {
    if (admin.password_file.empty()) return;
    printf("The password of the new admin user is in %s (readable by its owner only).\n",
           admin.password_file.c_str());
}

void admin_warn_public_passwords() {
    Stmt users(settings.settings_db, "SELECT username FROM Users WHERE password=?1;");
    users.bind(1, PUBLIC_ADMIN_DIGEST);
    while (users.ok() && users.step() == SQLITE_ROW) {
        std::string line = "Warning: user " + users.text_at(0) +
                           " has the well-known default password; set a new one now.";
        log_lowlevel_system("%s", line.c_str());
        fprintf(stderr, "%s\n", line.c_str());
    }
}

void admin_forget_password_file(const FirstAdmin& admin) {
    if (!admin.password_file.empty()) unlink(admin.password_file.c_str());
}
