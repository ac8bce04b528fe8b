#pragma once
// The work that the command processor and the ticket road hand on to other parts of the engine. Each
// route starts out as the engine's own implementation; tests put doubles in its place.
#include "support/HostConnection.h"
#include "support/Money.h"

#include <QDateTime>
#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class TEncoder;
class tTran;

// Names and values handed to the receipt printer, in order.
using TReceiptValues = std::vector<std::pair<std::string, std::string>>;

struct TEngineRoutes {
    // Encode and void one ticket; each answers the host itself.
    std::function<void(TEncoder& Encoder, const std::string& Ticket, const THostConnectionPtr& Socket,
                       TMoney Amount, const QDateTime& Date)>
        KvEncode;
    std::function<void(TEncoder& Encoder, const std::string& Ticket, TMoney Amount, const QDateTime& Date,
                       const THostConnectionPtr& Socket)>
        VoidTicket;

    // Starts the card-writing worker: it writes Track2 onto a card, answers the host and, with a
    // transaction record, stores the new card and pays its change. T may be null. The result is the
    // worker's thread id, 0 when none was started.
    std::function<std::uint64_t(TEncoder& Encoder, const std::string& Track2, const THostConnectionPtr& Socket,
                       bool DupFlag, const tTran* T)>
        StartCardWriter;

    // Hands every "!"-command to the coin dispenser, which acts on its own commands only.
    std::function<void(const std::string& Command, const THostConnectionPtr& Socket)> ProcessWizardCommand;

    // Request workers that answer the host themselves: ID or licence read, scanner image, fingerprint.
    // StartLicRead gives the worker's thread id, 0 when none was started.
    std::function<std::uint64_t(TEncoder& Encoder, const THostConnectionPtr& Socket, int EncoderIndex)>
        StartLicRead;
    std::function<void(TEncoder& Scanner, const THostConnectionPtr& Socket)> StartLicScan;
    std::function<void(TEncoder& Scanner, const THostConnectionPtr& Socket)> StartCrossmatch;

    // Pays the change of a ticket through the coin dispenser; the amount paid is left in T.
    std::function<void(tTran& T)> PayChange;
    // Prints a payment receipt on the device's printer.
    std::function<void(const TReceiptValues& Values)> PrintReceipt;

    // Starts a program by full path with an argument list (the camera viewer, the signature agent).
    // False when it could not be started.
    std::function<bool(const std::string& Program, const std::vector<std::string>& Args)> StartProgram;
    // Starts an agent program the same way; its process id, 0 when it could not be started.
    std::function<qint64(const std::string& Program, const std::vector<std::string>& Args)> StartAgent;
};

// The routes in force. RestoreEngineRoutes puts the engine's own implementations back.
TEngineRoutes& Routes();
void RestoreEngineRoutes();
