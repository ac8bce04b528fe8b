/*
 * Defines the table of every kind of host input with its handler, and the handlers themselves.
 * Each handler receives where it runs (engine, connection, remaining input, device, device index)
 * and the piece itself, whose place is where its reply goes; refusals go out as FAILED replies.
 * TERMINATE! ends the engine only for the serial line or a loopback peer. A track either encodes
 * the ticket it verifies as or goes to a card writer, while READ and GET start the device's reader
 * or scanner. Command rows are matched by CommandFoundAt on the first word or on a pair name.
 */
#include "engine/commands/HostInput.h"

#include "devices/Encoders.h"
#include "engine/agentwork/LicThreads.h"
#include "engine/host/HostReplies.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "fetch/SnaporaLink.h"
#include "support/Locations.h"
#include "support/Money.h"
#include "support/TovyText.h"
#include "support/TovyUtils.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace {

// TERMINATE!: only a peer on this machine may end the engine; a serial line is attached to it.
void terminateRequest(const THostInputAt& At, const THostPiece&) {
    // A null connection is the serial host line and is let through; a network peer is let through
    // only when its address is loopback.
    if (!At.Connection || At.Connection->PeerIsLoopback()) {
        RequestTerminate(At.Engine, "TERMINATE! from " +
                                        (At.Connection ? At.Connection->PeerAddress()
                                                       : std::string("the serial host line")) +
                                        " on device " + std::to_string(At.DeviceIndex));
        return;
    }
    TraceDev("TERMINATE! from " + At.Connection->PeerAddress() + " ignored: not a local peer.");
    // The connection's remaining input is emptied too, so nothing after the refused request is
    // processed.
    At.Input.clear();
}

// Characters that may stand between a track's start and end sentinels.
bool track2Text(const std::string& s) {
    // all_of holds for an empty text, so an empty track passes this test.
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '=' || c == ':' || c == '<' || c == '>';
    });
}

std::string threadText(std::uint64_t id) {
    return std::to_string(id);
}

// A value code that verifies is encoded as the ticket it holds; any other track goes onto a card
// unchanged (or is refused by a device that answers tickets itself).
void trackInput(const THostInputAt& At, const THostPiece& Piece) {
    const THostConnectionPtr& Connection = Piece.Place;
    const std::string& track = Piece.Command.Text;
    TEncoder& D = *At.Device;
    if (!track2Text(track)) {
        SendReply(Connection, FailedReply(), "Track input is not a track 2; sending FAILED.");
        return;
    }
    if (!D.IssuesTickets()) {
        SendReply(Connection, FailedReply(),
                  "The device issues no tickets; track input not taken, sending FAILED.");
        return;
    }
    // A track that verifies with the device's key is decoded into ticket, amount and issue time.
    // These, not the raw track, go to KvEncode, and this path returns before the capture below.
    if (VerifyTrack2Checksum(track, D.ATMKey)) {
        std::string ticket, digits;
        TMoney amount = 0;
        QDateTime issued;
        DecodeTicketTrack2(track, D.ATMKey, ticket, digits, amount, issued);
        TraceDev("Calling KvEncode...");
        At.Engine.Routes().KvEncode(D, ticket, Connection, amount, issued);
        return;
    }
    TraceDev("Skipping KvEncode...");
    // A track that does not verify is refused by a device that answers tickets itself. Otherwise
    // it goes unchanged to a card writer, and the id the routes return is traced.
    if (D.AnswersTicketsItself()) {
        TraceDev("Cannot continue...invalid barcode");
        SendReply(Connection, FailedReply(), SendingLine(FailedReply()));
    } else {
        TraceDev("Creating thread...");
        std::uint64_t id = At.Engine.Routes().StartCardWriter(D, track, Connection, false, nullptr);
        TraceDev("Thread " + threadText(id) + " created.");
    }
    // Capture is sent after either outcome of an unverified track, a FAILED reply included.
    if (D.ZkSettings && D.ZkSettings->DoCapture)
        SendSnaporaTrackCapture(At.Engine.SnaporaAddr, At.Engine.SnaporaPort, D.ZkSettings->CamName, track);
}

void readRequest(const THostInputAt& At, const THostPiece& Piece) {
    // The routes start the license read with the device index and return the id traced here; the
    // piece's place goes with it for the reply.
    std::uint64_t id = At.Engine.Routes().StartLicRead(*At.Device, Piece.Place, At.DeviceIndex);
    TraceDev("License read Thread " + threadText(id) + " created.");
}

void imageRequest(const THostInputAt& At, const THostPiece& Piece) {
    TEncoder& D = *At.Device;
    // An ID scanner traces its capture time and starts a license scan, and a fingerprint scanner
    // starts a crossmatch. Any other device gets no action from GET.
    if (TIdScanner* scanner = D.AsIdScanner()) {
        TraceDev("Timestamp is " + ScanTimeCaptured(*scanner).toString("hh:mm:ss").toStdString());
        At.Engine.Routes().StartLicScan(D, Piece.Place);
    } else if (D.AsFingerprintScanner()) {
        At.Engine.Routes().StartCrossmatch(D, Piece.Place);
    }
}

// The coin dispenser takes the whole command: its action is the COMMAND pair's value, and some
// actions read further pairs.
void coinCommand(const THostInputAt& At, const THostPiece& Piece) {
    // The whole command goes to the dispenser, with Pairs read from the first character on, not
    // Arguments().
    At.Engine.Routes().ProcessWizardCommand(Piece.Command, Piece.Place);
}

void launchViewer(TEngineState& Engine, const THostCommand& C) {
    // Arguments() strips the word from the first pair's name, so a TICKET_NBR written straight
    // after MAP is found. When it is repeated, the last one counts.
    const std::string* ticket = C.Arguments().Find("TICKET_NBR");
    if (!ticket) {
        TraceDev("Ticket_nbr not found.");
        return;
    }
    if (!AllDigits(*ticket)) {
        TraceDev("TICKET_NBR is not a number; viewer not started.");
        return;
    }
    std::string viewer = Locations::SnaporaViewer();
    if (!std::filesystem::exists(viewer)) {
        TraceDev("Snapora viewer not found in " + viewer.substr(0, viewer.find_last_of('/')));
        return;
    }
    TraceDev("Launching viewer");
    if (!Engine.Routes().StartProgram(viewer, {"-t", *ticket}))
        TraceDev("Error: could not start " + viewer);
}

// MAP goes on to the capture service; the viewer is started for its ticket where the device asks.
void mapCommand(const THostInputAt& At, const THostPiece& Piece) {
    TEncoder& D = *At.Device;
    ForwardSnaporaMap(At.Engine.SnaporaAddr, At.Engine.SnaporaPort, Piece.Command.Text);
    // Only a device that has settings with DoLaunch set starts the viewer. std::filesystem::exists
    // may throw, and that or any other exception from launchViewer ends as a trace.
    if (D.ZkSettings && D.ZkSettings->DoLaunch) {
        try {
            launchViewer(At.Engine, Piece.Command);
        } catch (const std::exception& e) {
            TraceDev(std::string("Error: ") + e.what());
        }
    }
}

// ENCODE or VOID with its pairs. Their values count upper-cased: a ticket number is stored as such.
void ticketCommand(const THostInputAt& At, const THostPiece& Piece, bool encode) {
    const THostConnectionPtr& Connection = Piece.Place;
    TEncoder& D = *At.Device;
    TraceDev("Handling " + TraceExcerpt(Piece.Command.Text, D.ATMKey));
    if (!D.IssuesTickets()) {
        SendReply(Connection, FailedReply(),
                  std::string("The device issues no tickets; ") + (encode ? "ENCODE" : "VOID") +
                      " not carried out, sending FAILED.");
        return;
    }
    // Without Arguments(), the first pair's name would still begin with ENCODE or VOID, and a
    // PAYMENT_NBR written first would not be found.
    const THostPairs pairs = Piece.Command.Arguments();
    const std::string payment = UpperAscii(pairs.Value("PAYMENT_NBR"));
    const std::string amountText = UpperAscii(pairs.Value("AMOUNT"));

    QDateTime date = At.Engine.Now();
    // Find is non-null for a DATE pair with an empty value, which then fails the shape test and is
    // answered FAILED. With no DATE pair, the engine's current time stands.
    if (const std::string* given = pairs.Find("DATE")) {
        const std::string text = UpperAscii(*given);
        bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' && AllDigits(text.substr(0, 4)) &&
                      AllDigits(text.substr(5, 2)) && AllDigits(text.substr(8, 2));
        try {
            if (!shaped)
                throw std::invalid_argument("not yyyy-mm-dd");
            // A misshaped text throws into the same catch as a failing ParseDateTime, so both end
            // in one trace and one FAILED reply.
            date = ParseDateTime(text + " 00:00:00");
        } catch (const std::exception&) {
            TraceDev("Could not convert date " + TraceExcerpt(text));
            SendReply(Connection, FailedReply(), SendingLine(FailedReply()));
            return;
        }
    }

    TMoney amount = 0;
    // The amount must parse with no sign and not exceed MaxHostAmount, and it is checked before
    // the payment number.
    if (!ParseMoney(amountText, amount, TMoneySign::Unsigned) || amount > MaxHostAmount) {
        TraceDev("Could not convert amount " + TraceExcerpt(amountText));
        SendReply(Connection, FailedReply(), SendingLine(FailedReply()));
        return;
    }
    TraceDev("Pmt=" + TraceExcerpt(payment) + ", Amt=" + TraceExcerpt(amountText));
    if (payment.empty())
        return;
    // A ticket number is stored and hashed as it came: a byte that is not printable ASCII would be
    // stored changed.
    if (!std::all_of(payment.begin(), payment.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        SendReply(Connection, FailedReply(),
                  "The payment number holds a byte that is not printable ASCII; sending FAILED");
        return;
    }
    if (encode)
        At.Engine.Routes().KvEncode(D, payment, Connection, amount, date);
    else
        At.Engine.Routes().VoidTicket(D, payment, amount, date, Connection);
}

void encodeCommand(const THostInputAt& At, const THostPiece& Piece) {
    ticketCommand(At, Piece, true);
}

void voidCommand(const THostInputAt& At, const THostPiece& Piece) {
    ticketCommand(At, Piece, false);
}

// A command holding a COMMAND pair along with MAP, ENCODE or VOID runs the coin dispenser's
// handler first, since the Pair row stands before the Word rows.
const THostInputRow Rows[] = {
    {THostInputKind::WholeInput, "TERMINATE!", terminateRequest},
    {THostInputKind::Track, "track input", trackInput},
    {THostInputKind::ReadRequest, "READ", readRequest},
    {THostInputKind::Pair, "COMMAND", coinCommand},
    {THostInputKind::Word, "MAP", mapCommand},
    {THostInputKind::Word, "ENCODE", encodeCommand},
    {THostInputKind::Word, "VOID", voidCommand},
    {THostInputKind::ImageRequest, "GET", imageRequest},
};

} // namespace

// The span covers the static array, so it stays valid for the program's life.
std::span<const THostInputRow> HostInputRows() {
    return Rows;
}

bool CommandFoundAt(const THostInputRow& Row, const THostCommand& C) {
    switch (Row.Kind) {
    case THostInputKind::Word:
        return C.Word == Row.Name;
    case THostInputKind::Pair:
        // Pair rows look in Pairs, read from the text's first character on, not in Arguments().
        return C.Pairs.Find(Row.Name) != nullptr;
    // Kinds other than Word and Pair are never found through a command's text here.
    default:
        return false;
    }
}
