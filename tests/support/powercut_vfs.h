// powercut_vfs.h - a test VFS over the default one that models a power cut:
// it remembers every write and truncation that no later sync of the same
// file covered, and powercut_snapshot copies the files as a disk would hold
// them after the power failed at that instant (the uncovered changes undone).
// A sync covers the changes to its file (through any handle) that finished
// before the sync began, as fdatasync does on Linux.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Registers the VFS "powercut" (not as default); idempotent.
void powercut_register();
// Forgets every recorded change (a new test).
void powercut_reset();
// Runs before every sync of the VFS, outside its lock (null: none).
void powercut_on_sync(std::function<void()> hook);
// Copies each of `files` (paths opened through the VFS; missing ones are
// skipped) to `folder` under its base name, as it would be after a power cut
// now. Changes made while the copy runs wait for it.
void powercut_snapshot(const std::vector<std::string>& files, const std::string& folder);
