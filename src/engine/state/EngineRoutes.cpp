/*
 * Refusals of the fallback routes: each request that carries a host connection is answered FAILED,
 * naming the refused work. The starters return 0 because no worker thread ran.
 */
#include "engine/state/EngineRoutes.h"

#include "engine/host/HostReplies.h"
#include "support/TraceStuff.h"

void RefuseRequest(const THostConnectionPtr& Socket, const std::string& What) {
    // Example: What "Encoding" gives "Encoding is not available in this build; sending FAILED."
    SendReply(Socket, FailedReply(), What + " is not available in this build; sending FAILED.");
}

void TNoRoutes::KvEncode(TEncoder&, const std::string&, const THostConnectionPtr& Socket, TMoney,
                         const QDateTime&) {
    RefuseRequest(Socket, "Encoding");
}

void TNoRoutes::VoidTicket(TEncoder&, const std::string&, TMoney, const QDateTime&,
                           const THostConnectionPtr& Socket) {
    RefuseRequest(Socket, "Voiding");
}

std::uint64_t TNoRoutes::StartCardWriter(TEncoder&, const std::string&, const THostConnectionPtr& Socket,
                                         bool, const tTran*) {
    RefuseRequest(Socket, "Card writing");
    // A result of 0 tells the caller that no worker thread exists to follow.
    return 0;
}

std::uint64_t TNoRoutes::StartLicRead(TEncoder&, const THostConnectionPtr& Socket, int) {
    RefuseRequest(Socket, "Reading");
    return 0;
}

void TNoRoutes::StartLicScan(TEncoder&, const THostConnectionPtr& Socket) {
    RefuseRequest(Socket, "ID scanning");
}

void TNoRoutes::StartCrossmatch(TEncoder&, const THostConnectionPtr& Socket) {
    RefuseRequest(Socket, "Fingerprint capture");
}
