// Relay mode: kiovasim is the device at the far end of a relay's line. Every line the engine passes
// on is copied to standard output and answered on the line with the prefix before it; lines of
// standard input are the device's own output, written to the line unasked.
#include "SimMode.h"

namespace {

class TRelayMode : public TSimMode {
public:
    bool Configure(const std::vector<std::string>& args, std::string& error) override {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--prefix" && i + 1 < args.size()) {
                if (!DecodeEscapes(args[++i], prefix)) {
                    error = "bad escape in --prefix";
                    return false;
                }
            } else if (a == "--eol" && i + 1 < args.size()) {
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
            } else {
                error = "unknown option " + a;
                return false;
            }
        }
        return true;
    }

    void OnLineData(TSimContext& ctx, const std::string& bytes) override {
        ctx.WriteOut(bytes);
        received += bytes;
        size_t nl;
        while ((nl = received.find('\n')) != std::string::npos) {
            ctx.WriteLine(prefix + received.substr(0, nl + 1));
            received.erase(0, nl + 1);
        }
        // A line that never ends must not grow without bound.
        if (received.size() > 65536) {
            ctx.WriteLine(prefix + received);
            received.clear();
        }
    }

    bool ReadsStdin() const override { return true; }

    void OnStdinData(TSimContext& ctx, const std::string& bytes) override {
        pending += bytes;
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            sendLine(ctx, pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }

    // The device goes on answering after its own output has ended; a signal ends it.
    void OnStdinEnd(TSimContext& ctx) override {
        if (!pending.empty())
            sendLine(ctx, pending);
        pending.clear();
    }

private:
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

    std::string prefix = "ECHO ";
    std::string eol = "\r\n";
    std::string received;
    std::string pending;
};

std::unique_ptr<TSimMode> make() {
    return std::make_unique<TRelayMode>();
}

TSimModeRegistration registration("relay", "the device behind a relay: echoes each line it gets, prefixed",
                                  make);

} // namespace
