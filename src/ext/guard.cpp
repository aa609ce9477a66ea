// guard.cpp - the fatal-signal reporter of calls into plug-ins and engines.
//
// The reporter only reads two thread-local pointers and writes with write(2):
// both are safe inside a signal handler. It restores the previous action of
// the signal and returns; the faulting instruction runs again and the signal
// then takes that action. Names are copied into fixed storage when objects
// load and never freed, so the pointers stay valid for the process's life.
#include "ext/guard.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

thread_local const char* call_object = nullptr;
thread_local const char* call_entry = nullptr;

constexpr int GUARDED[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction previous[sizeof(GUARDED) / sizeof(GUARDED[0])];
std::atomic<bool> installed{false};

void put(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

void put_number(int n) {
    char digits[16];
    int i = sizeof(digits) - 1;
    digits[i] = 0;
    do {
        digits[--i] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && i > 0);
    put(digits + i);
}

void report(int sig) {
    if (call_object) {
        put("kestrix: fatal signal ");
        put_number(sig);
        put(" in plug-in ");
        put(call_object);
        put(" (");
        put(call_entry ? call_entry : "?");
        put("); the server stops\n");
    }
    for (size_t i = 0; i < sizeof(GUARDED) / sizeof(GUARDED[0]); ++i)
        if (GUARDED[i] == sig) sigaction(sig, &previous[i], nullptr);
}

}  // namespace

ExtensionCall::ExtensionCall(const char* object, const char* entry)
    : saved_object_(call_object), saved_entry_(call_entry) {
    call_object = object;
    call_entry = entry;
}

ExtensionCall::~ExtensionCall() {
    call_object = saved_object_;
    call_entry = saved_entry_;
}

const char* extension_call_object() {
    return call_object ? call_object : "";
}

void extension_guard_install() {
    if (installed.exchange(true)) return;
    struct sigaction act {};
    act.sa_handler = report;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER;
    for (size_t i = 0; i < sizeof(GUARDED) / sizeof(GUARDED[0]); ++i)
        sigaction(GUARDED[i], &act, &previous[i]);
}
