// Simulated card reader/encoder driver library: the entry points of libmcpapi.so over one emulated
// reader. The scenario file (see README.md) is read again whenever its content changes, so a test
// can insert or take away the card or change a fault while a reader is open.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#pragma GCC visibility push(default)
#include "imports/MCPAPI.h"
#pragma GCC visibility pop

namespace {

// Status codes of the simulated library.
constexpr std::uint32_t StOk = 0;
constexpr std::uint32_t StNoSuchInstance = 2;
constexpr std::uint32_t StInvalidHandle = 6;
constexpr std::uint32_t StBadScenario = 13;
constexpr std::uint32_t StNoMoreInstances = 18;
constexpr std::uint32_t StBadRequest = 87;
constexpr std::uint32_t StBufferTooSmall = 122;
constexpr std::uint32_t StBusy = 170;

// Requests whose status and result code a scenario can choose.
const char* const RequestNames[] = {"enum",   "open",       "lamp",        "retries", "timeout", "track2",
                                    "encode", "enableread", "autoconsume", "status",  "fetch",   "eject"};

// Partial is what an eject leaves when the scenario says eject=stays. StatusByte reports it as
// 0x01 and In as 0x04, and fetch gives tracks for either.
enum class Card { Absent, Partial, In };

// Each parse starts from a fresh Scenario, so any key the file leaves out takes these defaults;
// with the environment variable unset, the empty text yields exactly these.
struct Scenario {
    std::vector<std::string> instances{"IS380-1"};
    Card card = Card::Absent;
    bool ejectTaken = true;
    bool encodeFails = false;
    long busy = 0; // status reads that report encoding after an encode; -1 = for ever
    bool tracksReady = true;
    std::string tracks[3];
    std::size_t fetchLength = 300; // bytes of the fetch reply written; the rest is left as it was
    // An entry of 0 in status is the same as none, since Chosen returns 0 for a missing name.
    std::map<std::string, std::uint32_t> status, result; // by request name
    std::string log;
};

// The one library state, guarded by lock in every exported entry. card and tracks are copied from
// the scenario each time it is taken up and then change with eject and encode, so editing the file
// puts the reader back to what the file says.
struct State {
    // Scenario in force and where it came from.
    bool haveScenario = false;
    std::string path, content;
    bool bad = false;
    Scenario s;
    // The reader.
    Card card = Card::Absent;
    std::string tracks[3];
    // Sessions.
    std::map<TMcpHandle, std::string> open; // handle -> instance
    std::set<TMcpHandle> readEnabled;
    // Handles count up from 0x380 and skip 0 when the counter wraps.
    TMcpHandle nextHandle = 0x380;
    // track2 stores the track here and sets haveTrack; encode consumes it, and StatusByte later
    // copies it into track 2 if the encode succeeds.
    std::string pendingTrack;
    bool haveTrack = false;
    bool encoding = false;
    long busyLeft = 0;
    bool lastFailed = false;
};

std::mutex lock;
State st;

// Strips spaces, tabs and CR at both ends; an all-blank string becomes empty.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool ParseNumber(const std::string& v, long& out) {
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return !v.empty() && ec == std::errc() && end == v.data() + v.size();
}

bool KnownRequest(const std::string& name) {
    for (const char* r : RequestNames)
        if (name == r)
            return true;
    return false;
}

// key and value arrive trimmed, and raw is the untrimmed text after the =. False, for an unknown
// key or a value out of range, fails the whole scenario.
bool ParseLine(Scenario& s, const std::string& key, const std::string& value, const std::string& raw) {
    if (key == "instances") {
        s.instances.clear();
        std::stringstream in(value);
        // A comma-separated list with blank items dropped; an empty list makes McpEnum end at once
        // and every McpOpen fail with StNoSuchInstance.
        std::string item;
        while (std::getline(in, item, ','))
            if (!Trim(item).empty())
                s.instances.push_back(Trim(item));
        return true;
    }
    if (key == "card") {
        if (value == "absent")
            s.card = Card::Absent;
        else if (value == "partial")
            s.card = Card::Partial;
        else if (value == "in")
            s.card = Card::In;
        else
            return false;
        return true;
    }
    if (key == "eject") {
        if (value != "taken" && value != "stays")
            return false;
        s.ejectTaken = value == "taken";
        return true;
    }
    if (key == "encode") {
        if (value != "ok" && value != "fail")
            return false;
        s.encodeFails = value == "fail";
        return true;
    }
    if (key == "busy") {
        long n = 0;
        if (!ParseNumber(value, n) || n < -1)
            return false;
        s.busy = n;
        return true;
    }
    if (key == "tracks") {
        if (value != "ready" && value != "none")
            return false;
        s.tracksReady = value == "ready";
        return true;
    }
    if (key == "track1" || key == "track2" || key == "track3") {
        // Taken as written after the "=", spaces included.
        s.tracks[key[5] - '1'] = raw;
        return true;
    }
    if (key == "log") {
        s.log = value;
        return true;
    }
    if (key == "fetch_length") {
        long n = 0;
        if (!ParseNumber(value, n) || n < 0 || n > 300)
            return false;
        s.fetchLength = static_cast<std::size_t>(n);
        return true;
    }
    // Any other key must be request_status or request_result; for example, fetch_status=170 makes
    // every fetch return 170. open_result is refused, since McpOpen has no record to carry a
    // result code.
    const auto us = key.rfind('_');
    if (us != std::string::npos) {
        const std::string req = key.substr(0, us), what = key.substr(us + 1);
        long n = 0;
        if (!KnownRequest(req) || !ParseNumber(value, n) || n < 0 || n > 0xFFFFFFFFL)
            return false;
        if (what == "status")
            s.status[req] = static_cast<std::uint32_t>(n);
        else if (what == "result" && req != "open")
            s.result[req] = static_cast<std::uint32_t>(n);
        else
            return false;
        return true;
    }
    return false;
}

bool ParseScenario(const std::string& name, const std::string& text, Scenario& s, std::string& why) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // A trailing CR is removed, blank lines and lines starting with # are skipped, and the first
    // line that does not parse stops the parse, with its number and text put in why.
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos ||
            !ParseLine(s, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), line.substr(eq + 1))) {
            why = "scenario " + name + " line " + std::to_string(lineNo) + ": \"" + t + "\"";
            return false;
        }
    }
    return true;
}

void Log(const std::string& line) {
    // Nothing is logged while the scenario is bad or names no log file; each line opens the file
    // in append mode and closes it again.
    if (st.bad || st.s.log.empty())
        return;
    if (FILE* f = std::fopen(st.s.log.c_str(), "ae")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Takes up the scenario file when it is new or has changed. False when it cannot be used.
bool Refresh() {
    // The file is read in full on every call and compared with the text last taken up. Unchanged
    // text returns the earlier verdict, so a bad file keeps failing until its content changes.
    const char* env = std::getenv("KIOVAHUB_MCPAPI_SCENARIO");
    const std::string path = env ? env : "";
    std::string content;
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "mcpapi simulator: cannot read scenario %s: %s\n", path.c_str(),
                         std::strerror(errno));
            // An unreadable file clears haveScenario, so the next call reads and parses again
            // instead of comparing.
            st.bad = true;
            st.haveScenario = false;
            return false;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        content = ss.str();
    }
    if (st.haveScenario && path == st.path && content == st.content)
        return !st.bad;
    Scenario s;
    std::string why;
    // path and content are stored before parsing, so a bad text is not parsed again until it
    // changes. The previous Scenario stays in st.s, but st.bad makes every entry that calls
    // Refresh return StBadScenario.
    st.haveScenario = true;
    st.path = path;
    st.content = content;
    if (!ParseScenario(path, content, s, why)) {
        std::fprintf(stderr, "mcpapi simulator: %s\n", why.c_str());
        st.bad = true;
        return false;
    }
    st.bad = false;
    st.s = std::move(s);
    st.card = st.s.card;
    for (int i = 0; i < 3; ++i)
        st.tracks[i] = st.s.tracks[i];
    return true;
}

std::uint32_t Chosen(const std::map<std::string, std::uint32_t>& m, const std::string& req) {
    auto it = m.find(req);
    return it == m.end() ? 0 : it->second;
}

std::string Hex(std::uint8_t b) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", b);
    return t;
}

// During an encode, each status read spends one unit of busyLeft and reports 0x20. The read that
// finds busyLeft at 0 finishes the encode, taking its outcome from encode=ok or fail and, on
// success, writing the pending track into track 2. Example: busy=2 gives two busy reads and the
// third finishes; busy=-1 never counts down.
std::uint8_t StatusByte() {
    std::uint8_t b = st.card == Card::In ? 0x04 : st.card == Card::Partial ? 0x01 : 0x00;
    if (st.encoding) {
        if (st.busyLeft != 0) {
            if (st.busyLeft > 0)
                --st.busyLeft;
            return b | 0x20 | (st.lastFailed ? 0x40 : 0);
        }
        st.encoding = false;
        // The 0x40 bit then stays in every later status until the next encode or McpClose clears
        // lastFailed.
        st.lastFailed = st.s.encodeFails;
        if (!st.lastFailed)
            st.tracks[1] = st.pendingTrack;
    }
    return b | (st.lastFailed ? 0x40 : 0);
}

const char* EntryName(int entry) {
    return entry == 0 ? "McpGet" : entry == 1 ? "McpSet" : "McpCall";
}

std::string Describe(int entry, const _MCPBUS& r) {
    return std::string(EntryName(entry)) + " app=" + std::to_string(r.DWAPPLICATIONID) +
           " cmd=" + std::to_string(r.DWCOMMANDID) + " prop=" + std::to_string(r.DWPROPERTYID) +
           " type=" + std::to_string(r.DWPROPERTYTYPE) + " in=" + std::to_string(r.DWINBUFFERLEN) +
           " out=" + std::to_string(r.DWOUTBUFFERSIZE);
}

// Fields that every request leaves at zero.
bool CleanRecord(const _MCPBUS& r) {
    return r.DWOPERATTRIBUTE == 0 && r.LPSZPROPERTYNAME == nullptr && r.DWTIMEOUT == 0 &&
           (r.DWINBUFFERLEN == 0 || r.LPINBUFFER != nullptr) &&
           (r.DWOUTBUFFERSIZE == 0 || r.LPOUTBUFFER != nullptr);
}

// One request on an open handle: entry 0 McpGet, 1 McpSet, 2 McpCall.
std::uint32_t Request(int entry, TMcpHandle handle, _MCPBUS* r) {
    // Checks run in a fixed order: scenario, record shape, handle, chosen status. A bad record is
    // reported before a bad handle, and a chosen status returns before the record or the reader is
    // touched, so a chosen encode status starts no encode.
    std::lock_guard<std::mutex> g(lock);
    if (!Refresh())
        return StBadScenario;
    if (!r)
        return StBadRequest;
    const std::uint32_t app = r->DWAPPLICATIONID, cmd = r->DWCOMMANDID, prop = r->DWPROPERTYID,
                        type = r->DWPROPERTYTYPE, inLen = r->DWINBUFFERLEN, outSize = r->DWOUTBUFFERSIZE;
    // The input is copied first: callers pass one buffer for input and reply.
    const auto* inp = static_cast<const std::uint8_t*>(r->LPINBUFFER);
    const std::vector<std::uint8_t> in(inp, inp ? inp + inLen : inp);
    auto* out = static_cast<std::uint8_t*>(r->LPOUTBUFFER);

    std::string req;
    // ok starts from CleanRecord and each branch ANDs its own checks onto it, so an in[] read runs
    // only after the pointer and length checks before it have passed.
    bool ok = CleanRecord(*r);
    // Each request is identified by its entry together with the application, command, property and
    // type ids; a record matching no branch is a bad request.
    if (entry == 1 && app == 129 && cmd == 1 && prop == 0 && type == 1) {
        req = "lamp";
        ok = ok && inLen == 4 && outSize == 0;
    } else if (entry == 1 && app == 130 && cmd == 1 && (prop == 5 || prop == 7) && type == 1) {
        req = prop == 5 ? "retries" : "timeout";
        ok = ok && inLen == 4;
    } else if (entry == 2 && app == 1 && cmd == 132 && prop == 0 && type == 0) {
        req = "track2";
        // Example: the input 02 00 followed by four track bytes, with inLen 6, stores those four
        // bytes as the pending track.
        ok = ok && inLen >= 2 && in[0] == 2 && in[1] == 0;
    } else if (entry == 2 && app == 130 && cmd == 131 && prop == 0 && type == 0) {
        req = "encode";
        ok = ok && inLen == 0;
    } else if (entry == 1 && app == 130 && cmd == 1 && prop == 4 && type == 1) {
        req = "enableread";
        ok = ok && inLen == 4 && in[0] == 1 && in[1] == 0 && in[2] == 0 && in[3] == 0 && outSize == 0 && !out;
    } else if (entry == 1 && app == 130 && cmd == 1 && prop == 3 && type == 3) {
        req = "autoconsume";
        ok = ok && inLen == 1 && in[0] == 1 && outSize == 0 && !out;
    } else if (entry == 0 && app == 130 && cmd == 0 && prop == 0 && type == 1) {
        req = "status";
        ok = ok && inLen == 0 && outSize >= 1;
    } else if (entry == 2 && app == 1 && cmd == 129 && prop == 0 && type == 0) {
        req = "fetch";
        ok = ok && inLen == 0 && outSize >= 300;
    } else if (entry == 2 && app == 130 && cmd == 129 && prop == 0 && type == 0) {
        req = "eject";
        ok = ok && inLen == 4 && in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 0 && outSize == 0 && !out;
    } else {
        ok = false;
    }
    if (!ok) {
        Log("bad request " + Describe(entry, *r));
        return StBadRequest;
    }
    if (!st.open.count(handle)) {
        Log(req + " invalid handle");
        return StInvalidHandle;
    }
    if (const std::uint32_t chosen = Chosen(st.s.status, req)) {
        Log(req + " status " + std::to_string(chosen));
        return chosen;
    }
    // Every request that gets this far has the chosen result code (0 by default) set and its
    // response length reset to 0.
    r->DWRESULTCODE = Chosen(st.s.result, req);
    r->DWRESPONSELEN = 0;

    if (req == "lamp") {
        Log("lamp " + std::to_string(in[0]) + " " + std::to_string(in[1]));
    } else if (req == "retries" || req == "timeout") {
        Log(req + " " + std::to_string(in[0]));
    } else if (req == "track2") {
        st.pendingTrack.assign(reinterpret_cast<const char*>(in.data()) + 2, inLen - 2);
        st.haveTrack = true;
        Log("track2 " + std::to_string(inLen) + " " + st.pendingTrack);
    } else if (req == "encode") {
        // Each encode consumes the track, so a second encode needs another track2 first.
        if (!st.haveTrack) {
            Log("encode without a track");
            return StBadRequest;
        }
        st.encoding = true;
        st.busyLeft = st.s.busy;
        st.lastFailed = false;
        st.haveTrack = false;
        Log("encode");
    } else if (req == "enableread") {
        // Read enabling belongs to the handle and lasts until that handle is closed; fetch gives
        // tracks only to handles that enabled it.
        st.readEnabled.insert(handle);
        Log("enableread");
    } else if (req == "autoconsume") {
        Log("autoconsume");
    } else if (req == "status") {
        out[0] = StatusByte();
        r->DWRESPONSELEN = 1;
        Log("status " + Hex(out[0]));
    } else if (req == "fetch") {
        // Byte 0 is 0x02 when no tracks are given. Otherwise bytes 2 to 4 hold the lengths of
        // tracks 1 to 3, and their data follows packed from byte 5, each track cut to 255 bytes
        // and to the room left. Example: tracks of 10, 20 and 0 bytes put track 1 at bytes 5 to 14
        // and track 2 at 15 to 34.
        std::uint8_t reply[300] = {};
        const bool give = st.s.tracksReady && st.card != Card::Absent && st.readEnabled.count(handle);
        if (!give) {
            reply[0] = 0x02;
        } else {
            std::size_t at = 5;
            for (int i = 0; i < 3; ++i) {
                const std::size_t n = std::min<std::size_t>({st.tracks[i].size(), 255, 300 - at});
                reply[2 + i] = static_cast<std::uint8_t>(n);
                std::memcpy(reply + at, st.tracks[i].data(), n);
                at += n;
            }
        }
        // Only fetchLength bytes, at most 300, are copied, and the caller's buffer was required to
        // hold 300.
        std::memcpy(out, reply, st.s.fetchLength);
        r->DWRESPONSELEN = static_cast<std::uint32_t>(st.s.fetchLength);
        Log(std::string("fetch ") + (give ? "tracks" : "none"));
    } else if (req == "eject") {
        // With no card, eject changes nothing and still succeeds.
        if (st.card != Card::Absent)
            st.card = st.s.ejectTaken ? Card::Absent : Card::Partial;
        Log("eject");
    }
    return StOk;
}

} // namespace

#pragma GCC visibility push(default)

extern "C" std::uint32_t McpEnum(_MCPBUS* r) {
    std::lock_guard<std::mutex> g(lock);
    if (!Refresh())
        return StBadScenario;
    if (!r || !CleanRecord(*r)) {
        Log("bad request McpEnum");
        return StBadRequest;
    }
    if (Chosen(st.s.status, "enum")) {
        Log("enum status " + std::to_string(Chosen(st.s.status, "enum")));
        return Chosen(st.s.status, "enum");
    }
    // DWCONTEXT is the enumeration cursor: each success returns the instance at that index and
    // advances the cursor by one, and past the end the call returns StNoMoreInstances.
    const std::uint32_t i = r->DWCONTEXT;
    if (i >= st.s.instances.size()) {
        Log("enum end");
        return StNoMoreInstances;
    }
    const std::string& name = st.s.instances[i];
    // The name goes out with its NUL, so IS380-1 needs a buffer of 8 bytes.
    if (!r->LPOUTBUFFER || r->DWOUTBUFFERSIZE < name.size() + 1) {
        Log("enum buffer too small");
        return StBufferTooSmall;
    }
    std::memcpy(r->LPOUTBUFFER, name.c_str(), name.size() + 1);
    r->DWRESPONSELEN = static_cast<std::uint32_t>(name.size() + 1);
    r->DWRESULTCODE = Chosen(st.s.result, "enum");
    r->DWCONTEXT = i + 1;
    Log("enum " + name);
    return StOk;
}

extern "C" std::uint32_t McpOpen(const char* name, TMcpHandle* handle) {
    std::lock_guard<std::mutex> g(lock);
    if (!Refresh())
        return StBadScenario;
    if (!name || !handle)
        return StBadRequest;
    const std::string n = name;
    // A chosen open status is returned before the name is even checked.
    if (const std::uint32_t chosen = Chosen(st.s.status, "open")) {
        Log("open " + n + " status " + std::to_string(chosen));
        return chosen;
    }
    bool known = false;
    for (const auto& i : st.s.instances)
        known = known || i == n;
    if (!known) {
        Log("open " + n + " no such instance");
        return StNoSuchInstance;
    }
    for (const auto& [h, i] : st.open)
        if (i == n) {
            Log("open " + n + " busy");
            return StBusy;
        }
    const TMcpHandle h = st.nextHandle++;
    if (st.nextHandle == 0)
        st.nextHandle = 1;
    st.open[h] = n;
    *handle = h;
    Log("open " + n);
    return StOk;
}

extern "C" std::uint32_t McpClose(TMcpHandle handle) {
    std::lock_guard<std::mutex> g(lock);
    if (!Refresh())
        return StBadScenario;
    auto it = st.open.find(handle);
    if (it == st.open.end()) {
        Log("close invalid handle");
        return StInvalidHandle;
    }
    Log("close " + it->second);
    // Closing also drops the handle's read enabling, so a new session must enable reading again
    // before fetch gives it tracks.
    st.open.erase(it);
    st.readEnabled.erase(handle);
    // An encode nobody asked about does not carry over into the next session.
    st.encoding = false;
    st.haveTrack = false;
    st.lastFailed = false;
    return StOk;
}

extern "C" std::uint32_t McpGet(TMcpHandle handle, _MCPBUS* r) {
    return Request(0, handle, r);
}
extern "C" std::uint32_t McpSet(TMcpHandle handle, _MCPBUS* r) {
    return Request(1, handle, r);
}
extern "C" std::uint32_t McpCall(TMcpHandle handle, _MCPBUS* r) {
    return Request(2, handle, r);
}

extern "C" std::uint32_t McpReset(TMcpHandle, _MCPBUS*) {
    // Reset and Wait skip Refresh and only log, so they return StOk even while the scenario is
    // bad.
    std::lock_guard<std::mutex> g(lock);
    Log("reset");
    return StOk;
}

#ifndef MCPAPI_SIM_WITHOUT_WAIT
extern "C" std::uint32_t McpWait(TMcpHandle, _MCPBUS*) {
    std::lock_guard<std::mutex> g(lock);
    Log("wait");
    return StOk;
}
#endif

#pragma GCC visibility pop
