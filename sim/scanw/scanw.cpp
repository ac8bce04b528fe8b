// Simulated ID-scanner SDK. Each object reads the scenario when it is created (see README.md); the
// scanner's image buffer and the selected region are shared by all objects of the library, as the
// SDK's are.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "imports/ScanW.h"

// Gives the entry point C linkage and default visibility, so it can be looked up by its plain name
// in the shared library.
#define SW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// These are the keys a scenario line may use to set a card field. IsField checks keys against this
// list, and the fourteen names match the field getters of SimIdData.
const char* const FieldNames[] = {"NameFirst", "NameMiddle",     "NameLast",  "NameSuffix", "Address",
                                  "City",      "State",          "Zip",       "Id",         "DateOfBirth",
                                  "Sex",       "ExpirationDate", "IssueDate", "Height"};

// Each member starts at its default, so without a scenario file the scanner has paper, is valid,
// scans a generated card and reads the sample fields below.
struct Scenario {
    bool createFails = false;
    std::string createError = "simulated SDK creation failure";
    std::int16_t scannerType = 2;
    // PaperAfter counts paperAfterMs from the scanner object's creation. PaperFile reports paper
    // while paperFile exists.
    enum { PaperYes, PaperNo, PaperAfter, PaperFile } paper = PaperYes;
    int paperAfterMs = 0;
    std::string paperFile;
    bool valid = true;
    bool needsCalibration = false;
    int scanStatus = swsOK;
    std::string scanImage = "card";
    bool writeOnError = false;
    int scanDelayMs = 0;
    bool regionFails = false;
    // Indexed by the shared region, so region 0 gives 30 and region 1 gives -15 from
    // AutoDetectState unless the scenario sets them.
    int state[2] = {30, -15};
    // While procGiven[r] is false, ProcState echoes the caller's state for region r; once set, it
    // returns proc[r] instead.
    bool procGiven[2] = {false, false};
    int proc[2] = {0, 0};
    std::map<std::string, std::string> fields = {{"NameFirst", "JANE"},
                                                 {"NameMiddle", "Q"},
                                                 {"NameLast", "SAMPLE"},
                                                 {"NameSuffix", ""},
                                                 {"Address", "100 MAIN ST"},
                                                 {"City", "SPRINGFIELD"},
                                                 {"State", "IL"},
                                                 {"Zip", "62701"},
                                                 {"Id", "S12345678901"},
                                                 {"DateOfBirth", "07-04-85"},
                                                 {"Sex", "F"},
                                                 {"ExpirationDate", "07-04-29"},
                                                 {"IssueDate", "07-04-21"},
                                                 {"Height", "5-07"}};
    int calibrateResult = 1;
    int cleanResult = 1;
    // Names of members that MayFail turns into thrown exceptions; lines with key "fail" add to it,
    // and the set drops duplicates.
    std::set<std::string> failing;
    // Path each log line is appended to; empty turns logging off.
    std::string log;
};

// What the SDK keeps across its objects: the last scanned image and the selected region.
struct Shared {
    // Guards both fields below, since objects on any thread read and change them.
    std::mutex lock;
    // Set only by a scan that ends with swsOK and cleared whenever a scanner object is created.
    // Without it, or a named file, AutoDetectState returns -132.
    bool bufferFilled = false;
    // Holds 0 or 1, since SetRegion stores no other value.
    int region = 0;
};

// A function-local static, built on first use with thread-safe initialisation, so every object of
// the library sees the same instance.
Shared& TheShared() {
    static Shared s;
    return s;
}

// Strips spaces, tabs and carriage returns from both ends, which also handles CRLF files; " a b\r"
// gives "a b" and an all-blank string gives "".
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Accepts only a whole base-10 number that fits in int: "12x", "", " 5", "+5" and out-of-range
// text all return false.
bool ToInt(const std::string& t, int& n) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// Only lowercase "yes" and "no" are accepted; any other text leaves out as it was and returns
// false.
bool YesNo(const std::string& v, bool& out) {
    if (v == "yes")
        out = true;
    else if (v == "no")
        out = false;
    else
        return false;
    return true;
}

bool IsField(const std::string& key) {
    for (const char* f : FieldNames)
        if (key == f)
            return true;
    return false;
}

// Applies one trimmed key/value pair to the scenario. False means an unknown key or an unusable
// value, which LoadScenario reports with the line number.
bool ParseLine(Scenario& s, const std::string& key, const std::string& value) {
    if (key == "create") {
        // Any value but "fail" clears the flag, yet only "ok" and "fail" count as valid.
        s.createFails = value == "fail";
        return value == "ok" || value == "fail";
    }
    if (key == "create_error") {
        s.createError = value;
        return true;
    }
    if (key == "scanner_type") {
        int n = 0;
        // The range check keeps the narrowing cast exact, because ScannerType returns a 16-bit
        // value.
        if (!ToInt(value, n) || n < -32768 || n > 32767)
            return false;
        s.scannerType = static_cast<std::int16_t>(n);
        return true;
    }
    if (key == "paper") {
        if (value == "yes")
            s.paper = Scenario::PaperYes;
        else if (value == "no")
            s.paper = Scenario::PaperNo;
        else if (value.rfind("after ", 0) == 0 && ToInt(Trim(value.substr(6)), s.paperAfterMs) &&
                 s.paperAfterMs >= 0)
            s.paper = Scenario::PaperAfter;
        else if (value.rfind("file /", 0) == 0 && (s.paperFile = value.substr(5), true))
            s.paper = Scenario::PaperFile;
        else
            return false;
        return true;
    }
    if (key == "valid")
        return YesNo(value, s.valid);
    if (key == "calibration") {
        s.needsCalibration = value == "needed";
        return value == "ok" || value == "needed";
    }
    if (key == "scan_status")
        return ToInt(value, s.scanStatus);
    if (key == "scan_image") {
        // The value is stored even when rejected. Anything that is not a keyword must start with
        // '/' and is later read as a file.
        s.scanImage = value;
        return value == "card" || value == "garbage" || value == "none" ||
               (!value.empty() && value[0] == '/');
    }
    if (key == "write_on_error")
        return YesNo(value, s.writeOnError);
    if (key == "scan_delay_ms")
        return ToInt(value, s.scanDelayMs) && s.scanDelayMs >= 0;
    if (key == "region") {
        s.regionFails = value == "fail";
        return value == "ok" || value == "fail";
    }
    if (key == "state_usa")
        return ToInt(value, s.state[0]);
    if (key == "state_canada")
        return ToInt(value, s.state[1]);
    // The comma operator marks the value as given before parsing it, then returns the parse
    // result.
    if (key == "proc_usa")
        return (s.procGiven[0] = true, ToInt(value, s.proc[0]));
    if (key == "proc_canada")
        return (s.procGiven[1] = true, ToInt(value, s.proc[1]));
    if (key == "calibrate")
        return ToInt(value, s.calibrateResult);
    if (key == "clean")
        return ToInt(value, s.cleanResult);
    // Splits a comma-separated list, so "Clean, ,Zip" adds "Clean" and "Zip" and skips the blank
    // piece. Later "fail" lines add to the set instead of replacing it.
    if (key == "fail") {
        std::size_t start = 0;
        // Using <= also processes the piece after the last comma. Setting start to size+1 after
        // that piece ends the loop.
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string::npos)
                comma = value.size();
            const std::string name = Trim(value.substr(start, comma - start));
            if (!name.empty())
                s.failing.insert(name);
            start = comma + 1;
        }
        return true;
    }
    if (key == "log") {
        s.log = value;
        return true;
    }
    // Card fields are checked last; an empty value is allowed and makes that getter return an
    // empty string.
    if (IsField(key)) {
        s.fields[key] = value;
        return true;
    }
    return false;
}

// Reads the scenario named by KIOVAHUB_SCANW_SCENARIO (defaults when unset). False with a reason.
bool LoadScenario(Scenario& s, std::string& why) {
    // An unset or empty variable keeps the defaults and counts as success.
    const char* name = std::getenv("KIOVAHUB_SCANW_SCENARIO");
    if (!name || !*name)
        return true;
    std::ifstream in(name);
    if (!in) {
        // errno here comes from the failed open, and strerror turns it into text for the reason.
        why = std::string("cannot read scenario ") + name + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string t = Trim(line);
        // Blank lines and lines starting with '#' are skipped but still counted, so reported line
        // numbers match the file.
        if (t.empty() || t[0] == '#')
            continue;
        const auto eq = t.find('=');
        // Splits at the first '=', so a value may itself contain '='.
        if (eq == std::string::npos || !ParseLine(s, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)))) {
            why = std::string("scenario ") + name + " line " + std::to_string(lineNo) + ": cannot use \"" +
                  t + "\"";
            return false;
        }
    }
    return true;
}

// Appends one line per call, opening and closing the file each time. "e" asks glibc for
// close-on-exec. The static mutex is shared by every object, so lines from different threads don't
// interleave.
void Log(const Scenario& s, const std::string& text) {
    if (s.log.empty())
        return;
    static std::mutex logLock;
    std::lock_guard<std::mutex> guard(logLock);
    if (FILE* f = std::fopen(s.log.c_str(), "ae")) {
        std::fprintf(f, "%s\n", text.c_str());
        std::fclose(f);
    }
}

// Throws std::runtime_error with the member's name when the scenario lists that member; otherwise
// does nothing.
void MayFail(const Scenario& s, const char* member) {
    if (s.failing.count(member))
        throw std::runtime_error(std::string("simulated failure in ") + member);
}

// Decodes UTF-8 into UTF-16. The lead byte chooses 1 to 3 continuation bytes, each adding 6 bits.
// "é" (C3 A9) gives 0x03<<6 | 0x29 = 0xE9. U+1F600 becomes the pair D83D DE00.
std::u16string Wide(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        int extra = 0;
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// A generated ID card: the scanner feeds the card long edge first, so the picture is ScanHeight wide
// and ScanWidth high (hundredths of an inch at the resolution). Colour scheme 4 gives colour, any
// other scheme shades of grey.
std::string CardBitmap(int resolution, int scheme, int widthHundredths, int heightHundredths) {
    // Width and height swap roles here. With the defaults (200 dpi, 220 x 360), w = 360*200/100 =
    // 720 and h = 220*200/100 = 440; max keeps at least one pixel.
    const int w = std::max(1, heightHundredths * resolution / 100);
    const int h = std::max(1, widthHundredths * resolution / 100);
    // Each BMP row is padded to a multiple of 4 bytes: w = 5 needs 15 bytes and rounds to 16,
    // while w = 720 needs 2160 and stays.
    const int rowBytes = (w * 3 + 3) & ~3;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(rowBytes) * static_cast<std::uint32_t>(h);
    // The 54 bytes are the 14-byte file header plus the 40-byte info header. The string starts
    // zero-filled, so compression, palette counts and row padding stay 0.
    std::string bmp(54 + dataSize, '\0');
    auto put16 = [&bmp](std::size_t at, std::uint32_t v) {
        bmp[at] = static_cast<char>(v & 0xFF);
        bmp[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    // Fields in order: total size at offset 2, pixel data offset at 10, info header size at 14,
    // then width, height, 1 plane and 24 bits per pixel.
    put32(2, 54 + dataSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(w));
    // A positive height means rows are stored bottom first, which is why the pixel loop writes row
    // y at h-1-y.
    put32(22, static_cast<std::uint32_t>(h));
    put16(26, 1);
    put16(28, 24);
    put32(34, dataSize);
    // Converts dots per inch to pixels per metre: 200 dpi gives 200*10000/254 = 7874.
    const std::uint32_t ppm = static_cast<std::uint32_t>(resolution * 10000 / 254);
    put32(38, ppm);
    put32(42, ppm);

    struct Rgb {
        int r, g, b;
    };
    auto colourAt = [w, h](int x, int y) -> Rgb {
        const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
        if (fy < 0.18)
            return {20, 50, 120}; // header band
        if (fy >= 0.92)
            return {170, 30, 30}; // bottom stripe
        if (fx >= 0.05 && fx < 0.30 && fy >= 0.25 && fy < 0.85)
            return {128, 128, 128}; // photo
        for (int i = 0; i < 6; ++i) {
            const double top = 0.30 + i * 0.09;
            if (fx >= 0.35 && fx < 0.90 && fy >= top && fy < top + 0.04)
                return {40, 40, 40}; // a line of text
        }
        return {235, 225, 200}; // card stock
    };
    for (int y = 0; y < h; ++y) {
        char* row = bmp.data() + 54 + static_cast<std::size_t>(h - 1 - y) * rowBytes;
        for (int x = 0; x < w; ++x) {
            Rgb c = colourAt(x, y);
            if (scheme != 4) {
                // Luma weights 0.299/0.587/0.114: the header colour (20,50,120) becomes
                // (5980+29350+13680)/1000 = 49.
                const int grey = (c.r * 299 + c.g * 587 + c.b * 114) / 1000;
                c = {grey, grey, grey};
            }
            // BMP pixels are stored in blue, green, red order.
            row[x * 3] = static_cast<char>(c.b);
            row[x * 3 + 1] = static_cast<char>(c.g);
            row[x * 3 + 2] = static_cast<char>(c.r);
        }
    }
    return bmp;
}

bool WriteFile(const std::string& path, const std::string& data) {
    // "wbe" is binary with glibc close-on-exec. Success requires every byte written and fclose,
    // which flushes, returning 0.
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// Reads the whole file as binary; an empty file gives empty data and still returns true.
bool ReadFile(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Each object keeps the scenario read when it was created, as a read-only shared pointer.
class SimBase {
public:
    explicit SimBase(std::shared_ptr<const Scenario> s) : sc(std::move(s)) {}

protected:
    std::shared_ptr<const Scenario> sc;
};

// Setters store scan settings that ScanToFile uses. ScanToFile records a status per object, which
// LastErrorStatus returns.
class SimSLibEx final : public ISLibEx, SimBase {
public:
    explicit SimSLibEx(std::shared_ptr<const Scenario> s)
        : SimBase(std::move(s)), created(Clock::now()), needsCalibration(sc->needsCalibration) {
        // A new scanner object empties the shared image buffer, so AutoDetectState without a file
        // name sees no image until a scan succeeds.
        std::lock_guard<std::mutex> guard(TheShared().lock);
        TheShared().bufferFilled = false;
    }

    // Deletes the object; no pointer to it may be used afterwards.
    void Release() override { delete this; }
    void SetDebugFlag(std::int32_t Value) override {
        MayFail(*sc, "DebugFlag");
        Log(*sc, "SLibEx.DebugFlag " + std::to_string(Value));
    }
    std::int16_t ScannerType() override {
        MayFail(*sc, "ScannerType");
        return sc->scannerType;
    }
    std::int32_t PaperInTray() override {
        MayFail(*sc, "PaperInTray");
        switch (sc->paper) {
        case Scenario::PaperYes:
            return 1;
        case Scenario::PaperNo:
            return 0;
        case Scenario::PaperAfter:
            // Measured from this object's creation, not from the first query, so a new scanner
            // object restarts the wait.
            return Clock::now() - created >= std::chrono::milliseconds(sc->paperAfterMs) ? 1 : 0;
        case Scenario::PaperFile:
            // F_OK only tests that the path exists.
            return ::access(sc->paperFile.c_str(), F_OK) == 0 ? 1 : 0;
        }
        // Reached only if paper holds a value outside the four modes.
        return 0;
    }
    std::int32_t IsScannerValid() override {
        MayFail(*sc, "IsScannerValid");
        // An invalid scanner reports -1, not 0.
        return sc->valid ? 1 : -1;
    }
    std::int32_t IsNeedCalibration() override {
        MayFail(*sc, "IsNeedCalibration");
        return needsCalibration ? 1 : 0;
    }
    void SetResolution(std::int32_t Value) override {
        Log(*sc, "Resolution " + std::to_string(Value));
        // Setters only log and store. Values are checked only when ScanToFile draws a card.
        resolution = Value;
    }
    void SetScannerColorScheme(std::int32_t Value) override {
        Log(*sc, "ScannerColorScheme " + std::to_string(Value));
        scheme = Value;
    }
    void SetScanHeight(std::int32_t Value) override {
        Log(*sc, "ScanHeight " + std::to_string(Value));
        height = Value;
    }
    void SetScanWidth(std::int32_t Value) override {
        Log(*sc, "ScanWidth " + std::to_string(Value));
        width = Value;
    }
    // Order matters: the call is logged before a scripted failure can throw, and the delay comes
    // before the status is decided.
    void ScanToFile(const char* FileName) override {
        const std::string name = FileName ? FileName : "";
        Log(*sc, "ScanToFile " + name);
        MayFail(*sc, "ScanToFile");
        if (sc->scanDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(sc->scanDelayMs));
        // An invalid scanner replaces the scenario's scan_status with swsScannerNotFound.
        status = sc->valid ? sc->scanStatus : swsScannerNotFound;
        // With no file name, the status becomes swsGeneralFailure whatever it was before.
        if (name.empty()) {
            status = swsGeneralFailure;
            return;
        }
        // A failed scan writes nothing unless write_on_error is set; then the file is written and
        // the error status kept.
        if (status != swsOK && !sc->writeOnError)
            return;
        std::string data;
        if (sc->scanImage == "card") {
            // Accepts resolution 1–1200 and width and height 1–1000 hundredths; anything else
            // fails with no file written.
            if (resolution <= 0 || resolution > 1200 || width <= 0 || width > 1000 || height <= 0 ||
                height > 1000) {
                status = swsGeneralFailure;
                return;
            }
            data = CardBitmap(resolution, scheme, width, height);
        } else if (sc->scanImage == "garbage") {
            data = "this is not a bitmap";
        } else if (sc->scanImage == "none") {
            // "none" writes no file but keeps the status, so an OK status still leaves the shared
            // buffer unfilled.
            return;
        } else if (!ReadFile(sc->scanImage, data)) {
            status = swsGeneralFailure;
            return;
        }
        if (!WriteFile(name, data)) {
            status = swsGeneralFailure;
            return;
        }
        // Only a scan that ends OK fills the shared buffer; a file written on error does not.
        if (status == swsOK) {
            std::lock_guard<std::mutex> guard(TheShared().lock);
            TheShared().bufferFilled = true;
        }
    }
    std::int32_t LastErrorStatus() override {
        MayFail(*sc, "LastErrorStatus");
        return status;
    }
    std::int32_t CalibrateScanner() override {
        Log(*sc, "CalibrateScanner");
        MayFail(*sc, "CalibrateScanner");
        // Only result 1 clears the need on this object; the scenario's value is returned either
        // way.
        if (sc->calibrateResult == 1)
            needsCalibration = false;
        return sc->calibrateResult;
    }
    std::int32_t Clean() override {
        Log(*sc, "Clean");
        MayFail(*sc, "Clean");
        // Returns the scenario's clean value unchanged; default 1.
        return sc->cleanResult;
    }

private:
    Clock::time_point created;
    bool needsCalibration;
    // The scanner's own settings until they are set: 200 dpi, grey, 2.2 x 3.6 in.
    int resolution = 200;
    int scheme = 2;
    int width = 220;
    int height = 360;
    // Starts OK, so LastErrorStatus before any scan reports swsOK.
    int status = swsOK;
};

// Overrides only Release and SetDebugFlag, which just logs.
class SimCImage final : public ICImage, SimBase {
public:
    using SimBase::SimBase;
    void Release() override { delete this; }
    void SetDebugFlag(std::int32_t Value) override { Log(*sc, "CImage.DebugFlag " + std::to_string(Value)); }
};

// Overrides only Release.
class SimCOcr final : public ICOcr, SimBase {
public:
    using SimBase::SimBase;
    void Release() override { delete this; }
};

// Callers run AutoDetectState, then ProcState, then the field getters. The getters return empty
// strings until a ProcState call returns a non-negative state.
class SimIdData final : public IIdData, SimBase {
public:
    using SimBase::SimBase;
    void Release() override { delete this; }
    void SetDebugFlag(std::int32_t Value) override { Log(*sc, "IdData.DebugFlag " + std::to_string(Value)); }
    // A named file that can be opened counts as an image even when nothing was scanned. With the
    // defaults, a filled buffer in region 1 gives -15.
    std::int32_t AutoDetectState(const char* FileName) override {
        MayFail(*sc, "AutoDetectState");
        const std::string name = FileName ? FileName : "";
        int region = 0;
        bool filled = false;
        {
            std::lock_guard<std::mutex> guard(TheShared().lock);
            region = TheShared().region;
            filled = TheShared().bufferFilled;
        }
        if (!name.empty()) {
            std::ifstream in(name);
            filled = static_cast<bool>(in);
        }
        const int result = filled ? sc->state[region] : -132;
        Log(*sc, "AutoDetectState " + std::to_string(region) + " = " + std::to_string(result));
        return result;
    }
    // Returns proc[region] when the scenario gives it, otherwise the caller's State if
    // non-negative, else -2. With defaults, AutoDetectState gives 30 and ProcState(30) returns 30.
    std::int32_t ProcState(const char* FileName, std::int32_t State) override {
        MayFail(*sc, "ProcState");
        int region = 0;
        {
            std::lock_guard<std::mutex> guard(TheShared().lock);
            region = TheShared().region;
        }
        const int result = sc->procGiven[region] ? sc->proc[region] : (State >= 0 ? State : -2);
        // Recomputed on every call, so a later negative result hides the fields again.
        read = result >= 0;
        Log(*sc, "ProcState " + std::to_string(State) + " = " + std::to_string(result));
        return result;
    }
    std::u16string NameFirst() override { return Field("NameFirst"); }
    std::u16string NameMiddle() override { return Field("NameMiddle"); }
    std::u16string NameLast() override { return Field("NameLast"); }
    std::u16string NameSuffix() override { return Field("NameSuffix"); }
    std::u16string Address() override { return Field("Address"); }
    std::u16string City() override { return Field("City"); }
    std::u16string State() override { return Field("State"); }
    std::u16string Zip() override { return Field("Zip"); }
    std::u16string Id() override { return Field("Id"); }
    std::u16string DateOfBirth() override { return Field("DateOfBirth"); }
    std::u16string Sex() override { return Field("Sex"); }
    std::u16string ExpirationDate() override { return Field("ExpirationDate"); }
    std::u16string IssueDate() override { return Field("IssueDate"); }
    std::u16string Height() override { return Field("Height"); }

private:
    // A scripted failure keyed by the field name throws. Otherwise the field is empty until read
    // or when the scenario lacks it.
    std::u16string Field(const char* name) {
        MayFail(*sc, name);
        if (!read)
            return u"";
        auto it = sc->fields.find(name);
        return it == sc->fields.end() ? u"" : Wide(it->second);
    }
    bool read = false;
};

class SimIdDataEx final : public IIdDataEx, SimBase {
public:
    using SimBase::SimBase;
    void Release() override { delete this; }
    // Only regions 0 and 1 are accepted. A rejected or scripted-failing call returns -3 and
    // reports the unchanged region in Current. The lock covers both the check and the update.
    std::int32_t SetRegion(std::int32_t Region, std::int32_t& Current) override {
        Log(*sc, "SetRegion " + std::to_string(Region));
        MayFail(*sc, "SetRegion");
        std::lock_guard<std::mutex> guard(TheShared().lock);
        if (sc->regionFails || (Region != 0 && Region != 1)) {
            Current = TheShared().region;
            return -3;
        }
        TheShared().region = Region;
        Current = Region;
        return 0;
    }
};

// snprintf writes at most size-1 characters plus the terminator; a null or zero-size buffer gets
// nothing.
void SetError(char* error, std::size_t size, const std::string& text) {
    if (!error || size == 0)
        return;
    std::snprintf(error, size, "%s", text.c_str());
}

} // namespace

// Re-reads the scenario on every call, so each object sees the file as it was at its creation.
// Failures return nullptr with the reason copied into error.
SW_EXPORT IScanWObject* scanw_create(std::int32_t ClassId, char* error, std::size_t errorSize) {
    auto s = std::make_shared<Scenario>();
    std::string why;
    if (!LoadScenario(*s, why)) {
        SetError(error, errorSize, why);
        return nullptr;
    }
    if (s->createFails) {
        SetError(error, errorSize, s->createError);
        return nullptr;
    }
    try {
        // Each case converts through the class's own interface pointer before it becomes
        // IScanWObject*.
        switch (ClassId) {
        case scanwSLibEx:
            return static_cast<ISLibEx*>(new SimSLibEx(s));
        case scanwCImage:
            return static_cast<ICImage*>(new SimCImage(s));
        case scanwCOcr:
            return static_cast<ICOcr*>(new SimCOcr(s));
        case scanwIdData:
            return static_cast<IIdData*>(new SimIdData(s));
        case scanwIdDataEx:
            return static_cast<IIdDataEx*>(new SimIdDataEx(s));
        default:
            // Unknown class IDs fail with text such as "class 9 is not registered".
            SetError(error, errorSize, "class " + std::to_string(ClassId) + " is not registered");
            return nullptr;
        }
    } catch (const std::exception& e) {
        SetError(error, errorSize, e.what());
        return nullptr;
    }
}
