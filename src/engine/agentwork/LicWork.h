#pragma once
// What the request workers share: their waits between looks, the exchange files, the claims of the
// devices a request is in progress on, and small file and text helpers. For the workers' own files only.
#include "engine/agentwork/LicThreads.h"
#include "engine/host/HostReplies.h"

#include "devices/CardReaders.h"
#include "devices/DeviceModels.h"
#include "devices/Encoders.h"
#include "devices/MagstripeLicence.h"
#include "engine/state/DeviceFactory.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "support/JpegImage.h"
#include "support/Locations.h"
#include "support/Processlist.h"
#include "support/SettingsStore.h"
#include "support/TovyUtils.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <QImage>
#include <QString>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace LicWork {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto CardPoll = 100ms;
inline constexpr auto FilePoll = 100ms;
inline constexpr auto ProcessPoll = 200ms;
inline constexpr auto FingerprintPoll = 200ms;
inline constexpr auto SettleBeforeEject = 300ms;
inline constexpr auto EndPause = 100ms;
inline constexpr qint64 ReuseMs = 15000; // a scan this young is sent again instead of scanning anew

// Exchange files, one name each, shared by every device of a kind.
inline constexpr const char* ScanImageFile = "scanshell.jpg";
inline constexpr const char* ScanTextFile = "scanshellocr.txt";
inline constexpr const char* FingerprintImageFile = "crossmatch.bmp";
inline constexpr const char* FingerprintResultFile = "crossmatch.txt";

inline constexpr const char* LicWorkerKind = "request";

// Claims of devices (or device families that share exchange files) with a request in progress.
inline std::mutex claimsLock;
inline std::set<std::string> claims;

inline bool claim(const std::string& key) {
    std::lock_guard<std::mutex> g(claimsLock);
    return claims.insert(key).second;
}

inline void unclaim(const std::string& key) {
    std::lock_guard<std::mutex> g(claimsLock);
    claims.erase(key);
}

// TimeCaptured is read by the event thread for its trace while a worker may store a new scan.
inline std::mutex timeLock;

inline void setTimeCaptured(TIdScanner& Scanner, const QDateTime& When) {
    std::lock_guard<std::mutex> g(timeLock);
    Scanner.SetScanTime(When);
}

// A new scan starts: until it has an image of its own, no earlier person's capture is young.
inline void forgetCapture(TIdScanner& Scanner) {
    setTimeCaptured(Scanner, QDateTime());
    Scanner.ScanImage().Clear();
}

inline std::string hhmmss(const QDateTime& When) {
    return When.toString("hh:mm:ss").toStdString();
}

// A capture young enough to be sent again. One stamped in the future (the clock was set back) is not,
// nor is none at all.
inline bool fresh(const QDateTime& Captured) {
    if (!Captured.isValid())
        return false;
    const qint64 age = Captured.msecsTo(QDateTime::currentDateTime());
    return age >= 0 && age <= ReuseMs;
}

inline std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// True when the file is gone afterwards.
inline bool removeFile(const std::string& File) {
    return ::unlink(File.c_str()) == 0 || errno == ENOENT;
}

// Existence test of a file an agent writes; an error counts as not yet.
inline bool fileExists(const std::string& File) {
    std::error_code ec;
    return std::filesystem::exists(File, ec);
}

// The whole file; false when it cannot be opened.
inline bool readWhole(const std::string& File, std::string& Text) {
    const int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    Text.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            Text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const bool ok = n == 0;
        ::close(fd);
        return ok;
    }
}

// The lines of a text file as a string list reads them: CR LF, LF or CR end a line, and a last line
// without an end still counts.
inline std::vector<std::string> splitLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n')
            continue;
        lines.push_back(Text.substr(start, i - start));
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < Text.size())
        lines.push_back(Text.substr(start));
    return lines;
}

// Loads a scan the agent wrote into Image; only data that decodes as a JPEG is taken, so that a
// broken file is never sent as a scan.
inline bool loadScan(const std::string& File, TJPEGImage& Image, std::string& Error) {
    std::string data;
    if (!readWhole(File, data)) {
        Error = "cannot read " + File;
        return false;
    }
    QImage check;
    if (!DecodeJpegData(data, check, Error))
        return false;
    Image.LoadFromData(std::move(data));
    return true;
}

// The settings section number, less one, of the device at DeviceIndex: the device index counts only
// the devices this build serves, while an agent finds its device's settings by section. The device
// index itself when the settings do not tell.
inline int sectionLessOne(const TEngineState& engine, int DeviceIndex) {
    const int section =
        engine.Settings ? SectionOfDevice(*engine.Settings, DeviceIndex, engine.IsService) : 0;
    return section > 0 ? section - 1 : DeviceIndex;
}

// The claim of a device: the exchange files of ID scanners and E-Seek readers are one family, those of
// fingerprint scanners another; every other device is claimed alone.
inline std::string claimKeyOf(const TEncoder& Device) {
    const std::string family = Device.ExchangeFamily();
    if (!family.empty())
        return "exchange:" + family;
    return "device:" + std::to_string(reinterpret_cast<std::uintptr_t>(&Device));
}

} // namespace LicWork
