/*
 * Tells whether the process holds the kiosk group, looked up by name, as its effective or a
 * supplementary group, and builds advice for a permission error that names the user to add.
 */
#include "support/KioskGroup.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

std::string userName() {
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    // Falls back to the numeric user ID when the user has no name entry.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0])
        return found->pw_name;
    return std::to_string(::geteuid());
}

} // namespace

bool InKioskGroup() {
    std::vector<char> buf(16384);
    struct group gr, *found = nullptr;
    if (::getgrnam_r(kKioskGroup, &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    if (::getegid() == found->gr_gid)
        return true;
    // getgroups with 0 returns only the count; the effective group is tested first because the
    // supplementary list may not hold it.
    const int n = ::getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == found->gr_gid)
            return true;
    return false;
}

std::string KioskGroupAdvice(int Error) {
    if ((Error != EACCES && Error != EPERM) || InKioskGroup())
        return "";
    const std::string user = userName();
    // A new membership counts from the next log-in; the running session keeps its groups.
    return std::string("the kiosk's files are open to the group ") + kKioskGroup + " only, and the user " +
           user + " is not in it: add the user with \"sudo adduser " + user + " " + kKioskGroup +
           "\", then log in again";
}
