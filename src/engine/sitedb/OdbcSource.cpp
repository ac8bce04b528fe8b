/*
 * Reads the Server value from the [paylonix] section of the ODBC ini file and takes its host part,
 * the text before the first backslash. FillHostFromOdbc writes that host to the MTHostName
 * setting, but only when the setting is empty.
 */
#include "engine/sitedb/OdbcSource.h"

#include <fstream>

#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TovyText.h"

std::string OdbcServer() {
    // odbc.ini as unixODBC reads it: [section] lines, key = value, ";" or "#" comments; section and
    // key names compared without case; backslashes are plain characters.
    std::ifstream in(Locations::OdbcIni());
    if (!in)
        return "";
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t.front() == '[') {
            const std::size_t close = t.find(']');
            // A header with no closing bracket leaves the following keys outside any section; "[
            // Paylonix ]" still matches, because the name is trimmed and compared without case.
            inSection = close != std::string::npos && SameText(Trim(t.substr(1, close - 1)), "paylonix");
            continue;
        }
        if (!inSection)
            continue;
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        // The first Server key found in a [paylonix] section wins, and later ones are never read.
        if (SameText(Trim(t.substr(0, eq)), "Server"))
            return Trim(t.substr(eq + 1));
    }
    return "";
}

std::string OdbcServerHost() {
    return GetField(OdbcServer(), 1, '\\');
}

std::string FillHostFromOdbc(TSettingsStore& Ini) {
    if (!Ini.ReadString("Settings", "MTHostName", "").empty())
        return Ini.ReadString("Settings", "MTHostName", "");
    Ini.WriteString("Settings", "MTHostName", OdbcServerHost());
    return Ini.ReadString("Settings", "MTHostName", "");
}
