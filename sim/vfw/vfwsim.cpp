// Simulated capture drivers. Each driver delivers a test pattern of eight vertical colour bars at
// the frame size it has been given. The scenario file named by KIOVAHUB_VFWSIM_SCENARIO is read
// again at every enumeration and connection, so a test may change it between requests.
#include "devices/VfwSimApi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

// Gives each entry point C linkage and default visibility, so it is found by its plain name in the
// shared library even when other symbols are hidden.
#define VFWSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Smallest and largest side in pixels, applied both to a scenario's size line and to
// vfwsim_set_video_format.
constexpr int MinSide = 16;
constexpr int MaxSide = 4096;

// Settings read from the scenario file; the defaults hold when KIOVAHUB_VFWSIM_SCENARIO is unset
// or empty, and for every key a file leaves out.
struct Scenario {
    std::vector<std::string> drivers{"KiovaSim Test Pattern"};
    int width = 320;
    int height = 240;
    bool resize = true;
    bool grabFails = false;
    // Path of a file that records connect, set_format, grab and disconnect calls; empty means
    // nothing is recorded.
    std::string log;
    std::string error; // non-empty: the file is unusable and there are no drivers
};

// Strips spaces, tabs and carriage returns from both ends, so a CRLF line ending never reaches the
// parser; a string of only those becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool parseSize(const std::string& v, int& w, int& h) {
    int a = 0, b = 0;
    char x = 0, extra = 0;
    // Exactly three conversions are required: "640x480" gives 3, while "640x480p" gives 4 and is
    // refused, as is "640 x 480", where the separator read is the space.
    if (std::sscanf(v.c_str(), "%d%c%d%c", &a, &x, &b, &extra) != 3 || (x != 'x' && x != 'X'))
        return false;
    // Each side must lie in 16..4096, so 8x8 or 5000x100 is refused, which makes readScenario
    // reject the whole line.
    if (a < MinSide || b < MinSide || a > MaxSide || b > MaxSide)
        return false;
    w = a;
    h = b;
    return true;
}

Scenario readScenario() {
    Scenario sc;
    const char* file = std::getenv("KIOVAHUB_VFWSIM_SCENARIO");
    if (!file || !*file)
        return sc;
    std::ifstream in(file);
    // A named file that cannot be opened is an error, unlike an unset variable, which keeps the
    // defaults.
    if (!in) {
        sc.error = std::string("cannot read the scenario file ") + file;
        return sc;
    }
    // Driver lines collect here and replace the default list only if at least one appears; size,
    // resize, grab and log keep the last value given.
    std::vector<std::string> drivers;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            sc.error = "scenario line " + std::to_string(number) + " has no '='";
            return sc;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // A key is accepted only with a value of its own form; anything else, including an empty
        // value or an unknown key, ends reading with the line number in error.
        if (key == "driver" && !value.empty()) {
            drivers.push_back(value);
        } else if (key == "size" && parseSize(value, sc.width, sc.height)) {
        } else if (key == "resize" && (value == "yes" || value == "no")) {
            sc.resize = value == "yes";
        } else if (key == "grab" && (value == "ok" || value == "fail")) {
            sc.grabFails = value == "fail";
        } else if (key == "log" && !value.empty()) {
            sc.log = value;
        } else {
            sc.error = "scenario line " + std::to_string(number) + " is not understood: " + line;
            return sc;
        }
    }
    if (!drivers.empty())
        sc.drivers = drivers;
    return sc;
}

void logCall(const std::string& log, const std::string& text) {
    if (log.empty())
        return;
    // One lock shared by every caller keeps lines from concurrent calls whole; the file is
    // reopened in append mode per line, so a test can read or remove it between calls.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::ofstream out(log, std::ios::app);
    out << text << "\n";
}

void copyText(const std::string& text, char* buffer, std::size_t size) {
    if (!buffer || size == 0)
        return;
    // Keeps room for the terminator: "vfwsim 1.0" copied into a 4-byte buffer becomes "vfw".
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// One connection's state, copied from the scenario at connect time, so later edits of the file do
// not reach an open connection; only vfwsim_set_video_format changes width and height.
struct Driver {
    unsigned index;
    std::string name;
    int width, height;
    bool resize;
    bool grabFails;
    std::string log;
};

// White, yellow, cyan, green, magenta, red, blue, black.
constexpr unsigned char Bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

} // namespace

VFWSIM_EXPORT int vfwsim_get_driver_description(unsigned index, char* name, int nameSize, char* version,
                                                int versionSize) {
    Scenario sc = readScenario();
    // With a bad file every index reports no driver, and the message goes to stderr only for index
    // 0, so it is printed once rather than for each index asked.
    if (!sc.error.empty()) {
        if (index == 0)
            std::fprintf(stderr, "vfwsim: %s\n", sc.error.c_str());
        return 0;
    }
    if (index >= sc.drivers.size())
        return 0;
    // A zero or negative size becomes 0, for which copyText writes nothing.
    copyText(sc.drivers[index], name, nameSize > 0 ? static_cast<std::size_t>(nameSize) : 0);
    copyText("vfwsim 1.0", version, versionSize > 0 ? static_cast<std::size_t>(versionSize) : 0);
    return 1;
}

VFWSIM_EXPORT void* vfwsim_driver_connect(unsigned index, char* error, std::size_t errorSize) {
    Scenario sc = readScenario();
    if (!sc.error.empty()) {
        copyText(sc.error, error, errorSize);
        return nullptr;
    }
    if (index >= sc.drivers.size()) {
        copyText("no simulated driver at index " + std::to_string(index), error, errorSize);
        return nullptr;
    }
    logCall(sc.log, "connect " + std::to_string(index) + " " + sc.drivers[index]);
    // The caller owns the returned object and releases it with vfwsim_driver_disconnect, which
    // deletes it.
    return new Driver{index, sc.drivers[index], sc.width, sc.height, sc.resize, sc.grabFails, sc.log};
}

VFWSIM_EXPORT int vfwsim_get_video_format(void* driver, int* width, int* height) {
    auto* d = static_cast<Driver*>(driver);
    if (!d || !width || !height)
        return 0;
    *width = d->width;
    *height = d->height;
    return 1;
}

VFWSIM_EXPORT int vfwsim_set_video_format(void* driver, int width, int height) {
    auto* d = static_cast<Driver*>(driver);
    if (!d)
        return 0;
    // A refused size, whether out of range or because the scenario says resize=no, leaves the
    // earlier size in place and is still logged.
    bool ok = d->resize && width >= MinSide && height >= MinSide && width <= MaxSide && height <= MaxSide;
    logCall(d->log,
            "set_format " + std::to_string(width) + "x" + std::to_string(height) + (ok ? " ok" : " refused"));
    if (!ok)
        return 0;
    d->width = width;
    d->height = height;
    return 1;
}

VFWSIM_EXPORT int vfwsim_grab_frame(void* driver, unsigned char* rgb, std::size_t size, char* error,
                                    std::size_t errorSize) {
    auto* d = static_cast<Driver*>(driver);
    if (!d || !rgb) {
        copyText("no driver or no buffer", error, errorSize);
        return 0;
    }
    // Logged before the failure check, so the record shows simulated failures too; calls without a
    // driver or buffer leave no line.
    logCall(d->log, std::string("grab ") + (d->grabFails ? "fail" : "ok"));
    if (d->grabFails) {
        copyText("simulated grab failure", error, errorSize);
        return 0;
    }
    // Tightly packed RGB at three bytes per pixel: 320x240 needs 230400 bytes, and the largest,
    // 4096x4096, needs 50331648, computed in size_t.
    const std::size_t need = static_cast<std::size_t>(d->width) * static_cast<std::size_t>(d->height) * 3;
    if (size < need) {
        copyText("frame buffer too small", error, errorSize);
        return 0;
    }
    for (int y = 0; y < d->height; ++y) {
        unsigned char* row = rgb + static_cast<std::size_t>(y) * static_cast<std::size_t>(d->width) * 3;
        for (int x = 0; x < d->width; ++x) {
            // Splits the width into eight equal bars: at width 320, x 0..39 takes the first colour
            // and x 280..319 the last, since 319*8/320 = 7.
            const unsigned char* c = Bars[x * 8 / d->width];
            row[x * 3] = c[0];
            row[x * 3 + 1] = c[1];
            row[x * 3 + 2] = c[2];
        }
    }
    return 1;
}

VFWSIM_EXPORT void vfwsim_driver_disconnect(void* driver) {
    auto* d = static_cast<Driver*>(driver);
    if (!d)
        return;
    logCall(d->log, "disconnect " + std::to_string(d->index));
    delete d;
}
