#pragma once
// The kiosk's shared files (settings store, site database, trace, run folder, machine key) are open
// to the group kiovahub only: the service's user and every desktop user of the kiosk belong to it.
#include <string>

inline constexpr const char* kKioskGroup = "kiovahub";

// True when the process runs with the group kiovahub (primary or supplementary).
bool InKioskGroup();

// What a user refused a kiosk file should do: for Error EACCES or EPERM in a process outside the
// group, a sentence (no final full stop) naming the user and the group and how to join it; else "".
std::string KioskGroupAdvice(int Error);
