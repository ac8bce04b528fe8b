/*
 * Derives every kiosk path from a root taken from KIOVAHUB_ROOT, so that the whole tree can be
 * moved, and makes folders and files with exact modes. MakePath and MakeFile create what is
 * missing and accept what already exists. ExchangeDir adds checks that its folder belongs to this
 * user alone, and ProgramPath reads the running program's path from /proc.
 */
#include "support/Locations.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Locations {

static std::string withSlash(std::string s) {
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

std::string RootOf(const char* value) {
    // Unset or empty means "/", and trailing slashes go: "/" gives "" so paths start at the real
    // root, and "/srv/test/" gives "/srv/test", making UnderRoot("/etc/x") "/srv/test/etc/x".
    std::string root = (value && *value) ? value : "/";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string Root() {
    return RootOf(std::getenv("KIOVAHUB_ROOT"));
}

std::string UnderRoot(const std::string& p) {
    return Root() + p;
}

std::string SettingsDb() {
    return UnderRoot("/var/lib/kiovahub/settings.db");
}
std::string SiteDb() {
    return UnderRoot("/var/lib/kiovahub/site.db");
}
std::string ConfigDir() {
    return UnderRoot("/etc/kiovahub/");
}
std::string SeedIni() {
    return ConfigDir() + "kiovahub.INI";
}
std::string OdbcIni() {
    return UnderRoot("/etc/odbc.ini");
}
std::string MachineKey() {
    return ConfigDir() + "machine.key";
}

std::string TraceDir() {
    std::string dir = UnderRoot("/var/log/kiovahub/");
    MakePath(dir, SharedDirMode);
    return dir;
}

std::string TraceFile(const std::string& name) {
    return TraceDir() + name;
}
std::string InstallDir() {
    return UnderRoot("/opt/kiovahub/");
}

std::string DriversDir() {
    const char* env = std::getenv("KIOVAHUB_DRIVERS");
    if (env && *env)
        return withSlash(env);
    return InstallDir() + "drivers/";
}

std::string SnaporaViewer() {
    return UnderRoot("/opt/snapora/snaporaviewer");
}

std::string Panomira(const std::string& snaporaPath) {
    std::string dir = snaporaPath;
    // Either slash kind is stripped: "/opt/snapora/" gives "/opt/snapora/panomira".
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    return dir + "/panomira";
}

std::string SystemdUnitFile() {
    return UnderRoot("/etc/systemd/system/svcKiovaHub.service");
}
std::string PackageUnitFile() {
    return UnderRoot("/lib/systemd/system/svcKiovaHub.service");
}
std::string ReceiptSpoolDir() {
    return UnderRoot("/var/spool/kiovahub/receipts/");
}
std::string RunDir() {
    return UnderRoot("/run/kiovahub/");
}

std::vector<std::string> SharedDirs() {
    return {UnderRoot("/var/lib/kiovahub/"), UnderRoot("/var/log/kiovahub/"),
            UnderRoot("/var/spool/kiovahub/"), RunDir()};
}

std::string ProgramLockFile(const std::string& program) {
    return RunDir() + program + ".lock";
}

std::string SerialDevice(int n) {
    std::string link = UnderRoot("/dev/kiovahub/COM" + std::to_string(n));
    struct stat st;
    if (::stat(link.c_str(), &st) == 0)
        return link;
    // Without the link, COM1 maps to /dev/ttyS0, outside the root.
    return "/dev/ttyS" + std::to_string(n - 1);
}

// Gives a folder or file this call has just made exactly its mode: the umask may have narrowed it. A
// folder keeps the set-group-ID bit it inherited from its parent.
static void setExactMode(const std::string& path, unsigned mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return;
    const mode_t wanted = static_cast<mode_t>(mode) | (S_ISDIR(st.st_mode) ? (st.st_mode & S_ISGID) : 0);
    if ((st.st_mode & 07777) != wanted)
        ::chmod(path.c_str(), wanted);
}

bool MakePath(const std::string& dir, unsigned mode) {
    std::string leaf = dir;
    // Trailing slashes go but "/" itself stays; each prefix is then made in turn, so "/a/b" tries
    // "/a" with 0755 and "/a/b" with mode, and a prefix ending in '/' (from "//") is skipped.
    while (leaf.size() > 1 && leaf.back() == '/')
        leaf.pop_back();
    if (leaf.empty())
        return false;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = leaf.find('/', pos + 1);
        const std::string path = leaf.substr(0, pos);
        if (path.empty() || path.back() == '/')
            continue;
        const bool last = pos == std::string::npos;
        if (::mkdir(path.c_str(), last ? mode : 0755) == 0) {
            if (last)
                setExactMode(path, mode);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st;
    return ::stat(leaf.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFile(const std::string& file, unsigned mode) {
    // O_EXCL creates only a new file and O_NOFOLLOW refuses a symbolic link; an existing regular
    // file counts as success and keeps its mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
        ::fchmod(fd, mode);
        return ::close(fd) == 0;
    }
    struct stat st;
    return errno == EEXIST && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExchangeDirName() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return (runtime && *runtime) ? withSlash(runtime) + "kiovahub/"
                                 : UnderRoot("/tmp/kiovahub-" + std::to_string(::getuid()) + "/");
}

std::string ExchangeDir() {
    std::string dir = ExchangeDirName();
    // The parent is everything before the slash that precedes the trailing one, for example
    // "/run/user/1000" for "/run/user/1000/kiovahub/".
    std::string parent = dir.substr(0, dir.find_last_of('/', dir.size() - 2));
    if (!MakePath(parent))
        return "";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    struct stat st;
    // lstat is used so that a symbolic link is not followed; the folder must belong to the real
    // user and give the group and others nothing, else "" is returned.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        return "";
    return dir;
}

std::string ProgramPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramDir() {
    std::string path = ProgramPath();
    // Keeps the trailing slash; a path without one gives "", since npos + 1 is 0.
    return path.substr(0, path.find_last_of('/') + 1);
}

} // namespace Locations
