// Sign mode: kiovasim is an LED message sign on the engine's line. It takes the sign's frames
// (SOH, type, address, STX, command, data, ETX, four hexadecimal checksum digits, EOT), checks them,
// and prints every text the sign shows on standard output, one line each. The sign never answers.
#include "SimMode.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// SOH and EOT delimit a frame in OnLineData, STX and ETX bound the command and data in
// handleFrame, and ESC follows the file label in a text.
constexpr char SOH = 0x01;
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char EOT = 0x04;
constexpr char ESC = 0x1B;
// No frame of this sign comes near this; past it the bytes cannot be a frame.
constexpr size_t MaxFrame = 64 * 1024;

// A text as one output line: control bytes and the backslash escaped.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Example: the bytes A, 0x01 and a backslash come out as A\x01\\, while bytes from 0x80 up
        // pass through unchanged.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps undelivered bytes and the memory configuration between calls: a special-function frame
// sets the file label and size, and later text frames are checked against them until another such
// frame replaces them.
class TSignMode : public TSimMode {
public:
    bool Configure(const std::vector<std::string>& args, std::string& error) override {
        for (const auto& a : args) {
            if (a == "--strict") {
                strict = true;
            } else {
                error = "unknown option " + a;
                return false;
            }
        }
        return true;
    }

    // Bytes may arrive in any pieces, so they collect in pending and each complete SOH to EOT run
    // is cut off and checked. Bytes before an SOH are reported and dropped, and with no SOH at all
    // the whole buffer is. A frame with no EOT yet waits for the next call, unless it has grown
    // past MaxFrame.
    void OnLineData(TSimContext& ctx, const std::string& bytes) override {
        pending += bytes;
        for (;;) {
            size_t soh = pending.find(SOH);
            if (soh == std::string::npos) {
                if (!pending.empty())
                    reject(ctx, std::to_string(pending.size()) + " bytes outside a frame");
                pending.clear();
                return;
            }
            if (soh > 0) {
                reject(ctx, std::to_string(soh) + " bytes before a frame");
                pending.erase(0, soh);
            }
            size_t eot = pending.find(EOT);
            if (eot == std::string::npos) {
                if (pending.size() > MaxFrame) {
                    reject(ctx, "no end of frame in " + std::to_string(pending.size()) + " bytes");
                    pending.clear();
                }
                return;
            }
            std::string frame = pending.substr(0, eot + 1);
            pending.erase(0, eot + 1);
            handleFrame(ctx, frame);
        }
    }

private:
    // In strict mode the first rejection asks the context to end with code 3, but the current call
    // still runs to its end, so later frames from the same read are still checked and logged.
    void reject(TSimContext& ctx, const std::string& why) {
        ctx.Log("rejected: " + why);
        if (strict)
            ctx.Exit(3);
    }

    // frame: SOH ... EOT.
    void handleFrame(TSimContext& ctx, const std::string& frame) {
        // SOH, type, two address characters, STX, command; ETX, four digits, EOT.
        if (frame.size() < 6 + 6)
            return reject(ctx, "frame of " + std::to_string(frame.size()) + " bytes is too short");
        if (frame[1] != 'Z')
            return reject(ctx, std::string("type code ") + printable(frame.substr(1, 1)) + ", not Z");
        if (frame.compare(2, 2, "00") != 0)
            return reject(ctx, "sign address " + printable(frame.substr(2, 2)) + ", not 00");
        if (frame[4] != STX)
            return reject(ctx, "no STX after the address");
        // Example: a 12-byte frame has ETX at index 6, the digits at 7 to 10 and EOT at 11, so its
        // data, from index 6 up to ETX, is empty.
        const size_t etx = frame.size() - 6;
        if (frame[etx] != ETX)
            return reject(ctx, "no ETX before the checksum");
        const char command = frame[5];
        const std::string data = frame.substr(6, etx - 6);
        if (data.find(SOH) != std::string::npos || data.find(STX) != std::string::npos ||
            data.find(ETX) != std::string::npos)
            return reject(ctx, "framing byte inside the data");

        // The checksum is the sum of the bytes from STX through ETX, kept to 16 bits and compared
        // as four uppercase hex digits; for STX, A, X, ETX it is 0x02+0x41+0x58+0x03 = 0x9E,
        // written 009E, and lowercase digits do not match.
        unsigned sum = 0;
        for (size_t i = 4; i <= etx; ++i)
            sum += static_cast<unsigned char>(frame[i]);
        char want[8];
        std::snprintf(want, sizeof want, "%04X", sum & 0xFFFFu);
        const std::string got = frame.substr(etx + 1, 4);
        if (got != want)
            return reject(ctx, "checksum " + printable(got) + ", expected " + want);

        if (command == 'E')
            return specialFunction(ctx, data);
        if (command == 'A')
            return writeText(ctx, data);
        reject(ctx, "command code " + printable(std::string(1, command)));
    }

    // "$" and one memory entry: label, type "A" (text), lock "U" or "L", four hex digits of size, and
    // the start and stop times.
    void specialFunction(TSimContext& ctx, const std::string& data) {
        // Example: $AAU0100 followed by four time bytes names file A, unlocked, of 0x0100 = 256
        // bytes; the time bytes are not checked.
        if (data.size() != 12 || data[0] != '$' || data[2] != 'A' || (data[3] != 'U' && data[3] != 'L'))
            return reject(ctx, "special function " + printable(data) + " is not one text file entry");
        unsigned long size = 0;
        try {
            size_t used = 0;
            size = std::stoul(data.substr(4, 4), &used, 16);
            // used must be 4, so 01G0, which parses as 1 with two characters used, is rejected.
            if (used != 4)
                throw std::invalid_argument("size");
        } catch (const std::exception&) {
            return reject(ctx, "file size " + printable(data.substr(4, 4)) + " is not hexadecimal");
        }
        // The fields change only after every check has passed, so a rejected entry leaves the
        // earlier configuration in force.
        fileLabel = data[1];
        fileSize = size;
        configured = true;
        ctx.Log("memory configured: text file " + std::string(1, fileLabel) + " of " + std::to_string(size) +
                " bytes");
    }

    // Label, ESC, display position, mode, then the text.
    void writeText(TSimContext& ctx, const std::string& data) {
        // Before any configuration, the label is not checked and no size limit applies.
        if (data.size() < 4 || data[1] != ESC)
            return reject(ctx, "text without its file label, ESC, position and mode");
        if (configured && data[0] != fileLabel)
            return reject(ctx, "text for file " + printable(data.substr(0, 1)) + ", which is not configured");
        if (data[2] != '0')
            return reject(ctx, "display position " + printable(data.substr(2, 1)));
        const std::string text = data.substr(4);
        // The limit counts every byte after the label, that is ESC, position, mode and text, so a
        // 256-byte file takes text of up to 253 bytes.
        if (configured && data.size() - 1 > fileSize)
            return reject(ctx, "text of " + std::to_string(data.size() - 1) + " bytes does not fit file " +
                                   std::string(1, fileLabel) + " (" + std::to_string(fileSize) + " bytes)");
        // Control bytes are refused here, so each text prints on a single line and printable only
        // has backslashes left to escape.
        for (char c : text) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F)
                return reject(ctx, "control byte in the text: " + printable(text));
        }
        ctx.WriteOut(printable(text) + "\n");
    }

    bool strict = false;
    std::string pending;
    bool configured = false;
    char fileLabel = 'A';
    unsigned long fileSize = 0;
};

std::unique_ptr<TSimMode> make() {
    return std::make_unique<TSignMode>();
}

// This static object adds the mode under the name sign before main runs, so main can find it by
// name.
TSimModeRegistration registration("sign", "an LED message sign: checks its frames, prints each text shown",
                                  make);

} // namespace
