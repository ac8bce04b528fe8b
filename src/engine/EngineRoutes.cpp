/*
 * Builds the table of routes through which engine requests reach the ticket, thread, coin, receipt
 * and process-start functions, and keeps one table for the whole program. Routes() hands out a
 * reference that callers may reassign entry by entry, and RestoreEngineRoutes rebuilds every entry
 * from engineRoutes(), undoing any such change.
 */
#include "engine/state/EngineRoutes.h"

#include "engine/tickets/CoinRun.h"
#include "engine/state/EngineState.h"
#include "engine/receipts/Receipt.h"
#include "engine/tickets/TicketRoad.h"
#include "engine/agentwork/LicThreads.h"
#include "engine/tickets/kiovathread.h"

#include <QProcess>
#include <QStringList>

namespace {

// A request that this build cannot carry out is answered as a failure, never left hanging.
void refuse(const THostConnectionPtr& Socket, const std::string& what) {
    // With a null socket the refusal is only traced, and no reply goes out.
    TraceDev(what + " is not available in this build; sending FAILED.");
    if (Socket)
        Socket->Send("FAILED\r\n");
}

bool startDetached(const std::string& Program, const std::vector<std::string>& Args) {
    QStringList args;
    for (const auto& a : Args)
        args << QString::fromStdString(a);
    return QProcess::startDetached(QString::fromStdString(Program), args);
}

qint64 startAgent(const std::string& Program, const std::vector<std::string>& Args) {
    QStringList args;
    for (const auto& a : Args)
        args << QString::fromStdString(a);
    qint64 pid = 0;
    // pid is filled only when the start succeeds, so 0 is the failure value that callers of
    // StartAgent must test for.
    if (!QProcess::startDetached(QString::fromStdString(Program), args, QString(), &pid))
        return 0;
    return pid;
}

TEngineRoutes engineRoutes() {
    TEngineRoutes r;
    r.KvEncode = KvEncode;
    r.VoidTicket = VoidTicket;
    r.StartCardWriter = [](TEncoder& Encoder, const std::string& Track2, const THostConnectionPtr& Socket,
                           bool DupFlag, const tTran* T) -> std::uint64_t {
        return TKiovaThread::Create(Encoder, Track2, Socket, DupFlag, T);
    };
    r.ProcessWizardCommand = ProcessWizardCommand;
    r.StartLicRead = [](TEncoder& Encoder, const THostConnectionPtr& Socket, int EncoderIndex) -> std::uint64_t {
        return TLicReadThread::Create(Encoder, Socket, EncoderIndex);
    };
    r.StartLicScan = [](TEncoder& Scanner, const THostConnectionPtr& Socket) {
        // A false from CreateOn means no thread was made for this scanner; the host then gets
        // FAILED instead of waiting for a reply that never comes.
        if (!TLicScanThread::CreateOn(Scanner, Socket))
            refuse(Socket, "ID scanning on this device");
    };
    r.StartCrossmatch = [](TEncoder& Scanner, const THostConnectionPtr& Socket) {
        if (!TCrossmatchThread::CreateOn(Scanner, Socket))
            refuse(Socket, "Fingerprint capture on this device");
    };
    r.PayChange = PayChange;
    r.PrintReceipt = QueueReceipt;
    r.StartProgram = startDetached;
    r.StartAgent = startAgent;
    return r;
}

// This is a namespace-scope object filled during static initialisation. Its entries point at free
// functions and capture no engine state.
TEngineRoutes routes = engineRoutes();

}  // namespace

TEngineRoutes& Routes() { return routes; }
void RestoreEngineRoutes() { routes = engineRoutes(); }
