#include "support/TovySeed.h"

#include "support/Locations.h"
#include "support/TovyText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
};

// The whole file; nothing when it does not exist. Raises when it exists but cannot be read, so that
// a seed file the program may not read is not taken for a missing one and the marker is not set.
bool readFile(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw ESettingsError("Seed file " + path + ": " + std::strerror(errno));
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw ESettingsError("Seed file " + path + ": " + std::strerror(err));
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// [Section] and Ident=Value lines in file order; blank lines, ";" comments and lines outside a
// section are skipped. The value is everything after the first "=".
std::vector<IniSection> parseIni(std::string text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    std::vector<IniSection> sections;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            std::size_t close = line.find(']');
            sections.push_back(
                {Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)), {}});
            continue;
        }
        std::size_t eq = line.find('=');
        if (sections.empty() || eq == std::string::npos)
            continue;
        std::string ident = Trim(line.substr(0, eq));
        if (!ident.empty())
            sections.back().entries.emplace_back(ident, Trim(line.substr(eq + 1)));
    }
    return sections;
}

std::string storePath(const std::string& appKey, bool perUser) {
    if (appKey.empty() || appKey == "." || appKey == ".." || appKey.find('/') != std::string::npos)
        throw ESettingsError("Settings store: invalid application key " + appKey);
    if (perUser) {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            throw ESettingsError("Settings store: no home folder for the per-user store");
        return std::string(home) + "/.local/share/" + appKey + "/settings.db";
    }
    if (::strcasecmp(appKey.c_str(), "kiovahub") == 0)
        return Locations::SettingsDb();
    return Locations::UnderRoot("/var/lib/" + appKey + "/settings.db");
}

} // namespace

void CopyToRegistry(const std::string& IniName, const std::string& AppKey, TSettingsStore& RegIni,
                    bool PerUser) {
    if (!RegIni.IsOpen())
        RegIni.Open(storePath(AppKey, PerUser));
    if (RegIni.ReadBool("Settings", "CopiedFromIni", false))
        return;

    std::string iniPath = IniName.find('/') != std::string::npos ? IniName : Locations::ConfigDir() + IniName;
    std::string text;
    readFile(iniPath, text);
    std::vector<IniSection> sections = parseIni(TextAsUtf8(text));

    TSettingsTransaction tx(RegIni);
    // Another program may have seeded the store while this one waited for the write lock.
    if (RegIni.ReadBool("Settings", "CopiedFromIni", false))
        return;
    for (const IniSection& section : sections) {
        if (section.name.empty())
            continue;
        const bool isSettings = ::strcasecmp(section.name.c_str(), "Settings") == 0;
        for (const auto& [ident, value] : section.entries) {
            if (isSettings && ::strcasecmp(ident.c_str(), "CopiedFromIni") == 0)
                continue;
            RegIni.WriteString(section.name, ident, value);
        }
    }
    RegIni.WriteBool("Settings", "CopiedFromIni", true);
    tx.Commit();
}

std::string GetTempDir() {
    return Locations::ExchangeDir();
}
