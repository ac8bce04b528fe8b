// Neuron mode: kiovasim is the serial card reader/encoder on the engine's line. The link is half
// duplex: the engine asks for the line with ENQ, sends a frame (STX, command, ETX, check byte) that
// the device acknowledges, and hands the line over with EOT; the device then answers the same way
// (ENQ, the engine's ACK, its reply frame). Each card written, refused or read is reported on
// standard output, one line each.
#include "SimMode.h"

#include <chrono>
#include <string>

namespace {

// Control bytes of the half-duplex link.
constexpr char ENQ = 0x05;
constexpr char ACK = 0x06;
constexpr char EOT = 0x04;
constexpr char CAN = 0x18;
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char NAK = 0x15;
constexpr char US = 0x1F;
// Upper bound on a received command body. A longer frame is dropped instead of growing body.
constexpr size_t MaxCommand = 4096;

// XOR of every byte. For example, "A" followed by ETX gives 0x41 ^ 0x03 = 0x42.
char lrc(const std::string& s) {
    char x = 0;
    for (char c : s)
        x = static_cast<char>(x ^ c);
    return x;
}

// The check byte covers the body and ETX but not STX, matching what onByte verifies on commands it
// receives.
std::string frameOf(const std::string& body) {
    std::string withEnd = body + ETX;
    return STX + withEnd + lrc(withEnd);
}

// Silent means the device reports the outcome on standard output but sends the engine nothing.
enum class TOutcome { Ok, Fail, Cancel, Silent };

// Reads pass allowFail false, so "fail" is rejected for --read and only accepted for --write.
bool parseOutcome(const std::string& text, bool allowFail, TOutcome& out) {
    if (text == "ok")
        out = TOutcome::Ok;
    else if (text == "fail" && allowFail)
        out = TOutcome::Fail;
    else if (text == "cancel")
        out = TOutcome::Cancel;
    else if (text == "silent")
        out = TOutcome::Silent;
    else
        return false;
    return true;
}

// The rx state parses the engine's frames and tx tracks the device's own reply exchange. Once the
// engine sends EOT, the acknowledged command moves to command, and the due timer then drives
// answer and sendReply.
class TNeuronMode : public TSimMode {
public:
    bool Configure(const std::vector<std::string>& args, std::string& error) override {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            const bool hasValue = i + 1 < args.size();
            if (a == "--track1" && hasValue) {
                tracks[0] = args[++i];
            } else if (a == "--track2" && hasValue) {
                tracks[1] = args[++i];
            } else if (a == "--track3" && hasValue) {
                tracks[2] = args[++i];
            } else if (a == "--write" && hasValue) {
                if (!parseOutcome(args[++i], true, writeOutcome)) {
                    error = "--write takes ok, fail, cancel or silent";
                    return false;
                }
            } else if (a == "--read" && hasValue) {
                if (!parseOutcome(args[++i], false, readOutcome)) {
                    error = "--read takes ok, cancel or silent";
                    return false;
                }
            } else if (a == "--delay" && hasValue) {
                if (!ParseNumber(args[++i], delayMs) || delayMs < 0) {
                    error = "--delay takes milliseconds";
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
        for (char b : bytes)
            onByte(ctx, b);
    }

    // Returns -1 while no command is being worked on. Otherwise it returns the milliseconds until
    // due, or 0 when due is already past.
    int TimerMs() const override {
        if (!working)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    void OnTimer(TSimContext& ctx) override {
        if (working && Clock::now() >= due)
            answer(ctx);
    }

private:
    using Clock = std::chrono::steady_clock;
    // InFrame collects body bytes until ETX. WantCheck takes the very next byte as the check byte.
    enum class TRx { Idle, InFrame, WantCheck };
    enum class TTx { None, SentEnq, SentFrame };

    // Frame states are handled before the switch, so control bytes inside a frame become body data
    // rather than link signals.
    void onByte(TSimContext& ctx, char b) {
        if (rx == TRx::InFrame) {
            if (b == ETX) {
                rx = TRx::WantCheck;
            } else if (body.size() < MaxCommand) {
                body += b;
            } else {
                // After the drop, the rest of that frame reaches the switch below and is mostly
                // logged as unexpected bytes.
                ctx.Log("command longer than " + std::to_string(MaxCommand) + " bytes; dropped");
                rx = TRx::Idle;
            }
            return;
        }
        if (rx == TRx::WantCheck) {
            rx = TRx::Idle;
            // On a mismatch, NAK is sent and pending keeps whatever command it held before.
            if (b != lrc(body + ETX)) {
                ctx.Log("bad check byte on a command; answered NAK");
                ctx.WriteLine(std::string(1, NAK));
                return;
            }
            ctx.WriteLine(std::string(1, ACK));
            // The command is not acted on until EOT. A second acknowledged command before then
            // replaces this one.
            pending = body;
            return;
        }
        switch (b) {
        case STX:
            body.clear();
            rx = TRx::InFrame;
            break;
        case ENQ:
            // The engine takes the line (also in place of acknowledging a reply of ours).
            tx = TTx::None;
            ctx.WriteLine(std::string(1, ACK));
            break;
        case EOT:
            // EOT is ignored while a command is being worked on. Set-up commands are answered at
            // once; others wait delayMs.
            if (!pending.empty() && !working) {
                command = pending;
                pending.clear();
                working = true;
                due = Clock::now() + std::chrono::milliseconds(isSetup(command) ? 0 : delayMs);
            }
            break;
        case ACK:
            // An ACK to our ENQ lets the reply frame go out. An ACK to the frame ends the
            // exchange.
            if (tx == TTx::SentEnq) {
                sendReply(ctx);
            } else if (tx == TTx::SentFrame) {
                tx = TTx::None;
            }
            break;
        default:
            ctx.Log("unexpected byte 0x" + hex(b));
            break;
        }
    }

    static std::string hex(char b) {
        static const char digits[] = "0123456789ABCDEF";
        unsigned char u = static_cast<unsigned char>(b);
        // High nibble then low, so 0x1F gives "1F".
        return std::string{digits[u >> 4], digits[u & 15]};
    }

    static bool isSetup(const std::string& c) { return c == "CHMF" || c == "CIS000"; }

    // The command's work is done: ask for the line, or stay silent.
    void answer(TSimContext& ctx) {
        working = false;
        // Commands that are neither writes nor reads always get the Ok outcome.
        const TOutcome outcome = isWrite() ? writeOutcome : isRead() ? readOutcome : TOutcome::Ok;
        if (isWrite() && outcome != TOutcome::Ok)
            ctx.WriteOut(std::string(outcome == TOutcome::Fail     ? "WRITE FAILED "
                                     : outcome == TOutcome::Cancel ? "WRITE CANCELLED "
                                                                   : "WRITE UNANSWERED ") +
                         writtenTrack() + "\n");
        if (isRead() && outcome != TOutcome::Ok)
            ctx.WriteOut(std::string(outcome == TOutcome::Cancel ? "READ CANCELLED " : "READ UNANSWERED ") +
                         command + "\n");
        // A silent outcome is reported but no ENQ is sent, so the engine never hears back for this
        // command.
        if (outcome == TOutcome::Silent)
            return;
        // Remembered so that, once the engine ACKs our ENQ, sendReply sends CAN in place of a
        // frame.
        replyCancel = outcome == TOutcome::Cancel;
        ctx.WriteLine(std::string(1, ENQ));
        tx = TTx::SentEnq;
    }

    bool isWrite() const { return command.rfind("CWC", 0) == 0; }
    // Requires exactly "CRG" plus three flag characters, since sendReply reads positions 3 to 5.
    bool isRead() const { return command.rfind("CRG", 0) == 0 && command.size() == 6; }

    // "CWC" US track US.
    std::string writtenTrack() const {
        // Strips at most one US separator from each end of what follows "CWC".
        std::string t = command.substr(3);
        if (!t.empty() && t.front() == US)
            t.erase(0, 1);
        if (!t.empty() && t.back() == US)
            t.pop_back();
        return t;
    }

    void sendReply(TSimContext& ctx) {
        if (replyCancel) {
            ctx.WriteLine(std::string(1, CAN));
            tx = TTx::None;
            return;
        }
        std::string reply;
        if (isWrite()) {
            const bool ok = writeOutcome == TOutcome::Ok;
            // A fail outcome still gets a frame, with "N" in place of "O".
            reply = "CWC" + std::string(1, US) + (ok ? "O" : "N");
            if (ok)
                ctx.WriteOut("WRITTEN " + writtenTrack() + "\n");
        } else if (isRead()) {
            // One field per track: "O" and the data, "E" for a track the card lacks, "N" when the
            // command did not ask for it.
            reply = "CRG";
            // For example, command "CRG010" with the default tracks gives "CRG", "N", US,
            // "O6011000990139424=25121010000", US, "N".
            for (int t = 0; t < 3; ++t) {
                if (t > 0)
                    reply += US;
                if (command[3 + t] != '1')
                    reply += "N";
                else if (tracks[t].empty())
                    reply += "E";
                else
                    reply += "O" + tracks[t];
            }
            ctx.WriteOut("READ " + command + "\n");
        } else if (isSetup(command)) {
            // For example, "CHMF" is answered with "CHM", US, "O".
            reply = command.substr(0, 3) + US + "O";
            ctx.Log("set-up " + command);
        } else {
            reply = command.substr(0, 3) + US + "N";
            // Only the first 16 characters are logged, so a long unknown command stays short in
            // the log.
            ctx.Log("unknown command " + command.substr(0, 16));
        }
        ctx.WriteLine(frameOf(reply));
        // Stays SentFrame until the engine's ACK, or an ENQ taking the line, clears it.
        tx = TTx::SentFrame;
    }

    // Only track 2 has data by default. An empty track that is asked for answers "E".
    std::string tracks[3] = {"", "6011000990139424=25121010000", ""};
    TOutcome writeOutcome = TOutcome::Ok;
    TOutcome readOutcome = TOutcome::Ok;
    long long delayMs = 200;

    TRx rx = TRx::Idle;
    TTx tx = TTx::None;
    std::string body;    // the command being received
    std::string pending; // acknowledged, waiting for the engine's EOT
    std::string command; // being worked on or answered
    bool working = false;
    bool replyCancel = false;
    Clock::time_point due;
};

std::unique_ptr<TSimMode> make() {
    return std::make_unique<TNeuronMode>();
}

TSimModeRegistration registration("neuron",
                                  "the serial card reader/encoder: answers its framed commands, writes and "
                                  "reads cards",
                                  make);

} // namespace
