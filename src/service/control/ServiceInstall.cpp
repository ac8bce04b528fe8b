#include "service/control/ServiceInstall.h"

#include "service/control/ServiceManager.h"
#include "support/Locations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A value as systemd reads it: specifiers ("%") and, on command lines, variables ("$") are escaped;
// quoted with C escapes when it holds blanks, quotes or backslashes.
std::string unitValue(const std::string& v, bool commandLine) {
    bool quote = false;
    std::string out;
    for (char c : v) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127)
            throw std::runtime_error("a path holds a control character and cannot go into a unit file");
        if (c == ' ' || c == '"' || c == '\\' || c == '\'' || c == ';')
            quote = true;
        if (c == '%')
            out += "%%";
        else if (c == '$' && commandLine)
            out += "$$";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return quote ? "\"" + out + "\"" : out;
}

bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    if (!Locations::MakePath(dir)) {
        error = "cannot create " + dir;
        return false;
    }
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot create ") + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        error = "cannot write " + path + ": " + std::strerror(err);
    }
    return ok;
}

// systemd runs only an absolute path to a regular file it may execute.
bool executableFile(const std::string& path) {
    struct stat st;
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The installed programs' unit (Locations::PackageUnitFile()) is the package's file: the service comes
// and goes with the package. A unit of ours under /etc would hide it (and the next upgrade's), and
// disabling the service by name would disable it too: while it is in place both switches are refused,
// saying why and what to do instead.
bool refusedByPackage(const std::string& Why) {
    const std::string packaged = Locations::PackageUnitFile();
    if (!exists(packaged))
        return false;
    std::fprintf(stderr, "kiovahub: %s was installed with the programs (its unit is %s); %s\n", kServiceName,
                 packaged.c_str(), Why.c_str());
    return true;
}

} // namespace

std::string ServiceUnitText(const std::string& Program) {
    std::string text = std::string("[Unit]\nDescription=") + kServiceDisplayName +
                       "\nDocumentation=man:kiovahub(8) man:kiovahub-protocol(7)\n"
                       "After=network.target\n"
                       // A failed start (a port still taken at boot, a device not there yet) is tried again
                       // for as long as it takes: an unattended kiosk must not stay down.
                       "StartLimitIntervalSec=0\n\n"
                       "[Service]\nType=simple\nExecStart=" +
                       unitValue(Program, true) + "\n";
    // A kiosk set up under another root keeps its settings, logs and database there.
    const std::string root = Locations::Root();
    if (!root.empty())
        text += "Environment=" + unitValue("KIOVAHUB_ROOT=" + root, false) + "\n";
    text += "Restart=on-failure\nRestartSec=10\n"
            "User=" +
            std::string(kServiceUser) + "\nGroup=" + kServiceUser +
            "\n"
            // Serial lines, USB devices and cameras belong to these groups.
            "SupplementaryGroups=dialout plugdev video\n"
            // What the engine creates is its group's too (the desktop users), never others'.
            "UMask=0007\n"
            "ProtectSystem=strict\nReadWritePaths=";
    // The folders the engines write; under another root its temporary folder holds the exchange files.
    std::vector<std::string> writable = Locations::SharedDirs();
    if (!root.empty())
        writable.push_back(Locations::UnderRoot("/tmp/"));
    for (size_t i = 0; i < writable.size(); ++i) {
        std::string dir = writable[i];
        if (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        text += (i ? " " : "") + unitValue(dir, false);
    }
    text += "\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateMounts=yes\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=\n"
            "AmbientCapabilities=\n"
            // Host ports and the site database (TCP), the print system and the bus (local sockets).
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged @resources\n"
            "SystemCallErrorNumber=EPERM\n"
            "SystemCallArchitectures=native\n"
            // Card encoders, signs, relays and host lines on serial ports and USB serial adapters; the
            // driver libraries' USB devices; cameras.
            "DevicePolicy=closed\n"
            "DeviceAllow=char-ttyS rw\n"
            "DeviceAllow=char-ttyUSB rw\n"
            "DeviceAllow=char-ttyACM rw\n"
            "DeviceAllow=char-usb_device rw\n"
            "DeviceAllow=char-video4linux rw\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "RemoveIPC=yes\n"
            "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

std::string ServiceProgram(const std::string& Running) {
    const std::string installed = Locations::InstallDir() + "kiovahub";
    return executableFile(installed) ? installed : Running;
}

int InstallService(const std::string& Running, bool Silent) {
    if (refusedByPackage(
            "/INSTALL writes no unit of its own, as " + Locations::SystemdUnitFile() +
            " would hide the package's unit from its upgrades. Whether the service starts at boot is set "
            "with: systemctl enable (or disable) " +
            kServiceName))
        return 1;
    const std::string file = Locations::SystemdUnitFile();
    const std::string program = ServiceProgram(Running);
    if (!executableFile(program)) {
        std::fprintf(stderr,
                     "kiovahub: %s is not an executable program file; the service is not installed.\n",
                     program.empty() ? "(the running program's path is unknown)" : program.c_str());
        return 1;
    }
    std::string text, error;
    try {
        text = ServiceUnitText(program);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiovahub: %s\n", e.what());
        return 1;
    }
    if (!writeAtomically(file, text, error)) {
        std::fprintf(stderr, "kiovahub: %s\n", error.c_str());
        return 1;
    }
    TServiceManager manager;
    manager.ReloadUnits();
    if (!manager.EnableService(kServiceName)) {
        ::unlink(file.c_str());
        manager.ReloadUnits();
        std::fprintf(stderr, "kiovahub: systemctl could not enable %s; the service is not installed.\n",
                     kServiceName);
        return 1;
    }
    if (!Silent)
        std::printf("Service installed successfully.\n");
    return 0;
}

int UninstallService(bool Silent) {
    if (refusedByPackage(
            std::string("/UNINSTALL leaves it in place. Remove the package (apt remove kiovahub) to "
                        "remove the service, or keep it from starting at boot with: systemctl "
                        "disable ") +
            kServiceName))
        return 1;
    const std::string file = Locations::SystemdUnitFile();
    if (!exists(file)) {
        std::fprintf(stderr, "kiovahub: %s is not installed (%s is missing).\n", kServiceName, file.c_str());
        return 1;
    }
    TServiceManager manager;
    if (!manager.DisableService(kServiceName)) {
        std::fprintf(stderr, "kiovahub: systemctl could not disable %s; the service stays installed.\n",
                     kServiceName);
        return 1;
    }
    if (::unlink(file.c_str()) != 0) {
        std::fprintf(stderr, "kiovahub: cannot remove %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    manager.ReloadUnits();
    if (!Silent)
        std::printf("Service uninstalled successfully.\n");
    return 0;
}
