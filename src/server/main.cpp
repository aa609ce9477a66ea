// main.cpp - the kestrix server process.
#include "server/settings.h"

// Settings parsing may clear settings.running; its status is then the exit code.
int main(int argc, char** argv) {
    kestrix_init();
    int status = kestrix_init_settings(argc, argv);
    if (!settings.running) return status;
    kestrix_init_startup();
    kestrix_start();
    kestrix_exit(0);
}
