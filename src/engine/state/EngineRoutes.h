#pragma once
// The work that the command processor and the ticket road hand on to other parts of the engine. The
// programs hand the engine's own routes in at start (engine/OwnRoutes.h); tests hand in their own.
#include "engine/host/HostCommand.h"
#include "engine/receipts/Receipt.h"
#include "support/HostConnection.h"
#include "support/Money.h"

#include <QDateTime>
#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class TEncoder;
class tTran;

// How long the request workers wait. The defaults are the engine's; tests shorten them.
struct TLicWaits {
    std::chrono::milliseconds Card{25000};            // card removal, read completion, card fed in
    std::chrono::milliseconds ScanText{45000};        // ID-scanner agent's text file (READ)
    std::chrono::milliseconds ScanProcess{30000};     // ID-scanner agent's process (GET)
    std::chrono::milliseconds EseekProcess{45000};    // E-Seek agent's process (READ)
    std::chrono::milliseconds FingerprintFile{30000}; // fingerprint agent's result file (GET)
    std::chrono::milliseconds AgentStartPause{1000};  // before the first look for an agent's process
};

// The pause after each failed database open at start-up.
constexpr std::chrono::milliseconds DatabaseOpenPause{10000};

class TEngineRoutes {
public:
    virtual ~TEngineRoutes() = default;

    // Encode and void one ticket; each answers the host itself.
    virtual void KvEncode(TEncoder& Encoder, const std::string& Ticket, const THostConnectionPtr& Socket,
                          TMoney Amount, const QDateTime& Date) = 0;
    virtual void VoidTicket(TEncoder& Encoder, const std::string& Ticket, TMoney Amount,
                            const QDateTime& Date, const THostConnectionPtr& Socket) = 0;

    // Starts the card-writing worker: it writes Track2 onto a card, answers the host and, with a
    // transaction record, stores the new card and pays its change. T may be null. The result is the
    // worker's thread id, 0 when none was started.
    virtual std::uint64_t StartCardWriter(TEncoder& Encoder, const std::string& Track2,
                                          const THostConnectionPtr& Socket, bool DupFlag, const tTran* T) = 0;

    // Hands a coin dispenser command (a "!"-command holding a COMMAND pair) to the coin dispenser.
    virtual void ProcessWizardCommand(const THostCommand& Command, const THostConnectionPtr& Socket) = 0;

    // Request workers that answer the host themselves: ID or licence read, scanner image, fingerprint.
    // StartLicRead gives the worker's thread id, 0 when none was started.
    virtual std::uint64_t StartLicRead(TEncoder& Encoder, const THostConnectionPtr& Socket,
                                       int EncoderIndex) = 0;
    virtual void StartLicScan(TEncoder& Scanner, const THostConnectionPtr& Socket) = 0;
    virtual void StartCrossmatch(TEncoder& Scanner, const THostConnectionPtr& Socket) = 0;

    // Pays the change of a ticket through the coin dispenser; the amount paid is left in T.
    virtual void PayChange(tTran& T) = 0;
    // Prints a payment receipt on the device's printer.
    virtual void PrintReceipt(const TReceiptValues& Values) = 0;

    // Starts a program by full path with an argument list (the camera viewer, the signature agent).
    // False when it could not be started.
    virtual bool StartProgram(const std::string& Program, const std::vector<std::string>& Args) = 0;
    // Starts an agent program the same way; its process id, 0 when it could not be started.
    virtual qint64 StartAgent(const std::string& Program, const std::vector<std::string>& Args) = 0;

    // The waits of the request workers started from now on, and the pause after each failed
    // database open at start-up.
    virtual TLicWaits LicWaits() { return {}; }
    virtual std::chrono::milliseconds OpenPause() { return DatabaseOpenPause; }
};

// The routes of an engine that was handed none: every request is refused (a host is answered FAILED),
// nothing is started, printed or paid.
class TNoRoutes : public TEngineRoutes {
public:
    void KvEncode(TEncoder&, const std::string&, const THostConnectionPtr& Socket, TMoney,
                  const QDateTime&) override;
    void VoidTicket(TEncoder&, const std::string&, TMoney, const QDateTime&,
                    const THostConnectionPtr& Socket) override;
    std::uint64_t StartCardWriter(TEncoder&, const std::string&, const THostConnectionPtr& Socket, bool,
                                  const tTran*) override;
    void ProcessWizardCommand(const THostCommand&, const THostConnectionPtr&) override {}
    std::uint64_t StartLicRead(TEncoder&, const THostConnectionPtr& Socket, int) override;
    void StartLicScan(TEncoder&, const THostConnectionPtr& Socket) override;
    void StartCrossmatch(TEncoder&, const THostConnectionPtr& Socket) override;
    void PayChange(tTran&) override {}
    void PrintReceipt(const TReceiptValues&) override {}
    bool StartProgram(const std::string&, const std::vector<std::string>&) override { return false; }
    qint64 StartAgent(const std::string&, const std::vector<std::string>&) override { return 0; }
};

// Traces that `what` cannot be carried out and answers the host FAILED.
void RefuseRequest(const THostConnectionPtr& Socket, const std::string& What);
