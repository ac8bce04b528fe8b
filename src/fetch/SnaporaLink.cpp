/*
 * Checks the target address, port and camera name, then checks each value placed in a message,
 * builds the request text and hands it to TSlaveSender. A message with a refused value is traced
 * and not sent. The helpers above it derive the receipt number and the amount text that callers
 * put into capture messages.
 */
#include "fetch/SnaporaLink.h"

#include "support/SlaveSender.h"
#include "support/TovyText.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

namespace {

// Camera names go between "<" and ">" of a tagged request: nothing that could end or open a value
// or the request.
bool SafeName(const std::string& s) {
    // An empty name passes here; the callers' ConfigComplete check rejects it first.
    return s.find_first_of("<>{}!") == std::string::npos;
}

bool ConfigComplete(const std::string& Addr, int Port, const std::string& CamName) {
    return !Addr.empty() && Port > 0 && !CamName.empty();
}

// The values are not traced: a receipt taken from a rejected track is track data.
bool ValuesAccepted(const std::string& CamName, const std::string& Receipt) {
    if (!SafeName(CamName)) {
        TraceWrite("No Snapora capture: camera name refused.");
        return false;
    }
    if (!AllDigits(Receipt)) {
        TraceWrite("No Snapora capture: receipt number refused.");
        return false;
    }
    return true;
}

} // namespace

std::string SnaporaReceiptFromTrack(const std::string& ValueCode) {
    // A leading ';' sentinel moves the start from index 6 to index 7. When the code ends before
    // that index the result is "", and a code that ends early gives fewer than 6 characters.
    std::size_t from = (!ValueCode.empty() && ValueCode[0] == ';') ? 7 : 6;
    return from < ValueCode.size() ? ValueCode.substr(from, 6) : std::string();
}

std::string SnaporaSecureReceipt(const std::string& Ticket) {
    // The six zeros ensure at least six characters: Ticket "42" gives "00000042", its last six
    // "000042", then "0000420000".
    std::string padded = "000000" + Ticket;
    return padded.substr(padded.size() - 6) + "0000";
}

std::string FormatSnaporaAmount(TMoney Amount) {
    // Unsigned, so that the most negative amount has a magnitude too.
    unsigned long long mag =
        Amount < 0 ? 0ULL - static_cast<unsigned long long>(Amount) : static_cast<unsigned long long>(Amount);
    const unsigned long long scale = static_cast<unsigned long long>(MoneyScale);
    std::string text = (Amount < 0 ? "-" : "") + std::to_string(mag / scale);
    std::string frac = std::to_string(mag % scale);
    // The remainder is padded to four digits and then stripped of trailing zeros: a remainder of
    // 500 becomes "0500", then "05", so ".05" is appended; a remainder of 0 appends nothing.
    frac.insert(0, 4 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0')
        frac.pop_back();
    if (!frac.empty())
        text += "." + frac;
    return text;
}

bool SendSnaporaCapture(const std::string& Addr, int Port, const std::string& CamName,
                        const std::string& Receipt, TMoney Amount) {
    if (!ConfigComplete(Addr, Port, CamName)) {
        TraceWrite("No Snapora capture due to missing config params.");
        return false;
    }
    if (!ValuesAccepted(CamName, Receipt))
        return false;
    TraceWrite("Sending capture message to Snapora.");
    // Each value ends at its ">", so SafeName keeps a camera name from closing its field early;
    // "!" ends the whole request.
    TSlaveSender::Create("capture camera_name=<" + CamName + ">receipt_nbr=<" + Receipt + ">amount=<" +
                             FormatSnaporaAmount(Amount) + ">!",
                         Addr, Port);
    // True only means the message was handed over; no reply or delivery result is read.
    return true;
}

bool SendSnaporaTrackCapture(const std::string& Addr, int Port, const std::string& CamName,
                             const std::string& TrackData) {
    if (!ConfigComplete(Addr, Port, CamName))
        return false;
    // Unlike SnaporaReceiptFromTrack, this takes no sentinel into account and always starts at
    // index 6.
    std::string receipt = TrackData.size() > 6 ? TrackData.substr(6, 6) : std::string();
    if (!ValuesAccepted(CamName, receipt))
        return false;
    TSlaveSender::Create("capture camera_name=<" + CamName + ">receipt_nbr=<" + receipt + ">!", Addr, Port);
    return true;
}

bool ForwardSnaporaMap(const std::string& Addr, int Port, const std::string& Command) {
    std::string text = Trim(Command);
    if (text.find('!') != std::string::npos) {
        TraceWrite("MAP command not forwarded: it holds \"!\".");
        return false;
    }
    text += "!";
    TraceWrite("Calling snapora with " + TraceExcerpt(text));
    TSlaveSender::Create(text, Addr, Port);
    return true;
}
