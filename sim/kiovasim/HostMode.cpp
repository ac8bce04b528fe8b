// Host mode: kiovasim acts as a site's host on a serial host line. Each line of standard input
// (its escapes decoded, the chosen line end added) is written to the line; whatever the engine
// sends back is copied to standard output as it arrives.
#include "SimMode.h"

#include <chrono>

namespace {

// Holds stdin bytes in pending until a newline arrives, then sends each line to the line with the
// chosen end. After stdin ends, it waits until the line has been quiet for linger milliseconds and
// then exits.
class THostMode : public TSimMode {
public:
    bool Configure(const std::vector<std::string>& args, std::string& error) override {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // The eol field starts empty, so without --eol each line is written with no line end
            // at all.
            if (a == "--eol" && i + 1 < args.size()) {
                const std::string& v = args[++i];
                if (v == "none")
                    eol.clear();
                else if (v == "cr")
                    eol = "\r";
                else if (v == "lf")
                    eol = "\n";
                else if (v == "crlf")
                    eol = "\r\n";
                else {
                    error = "--eol takes none, cr, lf or crlf";
                    return false;
                }
            } else if (a == "--linger" && i + 1 < args.size()) {
                // The value is not range-checked. A negative linger makes TimerMs return -1, so
                // the mode never exits on its own.
                if (!ParseNumber(args[++i], linger)) {
                    error = "--linger takes milliseconds";
                    return false;
                }
            } else {
                error = "unknown option " + a;
                return false;
            }
        }
        return true;
    }

    bool ReadsStdin() const override { return true; }

    // A partial line stays in pending across calls until its newline arrives. Each complete line
    // is sent without its '\n'.
    void OnStdinData(TSimContext& ctx, const std::string& bytes) override {
        pending += bytes;
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            sendLine(ctx, pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }

    // Sends the last unterminated line. From then on the linger countdown starts at the end of
    // input.
    void OnStdinEnd(TSimContext& ctx) override {
        if (!pending.empty())
            sendLine(ctx, pending);
        pending.clear();
        inputEnded = true;
        quietSince = Clock::now();
    }

    // Each arrival restarts the quiet period, so the exit comes linger milliseconds after the
    // engine's last bytes, not after the end of input.
    void OnLineData(TSimContext& ctx, const std::string& bytes) override {
        ctx.WriteOut(bytes);
        quietSince = Clock::now();
    }

    // For example, with linger 2000 and 500 ms of quiet, this returns 1500. Once 2000 ms have
    // passed it returns 0.
    int TimerMs() const override {
        if (!inputEnded || linger < 0)
            return -1;
        auto passed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quietSince).count();
        return passed >= linger ? 0 : static_cast<int>(linger - passed);
    }

    // TimerMs is checked again here, and exit happens only on 0. If line data reset quietSince,
    // the mode keeps running.
    void OnTimer(TSimContext& ctx) override {
        if (TimerMs() == 0)
            ctx.Exit(0);
    }

private:
    using Clock = std::chrono::steady_clock;

    // Drops a trailing CR so that CRLF input does not send an extra byte. A line with a bad escape
    // is logged and nothing is written.
    void sendLine(TSimContext& ctx, std::string text) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        std::string bytes;
        if (!DecodeEscapes(text, bytes)) {
            ctx.Log("bad escape in input line; not sent: " + text);
            return;
        }
        ctx.WriteLine(bytes + eol);
    }

    std::string eol;
    long long linger = 2000;
    std::string pending;
    bool inputEnded = false;
    Clock::time_point quietSince;
};

std::unique_ptr<TSimMode> make() {
    return std::make_unique<THostMode>();
}

TSimModeRegistration registration("host", "a site's host: stdin lines go to the line, replies to stdout",
                                  make);

} // namespace
