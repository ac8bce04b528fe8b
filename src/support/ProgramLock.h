#pragma once
// One running copy of a program per kiosk root: an exclusive lock on the program's lock file
// (Locations::ProgramLockFile), held for as long as the object lives. The kernel lets it go when the
// process ends, however it ends; the descriptor is close-on-exec, so no program started meanwhile
// keeps it.
#include <string>

class TProgramLock {
public:
    // Tries to take the lock of Program ("kiovahub", "kiovaapp") under the current root; never waits.
    explicit TProgramLock(const std::string& Program);
    ~TProgramLock();
    TProgramLock(const TProgramLock&) = delete;
    TProgramLock& operator=(const TProgramLock&) = delete;

    bool Held() const { return fd >= 0; }
    // Why it is not held: another copy holds it, or the file cannot be opened (for a user outside the
    // kiosk's group, with how to join it: KioskGroupAdvice).
    const std::string& Refusal() const { return refusal; }

private:
    int fd = -1;
    std::string refusal;
};
