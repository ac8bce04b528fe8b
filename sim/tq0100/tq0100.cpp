// Simulated coin-hopper control. Each control reads its scenario when it is created (see README.md),
// so every control starts from the file's stock; nothing is written back to the file.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "imports/TQ0100.h"

// Simulates a coin-hopper control behind the ITQ0100 interface. tq0100_create reads a key=value
// scenario into a Scenario and moves it into a SimControl, which owns that state until
// tq0100_destroy deletes it. Each method writes one line to the scenario's optional log file and
// answers from the stock, hopper history and configuration text held in that state. Dispensing
// takes coins from the per-hopper counts and adds them to the history, which GetBinHistory reads
// and ClearColumnHistory zeroes. TQ_EXPORT gives the two entry points unmangled C names with
// default visibility.
#define TQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Holds the values from the scenario file, with defaults for any key the file leaves out; denoms,
// counts and history are indexed by hopper number.
struct Scenario {
    bool createFails = false;
    std::string createError = "simulated control creation failure";
    bool dispenseFails = false;
    std::string model = "TQ0100";
    bool configGiven = false;
    std::string config; // raw configuration text; built from model and hoppers unless given
    std::vector<std::int32_t> denoms{5, 10, 25, 100};
    std::vector<std::int32_t> counts{100, 100, 100, 100};
    std::vector<std::int32_t> history;
    std::string log;
};

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line endings parse
// the same; an all-blank string becomes empty.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Parses a comma-separated list of non-negative integers, e.g. " 5, 10 ,25" gives {5,10,25}; a
// blank value gives an empty list, while an empty item ("5,,10" or a trailing comma), a
// non-number, a value out of int32 range or a negative number makes it fail.
bool ParseList(const std::string& v, std::vector<std::int32_t>& out) {
    out.clear();
    if (Trim(v).empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = v.find(',', start);
        const std::string item = Trim(v.substr(start, p == std::string::npos ? p : p - start));
        std::int32_t n = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() || n < 0)
            return false;
        out.push_back(n);
        if (p == std::string::npos)
            return true;
        start = p + 1;
    }
}

// Accepts only "ok" or failWord exactly and sets fails to match; any other word leaves fails
// unchanged and returns false.
bool ParseFlag(const std::string& v, const char* failWord, bool& fails) {
    if (v == "ok") {
        fails = false;
        return true;
    }
    if (v == failWord) {
        fails = true;
        return true;
    }
    return false;
}

// Reads the scenario named by KIOVAHUB_TQ0100_SCENARIO (defaults when unset). False with a reason.
bool LoadScenario(Scenario& s, std::string& why) {
    const char* name = std::getenv("KIOVAHUB_TQ0100_SCENARIO");
    if (!name || !*name)
        return true;
    // A variable that is set but names an unreadable file is an error, unlike an unset or empty
    // variable, which keeps every default.
    std::ifstream in(name);
    if (!in) {
        why = std::string("cannot read scenario ") + name + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int lineNo = 0;
    bool countsGiven = false;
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
            if (key == "create")
                ok = ParseFlag(value, "fail", s.createFails);
            else if (key == "create_error")
                s.createError = value;
            else if (key == "dispense")
                ok = ParseFlag(value, "fail", s.dispenseFails);
            else if (key == "model")
                s.model = value;
            else if (key == "config") {
                // Takes the raw text after '=' without trimming its front, so leading spaces in
                // the configuration are kept; trailing ones were already cut when the whole line
                // was trimmed.
                s.config = t.substr(eq + 1);
                s.configGiven = true;
            } else if (key == "hoppers")
                ok = ParseList(value, s.denoms);
            else if (key == "counts") {
                ok = ParseList(value, s.counts);
                countsGiven = true;
            } else if (key == "history")
                ok = ParseList(value, s.history);
            else if (key == "log")
                s.log = value;
            else
                ok = false;
        }
        // Stops at the first line that has no '=', has an unknown key or has a bad value, and
        // reports its number and trimmed text.
        if (!ok) {
            why = std::string("scenario ") + name + " line " + std::to_string(lineNo) + ": \"" + t + "\"";
            return false;
        }
    }
    // Without a counts line, each hopper starts with 100 coins, however many hoppers the hoppers
    // line gave.
    if (!countsGiven)
        s.counts.assign(s.denoms.size(), 100);
    return true;
}

// Owns its Scenario by value, so each control has its own stock and history.
class SimControl final : public ITQ0100 {
public:
    explicit SimControl(Scenario sc) : s(std::move(sc)) {
        const std::size_t n = s.denoms.size();
        // Pads counts and history with zeros or cuts them so that both have one entry per
        // denomination, which the hopper indexing below relies on.
        s.counts.resize(n, 0);
        s.history.resize(n, 0);
        if (!s.configGiven) {
            // E.g. model TQ0100 with denominations {5,10,25,100} gives "TQ0100=5-10-25-100"; no
            // hoppers gives "TQ0100=".
            s.config = s.model + "=";
            for (std::size_t i = 0; i < n; ++i)
                s.config += (i ? "-" : "") + std::to_string(s.denoms[i]);
        }
    }

    void SetCommunicationChannel(bool serial) override {
        Log(std::string("CommunicationChannel ") + (serial ? "1" : "0"));
    }
    std::int32_t SetProtocol(std::int16_t protocol) override {
        Log("SetProtocol " + std::to_string(protocol));
        // Only protocols 0 and 2 are accepted; the call is logged either way.
        return (protocol == 0 || protocol == 2) ? tqOK : tqBadArgument;
    }
    void SetCommBaud(std::int16_t code) override { Log("CommBaud " + std::to_string(code)); }
    std::int32_t ClearSensorStatus() override {
        Log("ClearSensorStatus");
        return tqOK;
    }
    std::int32_t ClearMachineStatus() override {
        Log("ClearMachineStatus");
        return tqOK;
    }

    std::int32_t GetBinConfiguration(std::string& config) override {
        Log("GetBinConfiguration");
        config = s.config;
        return tqOK;
    }

    std::int32_t GetBinHistory(std::int16_t hopper, std::int32_t& count) override {
        Log("GetBinHistory " + std::to_string(hopper));
        // Hopper numbers are 0-based; an out-of-range hopper also zeroes count.
        if (hopper < 0 || static_cast<std::size_t>(hopper) >= s.history.size()) {
            count = 0;
            return tqBadHopper;
        }
        count = s.history[static_cast<std::size_t>(hopper)];
        return tqOK;
    }

    // Greedy: largest coins first, each hopper as far as its stock goes.
    std::int32_t DispenseByAmount(std::int32_t cents) override {
        Log("DispenseByAmount " + std::to_string(cents));
        if (cents < 0)
            return tqBadArgument;
        if (s.dispenseFails)
            return tqHardwareFault;
        // Sorts hopper indices by denomination, largest first; the stable sort keeps equal
        // denominations in hopper order.
        std::vector<std::size_t> order(s.denoms.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return s.denoms[a] > s.denoms[b]; });
        std::int32_t left = cents;
        for (std::size_t h : order) {
            // Skips zero-value hoppers so that the division below never divides by zero.
            if (s.denoms[h] <= 0)
                continue;
            // Takes as many coins as fit in what is left, capped by stock. E.g. 140 cents with
            // stock {100,100,100,100} of {5,10,25,100} takes 100, 25, 10 and 5 and returns tqOK;
            // if the 100 hopper is empty, 5×25 leaves 15, then 10 and 5.
            const std::int32_t coins = std::min(left / s.denoms[h], s.counts[h]);
            s.counts[h] -= coins;
            s.history[h] += coins;
            left -= coins * s.denoms[h];
        }
        // Coins already taken stay taken when a remainder is left, so a short payment still lowers
        // the counts and raises the history.
        return left == 0 ? tqOK : tqShortPaid;
    }

    std::int32_t ClearColumnHistory() override {
        Log("ClearColumnHistory");
        std::fill(s.history.begin(), s.history.end(), 0);
        return tqOK;
    }

private:
    // Opens, appends and closes for each line, so lines from several controls collect in one file;
    // the 'e' mode flag sets close-on-exec. Any failure to open is ignored.
    void Log(const std::string& line) {
        if (s.log.empty())
            return;
        if (FILE* f = std::fopen(s.log.c_str(), "ae")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }

    Scenario s;
};

// snprintf cuts text to size-1 characters and always ends it with a NUL.
void SetError(char* error, std::size_t size, const std::string& text) {
    if (!error || size == 0)
        return;
    std::snprintf(error, size, "%s", text.c_str());
}

} // namespace

TQ_EXPORT ITQ0100* tq0100_create(char* error, std::size_t errorSize) {
    // Catches std::exception so that nothing thrown (such as std::bad_alloc) crosses the C
    // boundary; the reason goes into the caller's buffer instead.
    try {
        Scenario s;
        std::string why;
        if (!LoadScenario(s, why)) {
            SetError(error, errorSize, why);
            return nullptr;
        }
        // The scenario is read in full before the simulated failure is applied, so a malformed
        // file is reported ahead of create=fail.
        if (s.createFails) {
            SetError(error, errorSize, s.createError);
            return nullptr;
        }
        return new SimControl(std::move(s));
    } catch (const std::exception& e) {
        SetError(error, errorSize, e.what());
        return nullptr;
    }
}

// Expects only a pointer from tq0100_create; deleting a null pointer does nothing.
TQ_EXPORT void tq0100_destroy(ITQ0100* control) {
    delete static_cast<SimControl*>(control);
}
