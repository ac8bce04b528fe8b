#pragma once
// The replies a host gets from the engine: their words, the exact bytes of each kind, and the trace
// line that goes with a reply where it is always traced the same way.
#include "support/HostConnection.h"

#include <string>

namespace HostReply {
inline constexpr const char* Failed = "FAILED";
inline constexpr const char* Success = "SUCCESS";
inline constexpr const char* Duplicate = "DUPLICATE";
inline constexpr const char* Rejected = "REJECTED";
inline constexpr const char* PartialPay = "PARTIALPAY";
inline constexpr const char* Eof = "EOF";
} // namespace HostReply

// "FAILED" CR LF: nothing was written and nothing will be.
std::string FailedReply();
// "FAILED <Reason>" CR LF.
std::string FailedReply(const std::string& Reason);
// The key of the device could not be read: this one goes out without a line end.
std::string KeyUnreadReply();
// "SUCCESS" CR LF, and "SUCCESS <Barcode>" CR LF.
std::string SuccessReply();
std::string SuccessReply(const std::string& Barcode);
// "DUPLICATE <Barcode>" CR LF: the ticket had been encoded before.
std::string DuplicateReply(const std::string& Barcode);
// "REJECTED" CR LF.
std::string RejectedReply();
// "PARTIALPAY <Used> of <Amount>" CR LF, the amounts as already formatted.
std::string PartialPayReply(const std::string& Used, const std::string& Amount);
// The word of a card writer's answer, with CR LF.
std::string WordReply(const std::string& Word);
// "EOF" CR LF: the end (or failure) of a license read.
std::string ReadEndReply();
// "EOF!": the end (or failure) of an image request.
std::string ImageEndReply();

// "Sending " and the reply without its surrounding blanks and line end.
std::string SendingLine(const std::string& Reply);
// "Sending ", the reply's word with the first five characters of its barcode, and "...".
std::string SendingBarcodeLine(const std::string& Word, const std::string& Reply);

// Sends Reply on Connection, when there is one.
void SendReply(const THostConnectionPtr& Connection, const std::string& Reply);
// The same with the trace line that tells of it, written only when the reply goes out to the host
// (at once when there is no connection): a reply dropped with a closed connection is never told of.
void SendReply(const THostConnectionPtr& Connection, const std::string& Reply, const std::string& TraceLine);
