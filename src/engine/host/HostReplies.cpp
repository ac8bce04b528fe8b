/*
 * Builds the exact bytes of each host reply from the HostReply words. It also sends a reply, with
 * or without its trace line, through a connection that may be absent.
 */
#include "engine/host/HostReplies.h"

#include "support/TovyText.h"
#include "support/TraceStuff.h"

namespace {
// CR LF is the line end that every reply except KeyUnreadReply and ImageEndReply carries.
const std::string LineEnd = "\r\n";
// How much of a barcode the trace of a barcode reply shows.
constexpr std::size_t BarcodeShown = 5;
} // namespace

std::string FailedReply() {
    return HostReply::Failed + LineEnd;
}

std::string FailedReply(const std::string& Reason) {
    return HostReply::Failed + (" " + Reason) + LineEnd;
}

std::string KeyUnreadReply() {
    return HostReply::Failed + std::string(" Could not read key from DB.");
}

std::string SuccessReply() {
    return HostReply::Success + LineEnd;
}

std::string SuccessReply(const std::string& Barcode) {
    return HostReply::Success + (" " + Barcode) + LineEnd;
}

std::string DuplicateReply(const std::string& Barcode) {
    return HostReply::Duplicate + (" " + Barcode) + LineEnd;
}

std::string RejectedReply() {
    return HostReply::Rejected + LineEnd;
}

std::string PartialPayReply(const std::string& Used, const std::string& Amount) {
    return HostReply::PartialPay + (" " + Used + " of " + Amount) + LineEnd;
}

std::string WordReply(const std::string& Word) {
    return Word + LineEnd;
}

std::string ReadEndReply() {
    return HostReply::Eof + LineEnd;
}

std::string ImageEndReply() {
    return HostReply::Eof + std::string("!");
}

std::string SendingLine(const std::string& Reply) {
    return "Sending " + Trim(Reply);
}

std::string SendingBarcodeLine(const std::string& Word, const std::string& Reply) {
    // Keeps the word, its space and the first BarcodeShown characters: for "SUCCESS" that is 13
    // characters, so "SUCCESS ABCDEFG\r\n" traces as "Sending SUCCESS ABCDE...", and a shorter
    // reply is kept whole.
    return "Sending " + Reply.substr(0, std::string(Word).size() + 1 + BarcodeShown) + "...";
}

void SendReply(const THostConnectionPtr& Connection, const std::string& Reply) {
    // With no connection the reply is dropped and nothing is traced.
    if (Connection)
        Connection->Send(Reply);
}

void SendReply(const THostConnectionPtr& Connection, const std::string& Reply, const std::string& TraceLine) {
    // With no connection the trace line is written at once; an empty one is skipped.
    if (Connection)
        Connection->Send(Reply, TraceLine);
    else if (!TraceLine.empty())
        TraceDev(TraceLine);
}
