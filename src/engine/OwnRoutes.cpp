#include "engine/OwnRoutes.h"

#include "engine/agentwork/LicThreads.h"
#include "engine/receipts/Receipt.h"
#include "engine/state/EngineState.h"
#include "engine/tickets/CoinRun.h"
#include "engine/tickets/TicketRoad.h"
#include "engine/tickets/kiovathread.h"

#include <QProcess>
#include <QStringList>

namespace {

QStringList argumentList(const std::vector<std::string>& Args) {
    QStringList args;
    for (const auto& a : Args)
        args << QString::fromStdString(a);
    return args;
}

} // namespace

// The routes bear the names of the engine's own functions they hand on to; "::" names those free
// functions (engine/tickets/TicketRoad.h, CoinRun.h), not the routes themselves.

void TOwnRoutes::KvEncode(TEncoder& Encoder, const std::string& Ticket, const THostConnectionPtr& Socket,
                          TMoney Amount, const QDateTime& Date) {
    ::KvEncode(engine, Encoder, Ticket, Socket, Amount, Date); // the ticket road's KvEncode
}

void TOwnRoutes::VoidTicket(TEncoder& Encoder, const std::string& Ticket, TMoney Amount,
                            const QDateTime& Date, const THostConnectionPtr& Socket) {
    ::VoidTicket(engine, Encoder, Ticket, Amount, Date, Socket); // the ticket road's VoidTicket
}

std::uint64_t TOwnRoutes::StartCardWriter(TEncoder& Encoder, const std::string& Track2,
                                          const THostConnectionPtr& Socket, bool DupFlag, const tTran* T) {
    return TKiovaThread::Create(engine, Encoder, Track2, Socket, DupFlag, T);
}

void TOwnRoutes::ProcessWizardCommand(const THostCommand& Command, const THostConnectionPtr& Socket) {
    ::ProcessWizardCommand(engine, Command, Socket); // the coin dispenser run's ProcessWizardCommand
}

std::uint64_t TOwnRoutes::StartLicRead(TEncoder& Encoder, const THostConnectionPtr& Socket,
                                       int EncoderIndex) {
    return TLicReadThread::Create(engine, Encoder, Socket, EncoderIndex);
}

// A request that this build cannot carry out is answered as a failure, never left hanging.
void TOwnRoutes::StartLicScan(TEncoder& Scanner, const THostConnectionPtr& Socket) {
    if (!TLicScanThread::CreateOn(engine, Scanner, Socket))
        RefuseRequest(Socket, "ID scanning on this device");
}

void TOwnRoutes::StartCrossmatch(TEncoder& Scanner, const THostConnectionPtr& Socket) {
    if (!TCrossmatchThread::CreateOn(engine, Scanner, Socket))
        RefuseRequest(Socket, "Fingerprint capture on this device");
}

void TOwnRoutes::PayChange(tTran& T) {
    ::PayChange(engine, T); // the coin dispenser run's PayChange
}

void TOwnRoutes::PrintReceipt(const TReceiptValues& Values) {
    QueueReceipt(Values, engine.ReceiptContext());
}

bool TOwnRoutes::StartProgram(const std::string& Program, const std::vector<std::string>& Args) {
    return QProcess::startDetached(QString::fromStdString(Program), argumentList(Args));
}

qint64 TOwnRoutes::StartAgent(const std::string& Program, const std::vector<std::string>& Args) {
    qint64 pid = 0;
    if (!QProcess::startDetached(QString::fromStdString(Program), argumentList(Args), QString(), &pid))
        return 0;
    return pid;
}
