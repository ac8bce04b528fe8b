// Simulated fingerprint scanner library. The scenario file is read when the handlers are registered
// (see README.md); the scanner then attaches from a thread of the library's own, as a real USB
// attach would arrive, and stays until USB_Dispose.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "imports/USB4XX.h"

// Exports each entry point below with an unmangled C name and default visibility.
#define USB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Result codes of the simulator (README.md).
constexpr int NotInitialised = 3;
// Returned by USB_SaveImage when no file name is given or the bitmap cannot be written.
constexpr int CannotWrite = 5;
// Returned by USB_SaveImage in place of a success when the scenario says finger=no.
constexpr int NoFinger = 12;
// Returned by every call that checks the scenario when its file could not be used.
constexpr int ScenarioError = 99;

// Size in pixels of the image written by USB_SaveImage.
constexpr int ImageWidth = 320;
constexpr int ImageHeight = 400;

// Codes returned by successive calls; the last one repeats.
struct CodeList {
    // By default, every call gets code 0.
    std::vector<int> codes{0};
    std::size_t next = 0;
    int Next() {
        // E.g. codes {7,0}: the first call returns 7 and every later call returns 0; next stops at
        // codes.size().
        const int c = codes[std::min(next, codes.size() - 1)];
        if (next < codes.size())
            ++next;
        return c;
    }
};

struct Scenario {
    // With connect=no, no event thread is started, so OnConnect is never called.
    bool connect = true;
    // How long the event thread waits before calling OnConnect.
    int connectDelayMs = 0;
    int disconnectAfterMs = -1; // -1: stays attached
    bool finger = true;
    CodeList initialize, productCode, getLive, setLive, save;
    std::string log;
    std::string error; // why the scenario file cannot be used; every call then fails
};

// Shared between the API calls and the event thread; every field except wake is read and written
// only under lock, and wake is signalled when stopping or live changes.
struct State {
    std::mutex lock;
    std::condition_variable wake;
    Scenario scenario;
    bool initialised = false;
    // 1 while the live image is on, otherwise 0; the event thread waits on it before it can
    // disconnect.
    int live = 0;
    bool stopping = false;
    // The thread that delivers connect and disconnect; StopEvents takes it out before joining.
    std::thread events;
};

// Never destroyed: the event thread is joined by USB_Dispose, not at unload. Once the library is
// unloaded nothing points at it any more, which the leak checker is told.
State& S() {
    // The lambda runs only once, even when several threads call S() at the same time.
    static State* s = [] {
        auto* state = new State;
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(state);
#endif
        return state;
    }();
    return *s;
}

void Log(const std::string& file, const std::string& line) {
    if (file.empty())
        return;
    // Opens the file for each line with O_APPEND, so lines from the caller's threads and the event
    // thread are added at the end and do not overwrite each other; O_CLOEXEC keeps the descriptor
    // out of child processes. Failures are silently dropped.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

// Logs one call with its result and gives the result back.
int Logged(const std::string& call, int rc) {
    // Copies the log name under the lock and writes after releasing it, so file I/O does not block
    // the event thread or other calls.
    std::string file;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        file = S().scenario.log;
    }
    Log(file, call + " = " + std::to_string(rc));
    return rc;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The whole trimmed text must be one decimal int: "12x", "" or a value out of int range fails.
bool ParseInt(const std::string& v, int& out) {
    const std::string t = Trim(v);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// E.g. "0, 7 ,0" gives {0,7,0}; unlike the coin lists, an empty value or empty item fails, so a
// list always holds at least one code.
bool ParseCodes(const std::string& v, CodeList& out) {
    out.codes.clear();
    out.next = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = v.find(',', start);
        int code = 0;
        if (!ParseInt(v.substr(start, p == std::string::npos ? p : p - start), code))
            return false;
        out.codes.push_back(code);
        if (p == std::string::npos)
            return true;
        start = p + 1;
    }
}

bool ParseYesNo(const std::string& v, bool& out) {
    if (v == "yes") {
        out = true;
        return true;
    }
    if (v == "no") {
        out = false;
        return true;
    }
    return false;
}

// Reading stops at the first line it cannot use; that line is recorded in error, and keys read
// before it keep their values.
Scenario ReadScenario() {
    Scenario sc;
    const char* name = std::getenv("KIOVAHUB_USB4XX_SCENARIO");
    if (!name || !*name)
        return sc;
    std::ifstream in(name);
    if (!in) {
        sc.error = std::string("cannot read ") + name;
        return sc;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        const std::size_t eq = t.find('=');
        // A line without '=' gets an empty key, which matches no branch and is reported as not
        // understood.
        const std::string key = eq == std::string::npos ? "" : Trim(t.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : Trim(t.substr(eq + 1));
        bool ok = false;
        if (key == "connect")
            ok = ParseYesNo(value, sc.connect);
        else if (key == "connect_delay_ms")
            ok = ParseInt(value, sc.connectDelayMs) && sc.connectDelayMs >= 0;
        else if (key == "disconnect_after_ms")
            ok = ParseInt(value, sc.disconnectAfterMs) && sc.disconnectAfterMs >= 0;
        else if (key == "finger")
            ok = ParseYesNo(value, sc.finger);
        else if (key == "initialize")
            ok = ParseCodes(value, sc.initialize);
        else if (key == "product_code")
            ok = ParseCodes(value, sc.productCode);
        else if (key == "get_live")
            ok = ParseCodes(value, sc.getLive);
        else if (key == "set_live")
            ok = ParseCodes(value, sc.setLive);
        else if (key == "save")
            ok = ParseCodes(value, sc.save);
        else if (key == "log")
            ok = !value.empty() && (sc.log = value, true);
        if (!ok) {
            sc.error =
                std::string(name) + " line " + std::to_string(number) + ": \"" + t + "\" is not understood";
            return sc;
        }
    }
    return sc;
}

// Waits up to ms unless USB_Dispose comes first; true when it came.
bool StoppedWithin(int ms) {
    State& s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    // wait_for with a predicate returns the predicate's value, so true means stopping was set, not
    // that time ran out; ms 0 only checks the flag.
    return s.wake.wait_for(guard, std::chrono::milliseconds(ms), [&s] { return s.stopping; });
}

// Waits until the live image runs; true when the events were stopped first.
bool StoppedBeforeLive() {
    State& s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    // Waits with no timeout; USB_SetLiveMode and StopEvents both notify wake after changing live
    // or stopping.
    s.wake.wait(guard, [&s] { return s.stopping || s.live != 0; });
    return s.stopping;
}

void StopEvents() {
    State& s = S();
    std::thread events;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.stopping = true;
        // Moves the thread out under the lock but joins after releasing it, because the thread
        // needs the lock to see stopping and finish.
        events.swap(s.events);
    }
    s.wake.notify_all();
    if (events.joinable()) {
        // If a callback on the event thread calls back into the library (e.g. USB_Dispose),
        // joining the thread from itself would throw std::system_error, so it is detached and left
        // to return on its own.
        if (events.get_id() == std::this_thread::get_id())
            events.detach();
        else
            events.join();
    }
}

// A finger-like pattern: ridges around a slightly skewed core, inside an oval pad, on white.
std::vector<unsigned char> FingerImage() {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(ImageWidth) * ImageHeight, 255);
    const double cx = ImageWidth / 2.0, cy = ImageHeight * 0.45;
    const double pi = 3.14159265358979323846;
    for (int y = 0; y < ImageHeight; ++y) {
        for (int x = 0; x < ImageWidth; ++x) {
            const double dx = x - cx, dy = (y - cy) * 0.85;
            // Pixels outside an oval about 88% of the width and 94% of the height keep the white
            // background.
            const double ex = dx / (ImageWidth * 0.44), ey = (y - ImageHeight * 0.5) / (ImageHeight * 0.47);
            if (ex * ex + ey * ey > 1.0)
                continue;
            const double r = std::sqrt(dx * dx + dy * dy);
            const double theta = std::atan2(dy, dx);
            // Rings about 9 pixels apart, bent by a sin(2θ) term that fades with distance from the
            // core.
            const double phase = 2 * pi * r / 9.0 + 1.6 * std::sin(2 * theta) * std::exp(-r / 140.0);
            const double v = std::cos(phase);
            // v lies in [-1,1], so pixels run from grey 30 to 230.
            pixels[static_cast<std::size_t>(y) * ImageWidth + x] = static_cast<unsigned char>(130 + 100 * v);
        }
    }
    return pixels;
}

// Writes the low 16 bits as two bytes, little-endian, the byte order BMP headers use.
void Put16(std::string& b, unsigned v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& b, unsigned v) {
    Put16(b, v & 0xffff);
    Put16(b, (v >> 16) & 0xffff);
}

// An 8-bit bitmap with a grey palette, rows bottom-up and padded to 4 bytes.
bool WriteBitmap(const char* fileName) {
    const std::vector<unsigned char> pixels = FingerImage();
    // Rounds each row up to a multiple of 4 bytes; with 320 pixels the stride is 320, with 321 it
    // would be 324.
    const unsigned stride = (ImageWidth + 3u) & ~3u;
    // 14-byte file header plus 40-byte info header plus 256 palette entries of 4 bytes, so pixels
    // start at byte 1078.
    const unsigned dataOffset = 14 + 40 + 256 * 4;
    const unsigned imageSize = stride * ImageHeight;
    std::string b;
    b.reserve(dataOffset + imageSize);
    b += "BM";
    // Total file size: 1078 + 320×400 = 129078 bytes.
    Put32(b, dataOffset + imageSize);
    Put32(b, 0);
    Put32(b, dataOffset);
    Put32(b, 40);
    Put32(b, ImageWidth);
    // A positive height means rows are stored bottom-up, which is why the loop below starts at the
    // last row.
    Put32(b, ImageHeight);
    Put16(b, 1);
    // 1 colour plane, 8 bits per pixel, then compression 0 (uncompressed).
    Put16(b, 8);
    Put32(b, 0);
    Put32(b, imageSize);
    Put32(b, 19685); // 500 dpi
    Put32(b, 19685);
    // The palette holds all 256 colours, and 0 marks all of them as important.
    Put32(b, 256);
    Put32(b, 0);
    // Palette entries are blue, green, red and a zero byte, all equal so index i is grey level i.
    for (unsigned i = 0; i < 256; ++i) {
        b += static_cast<char>(i);
        b += static_cast<char>(i);
        b += static_cast<char>(i);
        b += '\0';
    }
    for (int y = ImageHeight - 1; y >= 0; --y) {
        b.append(reinterpret_cast<const char*>(&pixels[static_cast<std::size_t>(y) * ImageWidth]),
                 ImageWidth);
        b.append(stride - ImageWidth, '\0');
    }
    // The 'e' mode flag sets close-on-exec.
    std::FILE* f = std::fopen(fileName, "wbe");
    if (!f)
        return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose's result counts too, since buffered bytes are only flushed there.
    return std::fclose(f) == 0 && ok;
}

// The scenario's error, when its file cannot be used.
bool Broken() {
    std::lock_guard<std::mutex> guard(S().lock);
    return !S().scenario.error.empty();
}

} // namespace

// Stops any event thread from an earlier registration before reading the scenario again, so each
// registration starts the simulation over with fresh code lists and no initialisation. A broken
// scenario is reported on stderr, yet this call still returns USB_OK; the calls that follow return
// ScenarioError.
USB_EXPORT int USB_RegisterCallbacks(USB_ScannerEvent OnConnect, USB_ScannerEvent OnDisconnect,
                                     void* Context) {
    StopEvents();
    Scenario sc = ReadScenario();
    if (!sc.error.empty())
        std::fprintf(stderr, "usb4xx: %s\n", sc.error.c_str());
    State& s = S();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.scenario = sc;
        s.initialised = false;
        s.live = 0;
        s.stopping = false;
    }
    Log(sc.log, "USB_RegisterCallbacks = 0");
    if (!sc.connect || !OnConnect)
        return USB_OK;
    // Holds the lock while starting the thread so that a concurrent StopEvents cannot swap
    // s.events out before the new thread is stored in it.
    std::lock_guard<std::mutex> guard(s.lock);
    // The thread captures its own copy of the scenario, so it reads its delays and log name
    // without the lock.
    s.events = std::thread([OnConnect, OnDisconnect, Context, sc] {
        if (StoppedWithin(sc.connectDelayMs))
            return;
        Log(sc.log, "connect");
        OnConnect(Context);
        // Disconnects only when a delay is given, and only after live mode was switched on and
        // that delay then passed; a stop at any wait ends the thread without calling OnDisconnect.
        if (sc.disconnectAfterMs < 0 || StoppedBeforeLive() || StoppedWithin(sc.disconnectAfterMs))
            return;
        {
            std::lock_guard<std::mutex> g(S().lock);
            // After a disconnect the scanner is uninitialised and not live, so later calls return
            // NotInitialised until USB_Initialize succeeds again.
            S().initialised = false;
            S().live = 0;
        }
        Log(sc.log, "disconnect");
        if (OnDisconnect)
            OnDisconnect(Context);
    });
    return USB_OK;
}

USB_EXPORT int USB_SetDetectFirstFinger(int Mode) {
    return Logged("USB_SetDetectFirstFinger(" + std::to_string(Mode) + ")",
                  Broken() ? ScenarioError : USB_OK);
}

USB_EXPORT int USB_Initialize(int Reserved1, int Reserved2, int Reserved3) {
    int rc = ScenarioError;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().scenario.error.empty()) {
            rc = S().scenario.initialize.Next();
            // A failing code also clears an earlier initialisation.
            S().initialised = rc == USB_OK;
        }
    }
    return Logged("USB_Initialize(" + std::to_string(Reserved1) + "," + std::to_string(Reserved2) + "," +
                      std::to_string(Reserved3) + ")",
                  rc);
}

USB_EXPORT int USB_GetProductCode(std::uint8_t* Code) {
    int rc = ScenarioError;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().scenario.error.empty()) {
            // The next code is used only when initialised; Code is written only on success and
            // when it is not null.
            rc = S().initialised ? S().scenario.productCode.Next() : NotInitialised;
            if (rc == USB_OK && Code)
                *Code = 0x31;
        }
    }
    return Logged("USB_GetProductCode", rc);
}

USB_EXPORT int USB_GetLiveMode(int* Live) {
    int rc = ScenarioError;
    int live = 0;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().scenario.error.empty()) {
            rc = S().initialised ? S().scenario.getLive.Next() : NotInitialised;
            // The current live value is logged even when it is not written back to the caller.
            live = S().live;
            if (rc == USB_OK && Live)
                *Live = live;
        }
    }
    return Logged("USB_GetLiveMode(" + std::to_string(live) + ")", rc);
}

USB_EXPORT int USB_SetLiveMode(int Live) {
    int rc = ScenarioError;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().scenario.error.empty()) {
            rc = S().initialised ? S().scenario.setLive.Next() : NotInitialised;
            // Any non-zero Live is stored as 1; a failing code leaves live unchanged.
            if (rc == USB_OK)
                S().live = Live ? 1 : 0;
        }
    }
    // Notifies after releasing the lock, waking the event thread that waits for live mode before
    // it can disconnect.
    S().wake.notify_all();
    return Logged("USB_SetLiveMode(" + std::to_string(Live) + ")", rc);
}

USB_EXPORT int USB_AutoDraw(std::uintptr_t Window) {
    int rc = ScenarioError;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().scenario.error.empty())
            rc = S().initialised ? USB_OK : NotInitialised;
    }
    return Logged(std::string("USB_AutoDraw(") + (Window ? "window" : "0") + ")", rc);
}

USB_EXPORT int USB_SaveImage(const char* FileName) {
    int rc = ScenarioError;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().scenario.error.empty()) {
            rc = S().initialised ? S().scenario.save.Next() : NotInitialised;
            if (rc == USB_OK && !S().scenario.finger)
                rc = NoFinger;
        }
    }
    // The bitmap is built and written outside the lock so that file I/O does not hold up the event
    // thread or other calls.
    if (rc == USB_OK && (!FileName || !WriteBitmap(FileName)))
        rc = CannotWrite;
    return Logged("USB_SaveImage", rc);
}

USB_EXPORT int USB_DisplayErrorMessage(int Code) {
    // Known codes get their own text and any other code gets a generic one; the call itself always
    // returns USB_OK.
    const char* text = Code == NotInitialised  ? "The scanner is not initialised."
                       : Code == CannotWrite   ? "The image file cannot be written."
                       : Code == NoFinger      ? "No finger was placed on the scanner in time."
                       : Code == USB_NOT_READY ? "The scanner is not ready."
                       : Code == ScenarioError ? "The simulator's scenario file cannot be used."
                                               : "Scanner error.";
    std::fprintf(stderr, "usb4xx: error %d: %s\n", Code, text);
    return Logged("USB_DisplayErrorMessage(" + std::to_string(Code) + ")", USB_OK);
}

#ifndef USB4XX_SIM_WITHOUT_DISPOSE
// Stops and joins the event thread, unless it is calling from that thread, and clears
// initialisation; the scenario and the positions in its code lists are kept, so a later
// USB_Initialize continues from where its list stood.
USB_EXPORT int USB_Dispose(void) {
    StopEvents();
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().initialised = false;
        S().live = 0;
    }
    return Logged("USB_Dispose", USB_OK);
}
#endif
