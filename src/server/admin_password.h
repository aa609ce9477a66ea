// admin_password.h - the password of the administrator of a new settings file.
//
// A new settings file never gets an administrator with a known secret: the
// password comes from KESTRIX_ADMIN_PASSWORD, or is drawn at random and
// written once to a file in the data folder that only the owner can read.
#pragma once

#include <string>

struct FirstAdmin {
    std::string digest;         // what the Users row stores
    std::string password_file;  // the file holding a generated password; "" when none
};

// Chooses the first administrator's password. A generated one is on disk
// before this returns; failing to write it is fatal (nothing else of the new
// settings file exists yet).
FirstAdmin admin_first_password();

// Tells the operator where a generated password is (one line on stdout).
void admin_announce_password_file(const FirstAdmin& admin);

// Warns (standard error and system log) about every user of an existing
// settings file whose password is the well-known digest older servers gave
// the first administrator.
void admin_warn_public_passwords();

// Removes a password file written for a settings file that was not new after
// all (a legacy file was imported instead).
void admin_forget_password_file(const FirstAdmin& admin);
