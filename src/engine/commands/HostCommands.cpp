/*
 * Reads a host's "!"-ended command text once into a THostCommandText, finds every row it matches
 * in a four-row table, and carries out the coin dispenser's, MAP, ENCODE and VOID commands on a
 * command device. ReadHostCommand keeps the trimmed text, its upper-cased first field and the
 * names of pairs read from the whole text. FindHostCommands returns the matching rows in table
 * order, so one command can reach more than one handler. ENCODE and VOID share one checker, which
 * answers FAILED on a device that issues no tickets or on a bad date, amount or payment number,
 * and otherwise hands the rest to the engine's routes.
 */
#include "engine/commands/HostCommands.h"

#include "devices/Encoders.h"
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

// The pairs are read from the upper-cased text after its first four characters, "MAP" and one
// blank, and a text of four characters or fewer gives none. A failing check leaves only a trace.
// Only an all-digit ticket reaches the viewer's command line.
void launchViewer(TEngineState& Engine, const std::string& C) {
    std::vector<std::string> keys, values;
    ParseTags(keys, values, UpperAscii(C.size() > 4 ? C.substr(4) : std::string()));
    int at = IndexOfKey(keys, "TICKET_NBR");
    if (at < 0) {
        TraceDev("Ticket_nbr not found.");
        return;
    }
    const std::string ticket = values[static_cast<size_t>(at)];
    if (!AllDigits(ticket)) {
        TraceDev("TICKET_NBR is not a number; viewer not started.");
        return;
    }
    std::string viewer = Locations::SnaporaViewer();
    if (!std::filesystem::exists(viewer)) {
        // The trace shows the path up to its last '/', or the whole path when it has none, since
        // substr up to npos keeps everything.
        TraceDev("Snapora viewer not found in " + viewer.substr(0, viewer.find_last_of('/')));
        return;
    }
    TraceDev("Launching viewer");
    if (!Engine.Routes().StartProgram(viewer, {"-t", ticket}))
        TraceDev("Error: could not start " + viewer);
}

// ENCODE or VOID with its pairs.
void ticketCommand(TEngineState& Engine, const THostConnectionPtr& Connection, const std::string& C,
                   bool encode, TEncoder& D) {
    TraceDev("Handling " + TraceExcerpt(C, D.ATMKey));
    if (!D.IssuesTickets()) {
        SendReply(Connection, FailedReply(),
                  std::string("The device issues no tickets; ") + (encode ? "ENCODE" : "VOID") +
                      " not carried out, sending FAILED.");
        return;
    }
    size_t blank = C.find(' ');
    // The pairs are the text after the first blank, or the whole text when there is no blank. They
    // are upper-cased as a whole, so the payment number also reaches the routes upper-cased.
    std::string pairs = UpperAscii(Trim(blank == std::string::npos ? C : C.substr(blank + 1)));
    std::vector<std::string> keys, values;
    ParseTags(keys, values, pairs);
    std::string payment = TagValue(keys, values, "PAYMENT_NBR");
    std::string amountText = TagValue(keys, values, "AMOUNT");

    QDateTime date = Engine.Now();
    // Only the pair's presence is tested here. With no DATE pair the engine's current time stands,
    // while a DATE with an empty value fails the shape test below and is answered FAILED.
    if (IndexOfKey(keys, "DATE") >= 0) {
        std::string text = TagValue(keys, values, "DATE");
        // Only ten characters shaped yyyy-mm-dd reach ParseDateTime. A misshaped text throws into
        // the same catch as a failing parse, so both end in one trace and one FAILED reply.
        bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' && AllDigits(text.substr(0, 4)) &&
                      AllDigits(text.substr(5, 2)) && AllDigits(text.substr(8, 2));
        try {
            if (!shaped)
                throw std::invalid_argument("not yyyy-mm-dd");
            date = ParseDateTime(text + " 00:00:00");
        } catch (const std::exception&) {
            TraceDev("Could not convert date " + TraceExcerpt(text));
            SendReply(Connection, FailedReply(), SendingLine(FailedReply()));
            return;
        }
    }

    TMoney amount = 0;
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
        Engine.Routes().KvEncode(D, payment, Connection, amount, date);
    else
        Engine.Routes().VoidTicket(D, payment, amount, date, Connection);
}

// MAP goes on to the capture service; the viewer is started for its ticket where the device asks.
void mapCommand(TEngineState& Engine, const THostConnectionPtr&, const THostCommandText& C, TEncoder& D) {
    ForwardSnaporaMap(Engine.SnaporaAddr, Engine.SnaporaPort, C.Text);
    // The viewer starts only for a device that has settings with DoLaunch set.
    // std::filesystem::exists can throw, and any exception from launchViewer ends as a trace.
    if (D.ZkSettings && D.ZkSettings->DoLaunch) {
        try {
            launchViewer(Engine, C.Text);
        } catch (const std::exception& e) {
            TraceDev(std::string("Error: ") + e.what());
        }
    }
}

void encodeCommand(TEngineState& Engine, const THostConnectionPtr& Connection, const THostCommandText& C,
                   TEncoder& D) {
    ticketCommand(Engine, Connection, C.Text, true, D);
}

void voidCommand(TEngineState& Engine, const THostConnectionPtr& Connection, const THostCommandText& C,
                 TEncoder& D) {
    ticketCommand(Engine, Connection, C.Text, false, D);
}

// The coin dispenser takes the whole text: its action is the COMMAND pair's value, and some actions
// read further pairs.
void coinCommand(TEngineState& Engine, const THostConnectionPtr& Connection, const THostCommandText& C,
                 TEncoder&) {
    Engine.Routes().ProcessWizardCommand(C.Text, Connection);
}

// FindHostCommands keeps this order, so a command holding a COMMAND pair reaches the coin
// dispenser before its MAP, ENCODE or VOID row.
const THostCommand Commands[] = {
    {THostCommandKey::Pair, "COMMAND", coinCommand},
    {THostCommandKey::Word, "MAP", mapCommand},
    {THostCommandKey::Word, "ENCODE", encodeCommand},
    {THostCommandKey::Word, "VOID", voidCommand},
};

bool foundAt(const THostCommand& Row, const THostCommandText& C) {
    switch (Row.Key) {
    case THostCommandKey::Word:
        return C.Word == Row.Name;
    case THostCommandKey::Pair:
        // Any pair name in the command may match, wherever that pair stands.
        return std::find(C.PairNames.begin(), C.PairNames.end(), Row.Name) != C.PairNames.end();
    }
    return false;
}

} // namespace

THostCommandText ReadHostCommand(const std::string& Text) {
    THostCommandText C;
    C.Text = Trim(Text);
    C.Word = UpperAscii(GetField(C.Text, 1, ' '));
    std::vector<std::string> values;
    // Pair names come from the whole trimmed text, first word included; the values are not kept.
    ParseTags(C.PairNames, values, C.Text);
    return C;
}

// The pointers lead into the static table and stay valid for the program's life.
std::vector<const THostCommand*> FindHostCommands(const THostCommandText& Command) {
    std::vector<const THostCommand*> found;
    for (const THostCommand& row : Commands)
        if (foundAt(row, Command))
            found.push_back(&row);
    return found;
}
