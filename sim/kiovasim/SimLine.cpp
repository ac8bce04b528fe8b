/*
 * Creates a pseudo-terminal for one simulated line, keeps its slave side open and publishes the
 * slave's path as a symbolic link named COM<n>; the destructor undoes this. Create fills in the
 * descriptors and names one at a time, so after a failure the destructor still closes whatever was
 * opened.
 */
#include "SimLine.h"

#include "support/Locations.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

TSimLine::~TSimLine() {
    // The link goes only while it is still ours; a newer simulator may have replaced it.
    if (!link.empty()) {
        char target[PATH_MAX];
        // readlink adds no NUL, so the target is built from the n bytes it returned.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slaveName)
            ::unlink(link.c_str());
    }
    if (slave >= 0)
        ::close(slave);
    if (master >= 0)
        ::close(master);
}

bool TSimLine::Create(int com, std::string& error) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[PATH_MAX];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slaveName = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = "cannot open " + slaveName + ": " + std::strerror(errno);
        return false;
    }
    // Raw from the start: no echo or line editing of what is written before the engine opens it.
    termios t;
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    std::string dir = Locations::UnderRoot("/dev/kiovahub");
    if (!Locations::MakePath(dir)) {
        error = "cannot create " + dir;
        return false;
    }
    std::string path = dir + "/COM" + std::to_string(com);
    // A per-process temporary link, renamed over the final path, replaces any existing COM<n> link
    // in one step, so an engine opening it meanwhile sees either the old link or the new one.
    std::string tmp = path + ".new" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(slaveName.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot link " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    link = path;
    return true;
}
