// E-Seek mode: kiovasim is the E-Seek licence reader on the device's line. The reader speaks
// unasked: each read it makes (a swiped licence's magnetic tracks, or the text of a scanned PDF417
// barcode) is written to the line as it stands, in chunks when asked, and reported on standard
// output once it is all written. Lines of standard input are further reads.
#include "SimMode.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// A Texas licence swiped: tracks 1, 2 and 3, each with its sentinels.
const char* const SampleSwipe = "%TXAUSTIN^DOE$JOHN$Q^123 MAIN ST$APT 4^?"
                                ";63601512345678=250419800101?"
                                "%0 787011234  C               M510180BROBLU?";

class TEseekMode : public TSimMode {
public:
    bool Configure(const std::vector<std::string>& args, std::string& error) override {
        std::string first = SampleSwipe;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            const bool hasValue = i + 1 < args.size();
            if ((a == "--swipe" || a == "--barcode") && hasValue) {
                if (!DecodeEscapes(args[++i], first)) {
                    error = "bad escape in " + a;
                    return false;
                }
            } else if (a == "--barcode-file" && hasValue) {
                std::ifstream in(args[++i], std::ios::binary);
                if (!in) {
                    error = "cannot read " + args[i];
                    return false;
                }
                std::ostringstream ss;
                ss << in.rdbuf();
                first = ss.str();
            } else if (a == "--idle") {
                first.clear();
            } else if (a == "--delay" && hasValue) {
                if (!ParseNumber(args[++i], delayMs) || delayMs < 0) {
                    error = "--delay takes milliseconds";
                    return false;
                }
            } else if (a == "--chunk" && hasValue) {
                if (!ParseNumber(args[++i], chunk) || chunk < 0) {
                    error = "--chunk takes a number of bytes (0: all at once)";
                    return false;
                }
            } else if (a == "--gap" && hasValue) {
                if (!ParseNumber(args[++i], gapMs) || gapMs < 0) {
                    error = "--gap takes milliseconds";
                    return false;
                }
            } else {
                error = "unknown option " + a;
                return false;
            }
        }
        if (!first.empty())
            reads.push_back(first);
        return true;
    }

    void Start(TSimContext& ctx) override { due = Clock::now() + std::chrono::milliseconds(delayMs); }

    // The agent never writes to the reader; anything it does is noted.
    void OnLineData(TSimContext& ctx, const std::string& bytes) override {
        ctx.Log("the reader got " + std::to_string(bytes.size()) + " unexpected bytes");
    }

    bool ReadsStdin() const override { return true; }

    void OnStdinData(TSimContext& ctx, const std::string& bytes) override {
        pendingInput += bytes;
        size_t nl;
        while ((nl = pendingInput.find('\n')) != std::string::npos) {
            addRead(ctx, pendingInput.substr(0, nl));
            pendingInput.erase(0, nl + 1);
        }
    }

    // The reader stays on the line after its last read; a signal ends it.
    void OnStdinEnd(TSimContext& ctx) override {
        if (!pendingInput.empty())
            addRead(ctx, pendingInput);
        pendingInput.clear();
    }

    int TimerMs() const override {
        if (reads.empty())
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    void OnTimer(TSimContext& ctx) override {
        if (reads.empty() || Clock::now() < due)
            return;
        std::string& read = reads.front();
        const size_t n =
            chunk > 0 ? std::min(static_cast<size_t>(chunk), read.size() - sent) : read.size() - sent;
        ctx.WriteLine(read.substr(sent, n));
        sent += n;
        due = Clock::now() + std::chrono::milliseconds(gapMs);
        if (sent >= read.size()) {
            ctx.WriteOut("SENT " + std::to_string(read.size()) + " bytes\n");
            reads.pop_front();
            sent = 0;
        }
    }

private:
    void addRead(TSimContext& ctx, std::string text) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        std::string bytes;
        if (!DecodeEscapes(text, bytes)) {
            ctx.Log("bad escape in input line; not sent: " + text);
            return;
        }
        if (bytes.empty())
            return;
        if (reads.empty())
            due = Clock::now();
        reads.push_back(bytes);
    }

    std::deque<std::string> reads;
    size_t sent = 0;
    Clock::time_point due{};
    long long delayMs = 500;
    long long chunk = 0;
    long long gapMs = 20;
    std::string pendingInput;
};

std::unique_ptr<TSimMode> make() {
    return std::make_unique<TEseekMode>();
}

TSimModeRegistration registration("eseek", "the E-Seek licence reader: sends a swipe or a barcode scan",
                                  make);

} // namespace
