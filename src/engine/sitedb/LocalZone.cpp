#include "engine/sitedb/LocalZone.h"

#include "support/TraceStuff.h"

#include <QByteArray>
#include <QDateTime>
#include <QtGlobal>
#include <chrono>
#include <ctime>
#include <sys/stat.h>

namespace {

std::string zoneFile;
bool pinned = false;
// The C library reads the zone again only when TZ reads differently: the file is named in one of two
// spellings in turn ("/etc/localtime", "/./etc/localtime").
bool secondSpelling = false;
struct stat seen {};
std::chrono::steady_clock::time_point lastLook;

// What identifies the zone in force: the link's target (stat follows it) and its contents' time.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size;
}

void setZone() {
    // qputenv takes the lock that Qt's own zone reads take.
    const bool absolute = !zoneFile.empty() && zoneFile[0] == '/';
    qputenv("TZ",
            QByteArray::fromStdString(":" + std::string(secondSpelling && absolute ? "/." : "") + zoneFile));
    tzset();
}

} // namespace

void PinLocalZone(const std::string& ZoneFile) {
    if (pinned || qEnvironmentVariableIsSet("TZ"))
        return;
    zoneFile = ZoneFile;
    ::stat(zoneFile.c_str(), &seen);
    setZone();
    pinned = true;
    lastLook = std::chrono::steady_clock::now();
}

bool CheckLocalZone() {
    if (!pinned)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook < std::chrono::seconds(1))
        return false;
    lastLook = now;
    struct stat current {};
    if (::stat(zoneFile.c_str(), &current) != 0 || sameFile(current, seen))
        return false;
    seen = current;
    secondSpelling = !secondSpelling;
    setZone();
    TraceWrite("The local time zone has changed; UTC offset now " +
               std::to_string(QDateTime::currentDateTime().offsetFromUtc()) + " s.");
    return true;
}
