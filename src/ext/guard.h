// guard.h - naming the plug-in or engine a thread is calling into, so that a
// fault inside foreign code is never a silent death of the server.
//
// Plug-ins and engines run in the server process (as SQLite extensions do):
// a crash in one of them ends the server and every session with it. What
// the server can promise is that such an end is reported: while a thread is
// inside a call into a loaded object, an ExtensionCall on its stack names the
// object and the entry point, and the fatal-signal reporter installed by
// extension_guard_install writes "kestrix: fatal signal N in plug-in NAME
// (ENTRY)" to standard error before the signal takes its former course (the
// previous handler, a sanitizer's among them, or the default action).
#pragma once

struct ExtensionCall {
    ExtensionCall(const char* object, const char* entry);
    ~ExtensionCall();
    ExtensionCall(const ExtensionCall&) = delete;
    ExtensionCall& operator=(const ExtensionCall&) = delete;

private:
    const char* saved_object_;
    const char* saved_entry_;
};

// The object the calling thread is inside a call of ("" when none).
const char* extension_call_object();

// Installs the reporter for SIGSEGV, SIGBUS, SIGILL and SIGFPE once; called
// when the first plug-in or engine is loaded.
void extension_guard_install();
