#include "EngineRoutes.h"

#include "EngineState.h"
#include "TicketRoad.h"

#include <QProcess>
#include <QStringList>

namespace {

// A request that this build cannot carry out is answered as a failure, never left hanging.
void refuse(const THostConnectionPtr& Socket, const std::string& what) {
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

TEngineRoutes engineRoutes() {
    TEngineRoutes r;
    r.KvEncode = KvEncode;
    r.VoidTicket = VoidTicket;
    r.StartCardWriter = [](TEncoder&, const std::string&, const THostConnectionPtr& Socket, bool,
                           const tTran*) -> std::uint64_t {
        refuse(Socket, "Card writing");
        return 0;
    };
    r.ProcessWizardCommand = [](const std::string&, const THostConnectionPtr&) {};
    r.StartLicRead = [](TEncoder&, const THostConnectionPtr& Socket, int) -> std::uint64_t {
        refuse(Socket, "Card and ID reading");
        return 0;
    };
    r.StartLicScan = [](TEncoder&, const THostConnectionPtr& Socket) { refuse(Socket, "ID scanning"); };
    r.StartCrossmatch = [](TEncoder&, const THostConnectionPtr& Socket) { refuse(Socket, "Fingerprint capture"); };
    r.PayChange = [](tTran&) { TraceDev("Change cannot be paid by the coin dispenser in this build."); };
    r.PrintReceipt = [](const TReceiptValues&) { TraceDev("Receipt printing is not available in this build."); };
    r.StartProgram = startDetached;
    return r;
}

TEngineRoutes routes = engineRoutes();

}  // namespace

TEngineRoutes& Routes() { return routes; }
void RestoreEngineRoutes() { routes = engineRoutes(); }
