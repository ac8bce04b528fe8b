#include "support/ProgramLock.h"

#include "support/KioskGroup.h"
#include "support/Locations.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Opens the lock file, making it when missing. Reading is enough for a lock, so a file that another
// user made is used as it is (a sticky lock folder refuses O_CREAT on another user's file).
int openLockFile(const std::string& file) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

TProgramLock::TProgramLock(const std::string& Program) {
    const std::string file = Locations::ProgramLockFile(Program);
    // On a kiosk the installation makes the run folder for the group; made here by one user it would
    // shut the other engine out. Under a trial root it is made as the private exchange folder that
    // shares its place under a test's run-time folder wants it: the user's alone.
    if (!Locations::Root().empty())
        Locations::MakePath(Locations::RunDir(), 0700);
    const int opened = openLockFile(file);
    if (opened < 0) {
        const int error = errno;
        refusal = "cannot open the lock file " + file + ": " + std::strerror(error);
        if (const std::string advice = KioskGroupAdvice(error); !advice.empty())
            refusal += "; " + advice;
        return;
    }
    int taken;
    while ((taken = ::flock(opened, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (taken != 0) {
        const int error = errno;
        ::close(opened);
        refusal = error == EWOULDBLOCK
                      ? "another " + Program + " of this root is running (it holds " + file + ")"
                      : "cannot lock " + file + ": " + std::strerror(error);
        return;
    }
    fd = opened;
}

TProgramLock::~TProgramLock() {
    if (fd >= 0)
        ::close(fd);
}
