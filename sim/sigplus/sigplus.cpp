// Simulated signature pad with an LCD. Each control reads its scenario when it is created (see
// README.md) and plays the scenario's steps as the caller polls the pad's hot spots.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "imports/SigPlus.h"

// Gives the entry points C linkage and default visibility, so they can be found by name.
#define SP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// Coordinates in the pad's logical space, the same space used by hot spots, windows and scripted
// strokes.
struct Point {
    int x = 0, y = 0;
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    // The range is half-open: Rect{10,10,5,5} contains (14,14) but not (15,10), and a zero or
    // negative size contains nothing.
    bool Contains(const Point& p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
};

// One scripted event: a key press held for a number of queries, a stroke's points, or a wait in
// milliseconds. started and since time a wait.
struct Step {
    enum Kind { Press, Stroke, Wait } kind = Wait;
    int key = 0;
    // Each touched query lowers hold by one; at 0, the next query releases the key.
    int hold = 1;
    int ms = 0;
    std::vector<Point> points;
    bool started = false;
    Clock::time_point since;
};

// Steps are consumed from the front as the pad is polled.
struct Scenario {
    int logicalX = 2000, logicalY = 1500;
    bool createFails = false;
    std::string createError = "simulated pad creation failure";
    // The first imageFailures calls to WriteImageFile fail, whatever their arguments.
    int imageFailures = 0;
    std::string log;
    // Path for LCD snapshots; its first "%d" is replaced by a running count.
    std::string lcd;
    std::deque<Step> steps;
};

// Strips spaces, tabs and carriage returns from both ends; an all-blank line gives "".
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Accepts only a whole base-10 int, so "3x", "" and "+3" are rejected.
bool ToInt(const std::string& t, int& n) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// Splits on runs of spaces and tabs and drops empty pieces: "press  ok hold=3" gives three words.
std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t')
            ++i;
        if (i > b)
            out.push_back(s.substr(b, i - b));
    }
    return out;
}

// The names ok, clear and next map to keys 0, 1 and 2; anything else must be a non-negative
// integer.
bool ParseKey(const std::string& w, int& key) {
    if (w == "ok")
        key = 0;
    else if (w == "clear")
        key = 1;
    else if (w == "next")
        key = 2;
    else
        return ToInt(w, key) && key >= 0;
    return true;
}

// Accepts "press KEY [hold=N]", "stroke X,Y ..." and "wait MS"; "press next hold=2" gives key 2
// held for two queries.
bool ParseStep(const std::string& v, Step& st) {
    std::vector<std::string> w = Words(v);
    if (w.empty())
        return false;
    if (w[0] == "press") {
        st.kind = Step::Press;
        if (w.size() < 2 || w.size() > 3 || !ParseKey(w[1], st.key))
            return false;
        if (w.size() == 3) {
            // hold must be at least 1, so each press is touched at least once before it is
            // released.
            if (w[2].rfind("hold=", 0) != 0 || !ToInt(w[2].substr(5), st.hold) || st.hold < 1)
                return false;
        }
        return true;
    }
    if (w[0] == "stroke") {
        st.kind = Step::Stroke;
        if (w.size() < 2)
            return false;
        // Each word must be "x,y" and may be negative. "10, 20" splits into two words and is
        // rejected.
        for (std::size_t i = 1; i < w.size(); ++i) {
            auto comma = w[i].find(',');
            Point p;
            if (comma == std::string::npos || !ToInt(w[i].substr(0, comma), p.x) ||
                !ToInt(w[i].substr(comma + 1), p.y))
                return false;
            st.points.push_back(p);
        }
        return true;
    }
    if (w[0] == "wait") {
        st.kind = Step::Wait;
        return w.size() == 2 && ToInt(w[1], st.ms) && st.ms >= 0;
    }
    return false;
}

// Reads the scenario named by KIOVAHUB_SIGPLUS_SCENARIO (defaults when unset). False with a reason.
bool LoadScenario(Scenario& s, std::string& why) {
    const char* name = std::getenv("KIOVAHUB_SIGPLUS_SCENARIO");
    if (!name || !*name)
        return true;
    std::ifstream in(name);
    if (!in) {
        why = std::string("cannot read scenario ") + name + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        const auto eq = t.find('=');
        bool ok = eq != std::string::npos;
        if (ok) {
            const std::string key = Trim(t.substr(0, eq));
            const std::string value = Trim(t.substr(eq + 1));
            if (key == "logical") {
                // "logical=2000x1500" splits at the first 'x', and both sizes must be positive.
                auto x = value.find('x');
                ok = x != std::string::npos && ToInt(value.substr(0, x), s.logicalX) &&
                     ToInt(value.substr(x + 1), s.logicalY) && s.logicalX > 0 && s.logicalY > 0;
            } else if (key == "create") {
                ok = value == "ok" || value == "fail";
                s.createFails = value == "fail";
            } else if (key == "create_error") {
                s.createError = value;
            } else if (key == "image_failures") {
                ok = ToInt(value, s.imageFailures) && s.imageFailures >= 0;
            } else if (key == "log") {
                s.log = value;
            } else if (key == "lcd") {
                s.lcd = value;
            } else if (key == "step") {
                Step st;
                ok = ParseStep(value, st);
                if (ok)
                    s.steps.push_back(st);
            } else {
                ok = false;
            }
        }
        if (!ok) {
            why = std::string(name) + " line " + std::to_string(lineNo) + ": cannot use \"" + t + "\"";
            return false;
        }
    }
    return true;
}

// Both helpers append little-endian values, as BMP headers need.
void Put16(std::string& b, int v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 24-bit Windows bitmap file of w x h pixels (0xRRGGBB each, rows top first).
bool WriteBmp(const std::string& file, int w, int h, const std::vector<std::uint32_t>& px) {
    const int rowBytes = (w * 3 + 3) & ~3;
    std::string b;
    b += "BM";
    // After the size come two zero reserved fields, data offset 54, info size 40, dimensions, 1
    // plane, 24 bits, no compression, data size, 2835 pixels per metre (72 dpi) and zero palette
    // counts.
    Put32(b, static_cast<std::uint32_t>(54 + rowBytes * h));
    Put32(b, 0);
    Put32(b, 54);
    Put32(b, 40);
    Put32(b, static_cast<std::uint32_t>(w));
    Put32(b, static_cast<std::uint32_t>(h));
    Put16(b, 1);
    Put16(b, 24);
    Put32(b, 0);
    Put32(b, static_cast<std::uint32_t>(rowBytes * h));
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, 0);
    Put32(b, 0);
    // A positive height means a bottom-up file, so the last canvas row is written first.
    for (int y = h - 1; y >= 0; --y) {
        std::string row;
        for (int x = 0; x < w; ++x) {
            // Pixels are 0xRRGGBB, and emitting the low byte first yields BMP's blue, green, red
            // order.
            std::uint32_t c = px[static_cast<std::size_t>(y * w + x)];
            row += static_cast<char>(c & 0xff);
            row += static_cast<char>((c >> 8) & 0xff);
            row += static_cast<char>((c >> 16) & 0xff);
        }
        row.resize(static_cast<std::size_t>(rowBytes), '\0');
        b += row;
    }
    // Writes a ".part" file and renames it, so the target name appears only with complete
    // contents; on failure the temporary file is removed.
    const std::string tmp = file + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wbe");
    if (!f)
        return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok)
        ok = std::rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok)
        std::remove(tmp.c_str());
    return ok;
}

// A line of 2-pixel-wide ink between two points, clipped to the w x h canvas.
void DrawLine(std::vector<std::uint32_t>& px, int w, int h, Point a, Point b) {
    int dx = std::abs(b.x - a.x), dy = -std::abs(b.y - a.y);
    int sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1, err = dx + dy;
    for (;;) {
        for (int oy = 0; oy < 2; ++oy)
            for (int ox = 0; ox < 2; ++ox) {
                int x = a.x + ox, y = a.y + oy;
                if (x >= 0 && y >= 0 && x < w && y < h)
                    px[static_cast<std::size_t>(y * w + x)] = 0;
            }
        if (a.x == b.x && a.y == b.y)
            break;
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            a.x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            a.y += sy;
        }
    }
}

// One mutex guards all state. Polling hot spots drives the scripted steps. Captured strokes feed
// WriteImageFile and SigString, and every change to the LCD buffer can be dumped as a bitmap.
class SimPad final : public ISigPlus {
public:
    // Members are initialised in declaration order, so lcdW and lcdH already hold 320 and 240 when
    // lcd is sized.
    explicit SimPad(Scenario sc) : s(std::move(sc)), lcd(static_cast<std::size_t>(lcdW * lcdH), 0xffffff) {}

    std::int32_t TabletLogicalXSize() override { return s.logicalX; }
    std::int32_t TabletLogicalYSize() override { return s.logicalY; }

    void LCDSetTabletMap(std::int32_t type, std::int32_t xs, std::int32_t ys, std::int32_t x0,
                         std::int32_t y0, std::int32_t x1, std::int32_t y1) override {
        std::lock_guard<std::mutex> g(lock);
        Log("LCDSetTabletMap " + Join({type, xs, ys, x0, y0, x1, y1}));
        // Sizes of 1 to 4096 per side resize the LCD and clear it to white. Other sizes keep the
        // current screen; the mapping corners are only logged.
        if (xs > 0 && ys > 0 && xs <= 4096 && ys <= 4096) {
            lcdW = xs;
            lcdH = ys;
            lcd.assign(static_cast<std::size_t>(lcdW * lcdH), 0xffffff);
        }
    }
    void LCDRefresh(std::int32_t mode, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h) override {
        std::lock_guard<std::mutex> g(lock);
        Log("LCDRefresh " + Join({mode, x, y, w, h}));
        // Mode 0 clears the rectangle to white; every mode then dumps a snapshot.
        if (mode == 0)
            Fill(Rect{x, y, w, h}, 0xffffff);
        DumpLcd();
    }
    void LCDSetWindow(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) override {
        std::lock_guard<std::mutex> g(lock);
        Log("LCDSetWindow " + Join({x, y, w, h}));
        // The ink window only limits which stroke segments show on the LCD, not which are
        // recorded.
        inkWindow = Rect{x, y, w, h};
    }
    void SetLCDCaptureMode(std::int32_t v) override {
        std::lock_guard<std::mutex> g(lock);
        Log("LCDCaptureMode " + std::to_string(v));
    }
    void SetTabletState(std::int32_t v) override {
        std::lock_guard<std::mutex> g(lock);
        Log("TabletState " + std::to_string(v));
        // Only 1 turns the tablet on. While it is off, waits still expire but strokes and presses
        // don't play.
        tabletOn = v == 1;
    }
    void ClearTablet() override {
        std::lock_guard<std::mutex> g(lock);
        Log("ClearTablet");
        // Drops captured strokes; ink already drawn on the LCD stays.
        strokes.clear();
    }
    void LCDWriteBitmap(std::int32_t dest, std::int32_t mode, std::int32_t x, std::int32_t y, std::int32_t w,
                        std::int32_t h, const TSigPlusBitmap* bmp) override {
        std::lock_guard<std::mutex> g(lock);
        Log("LCDWriteBitmap " + Join({dest, mode, x, y, w, h}) +
            (bmp ? " " + std::to_string(bmp->Width) + "x" + std::to_string(bmp->Height) : " none"));
        // Needs at least 4 bytes per pixel per row. Copying is clipped to the requested size, the
        // bitmap and the LCD, and the top byte of each pixel is masked off.
        if (!bmp || !bmp->Bits || bmp->Stride < bmp->Width * 4)
            return;
        for (int row = 0; row < h && row < bmp->Height; ++row)
            for (int col = 0; col < w && col < bmp->Width; ++col) {
                int lx = x + col, ly = y + row;
                if (lx < 0 || ly < 0 || lx >= lcdW || ly >= lcdH)
                    continue;
                std::uint32_t c;
                std::memcpy(&c, bmp->Bits + static_cast<std::ptrdiff_t>(row) * bmp->Stride + col * 4, 4);
                lcd[static_cast<std::size_t>(ly * lcdW + lx)] = c & 0xffffff;
            }
        DumpLcd();
    }
    void KeyPadAddHotSpot(std::int32_t key, std::int32_t coord, std::int32_t x, std::int32_t y,
                          std::int32_t w, std::int32_t h) override {
        std::lock_guard<std::mutex> g(lock);
        Log("KeyPadAddHotSpot " + Join({key, coord, x, y, w, h}));
        // Adding a key again replaces its rectangle; coord is only logged.
        hotSpots[key] = Rect{x, y, w, h};
    }
    // Returns 1 only when the front step presses this key, the tablet is on and the key has a hot
    // spot. With hold=2, two queries return 1, the third releases and returns 0, and the fourth
    // plays on. Querying another key meanwhile returns 0 and doesn't count down.
    std::int32_t KeyPadQueryHotSpot(std::int32_t key) override {
        std::lock_guard<std::mutex> g(lock);
        // A key held its number of queries comes up at the next query, whichever key it asks for;
        // the steps after it play from the query after that.
        if (!s.steps.empty() && s.steps.front().kind == Step::Press && s.steps.front().hold == 0) {
            Log("KeyPadQueryHotSpot " + std::to_string(s.steps.front().key) + " released");
            s.steps.pop_front();
            return 0;
        }
        // Runs first, so finished waits and ready strokes ahead of a press are played in this same
        // query.
        Advance();
        if (s.steps.empty() || !tabletOn)
            return 0;
        Step& st = s.steps.front();
        // A press of a different key, or of one without a hot spot, holds the queue until that key
        // is polled.
        if (st.kind != Step::Press || st.key != key || !hotSpots.count(key))
            return 0;
        Log("KeyPadQueryHotSpot " + std::to_string(key) + " touched");
        --st.hold;
        return 1;
    }
    void SetSigWindow(std::int32_t coords, std::int32_t x, std::int32_t y, std::int32_t w,
                      std::int32_t h) override {
        std::lock_guard<std::mutex> g(lock);
        Log("SetSigWindow " + Join({coords, x, y, w, h}));
        sigWindow = Rect{x, y, w, h};
        // The window counts only with a positive size; strokes wait until then.
        haveSigWindow = w > 0 && h > 0;
    }
    void ClearSigWindow(std::int32_t inside) override {
        std::lock_guard<std::mutex> g(lock);
        Log("ClearSigWindow " + std::to_string(inside));
        // The argument is only logged; every stroke is dropped.
        strokes.clear();
    }
    void SetImageFileFormat(std::int32_t v) override {
        std::lock_guard<std::mutex> g(lock);
        Log("ImageFileFormat " + std::to_string(v));
        // Starts at -1, so WriteImageFile fails until the format is set to 0.
        imageFormat = v;
    }
    bool WriteImageFile(const char* fileName) override {
        std::lock_guard<std::mutex> g(lock);
        Log(std::string("WriteImageFile ") + (fileName ? fileName : ""));
        // Scripted failures are used up first, even when no file name is given.
        if (s.imageFailures > 0) {
            --s.imageFailures;
            return false;
        }
        if (!fileName || imageFormat != 0 || !haveSigWindow)
            return false;
        // The canvas is the signature window. Points are shifted into window coordinates, and each
        // point joins the next, the last point joining itself.
        const int w = sigWindow.w, h = sigWindow.h;
        std::vector<std::uint32_t> px(static_cast<std::size_t>(w * h), 0xffffff);
        for (const auto& stroke : strokes)
            for (std::size_t i = 0; i < stroke.size(); ++i) {
                Point a{stroke[i].x - sigWindow.x, stroke[i].y - sigWindow.y};
                Point b = i + 1 < stroke.size()
                              ? Point{stroke[i + 1].x - sigWindow.x, stroke[i + 1].y - sigWindow.y}
                              : a;
                DrawLine(px, w, h, a, b);
            }
        return WriteBmp(fileName, w, h, px);
    }
    void SetSigCompressionMode(std::int32_t v) override {
        std::lock_guard<std::mutex> g(lock);
        Log("SigCompressionMode " + std::to_string(v));
    }
    // A stroke (110,60),(120,65) under a window at (100,50) gives "SIGSIM1;10,10 20,15"; each
    // stroke adds one ";" part.
    std::string SigString() override {
        std::lock_guard<std::mutex> g(lock);
        Log("SigString");
        std::string out = "SIGSIM1";
        for (const auto& stroke : strokes) {
            out += ";";
            for (std::size_t i = 0; i < stroke.size(); ++i)
                out += (i ? " " : "") + std::to_string(stroke[i].x - sigWindow.x) + "," +
                       std::to_string(stroke[i].y - sigWindow.y);
        }
        return out;
    }

private:
    Scenario s;
    std::mutex lock;
    // The LCD stays 320x240 until LCDSetTabletMap accepts a new size.
    int lcdW = 320, lcdH = 240;
    std::vector<std::uint32_t> lcd;
    std::map<int, Rect> hotSpots;
    Rect inkWindow, sigWindow;
    bool haveSigWindow = false;
    bool tabletOn = false;
    int imageFormat = -1;
    // Counts snapshots for the "%d" in the LCD path, starting at 1.
    int dumps = 0;
    std::vector<std::vector<Point>> strokes;

    // Joins numbers with single spaces for log lines.
    static std::string Join(std::initializer_list<std::int32_t> v) {
        std::string out;
        for (auto n : v)
            out += (out.empty() ? "" : " ") + std::to_string(n);
        return out;
    }

    // Plays the steps that need no touch query of their own: waits that are over, strokes once the
    // signature window exists.
    void Advance() {
        while (!s.steps.empty()) {
            Step& st = s.steps.front();
            if (st.kind == Step::Wait) {
                // A wait's timer starts when Advance first reaches it, not when the scenario is
                // loaded, so its time counts from that poll.
                if (!st.started) {
                    st.started = true;
                    st.since = Clock::now();
                }
                if (Clock::now() - st.since < std::chrono::milliseconds(st.ms))
                    return;
                s.steps.pop_front();
            } else if (st.kind == Step::Stroke) {
                if (!haveSigWindow || !tabletOn)
                    return;
                // Points outside the signature window are dropped; a stroke with none left is
                // consumed without being recorded.
                std::vector<Point> inside;
                for (const Point& p : st.points)
                    if (sigWindow.Contains(p))
                        inside.push_back(p);
                Log("Stroke " + std::to_string(inside.size()) + " points");
                if (!inside.empty()) {
                    for (std::size_t i = 0; i < inside.size(); ++i) {
                        Point a = inside[i], b = i + 1 < inside.size() ? inside[i + 1] : a;
                        // Only a segment's start point is tested against the ink window; DrawLine
                        // clips the segment to the LCD.
                        if (inkWindow.Contains(a))
                            DrawLine(lcd, lcdW, lcdH, a, b);
                    }
                    // Points stay in pad coordinates; WriteImageFile and SigString shift them into
                    // window coordinates.
                    strokes.push_back(std::move(inside));
                    DumpLcd();
                }
                s.steps.pop_front();
            } else {
                return;
            }
        }
    }

    // Clips the rectangle to the LCD, so parts outside it are ignored.
    void Fill(const Rect& r, std::uint32_t c) {
        for (int y = std::max(0, r.y); y < std::min(lcdH, r.y + r.h); ++y)
            for (int x = std::max(0, r.x); x < std::min(lcdW, r.x + r.w); ++x)
                lcd[static_cast<std::size_t>(y * lcdW + x)] = c;
    }

    // Only the first "%d" is numbered, so each snapshot gets a new file; without "%d", every
    // snapshot overwrites the same file.
    void DumpLcd() {
        if (s.lcd.empty())
            return;
        std::string name = s.lcd;
        const auto mark = name.find("%d");
        if (mark != std::string::npos)
            name.replace(mark, 2, std::to_string(++dumps));
        WriteBmp(name, lcdW, lcdH, lcd);
    }

    // Opens, appends and closes the file each time; an empty path turns logging off.
    void Log(const std::string& line) {
        if (s.log.empty())
            return;
        if (FILE* f = std::fopen(s.log.c_str(), "ae")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
};

// Copies at most size-1 bytes and always terminates a non-empty buffer.
void SetError(char* error, std::size_t size, const std::string& text) {
    if (!error || size == 0)
        return;
    std::size_t n = std::min(size - 1, text.size());
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

} // namespace

// Each call reads the scenario afresh and moves it into the new pad. Load errors and scripted
// failures return nullptr with the reason in error.
SP_EXPORT ISigPlus* sigplus_create(char* error, std::size_t errorSize) {
    Scenario s;
    std::string why;
    if (!LoadScenario(s, why)) {
        SetError(error, errorSize, why);
        return nullptr;
    }
    if (s.createFails) {
        SetError(error, errorSize, s.createError);
        return nullptr;
    }
    try {
        return new SimPad(std::move(s));
    } catch (const std::exception& e) {
        SetError(error, errorSize, e.what());
        return nullptr;
    }
}

// Casts back to SimPad, so the pointer must come from sigplus_create; a null pointer deletes
// nothing.
SP_EXPORT void sigplus_destroy(ISigPlus* control) {
    delete static_cast<SimPad*>(control);
}
