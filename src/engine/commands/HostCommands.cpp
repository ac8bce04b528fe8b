#include "engine/commands/HostCommands.h"

#include "devices/Encoders.h"
#include "devices/ImageSources.h"
#include "engine/host/HostReplies.h"
#include "engine/sitedb/EngineClock.h"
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
#include <iterator>
#include <stdexcept>

namespace {

void launchViewer(const std::string& C) {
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
        TraceDev("Snapora viewer not found in " + viewer.substr(0, viewer.find_last_of('/')));
        return;
    }
    TraceDev("Launching viewer");
    if (!Engine().Routes().StartProgram(viewer, {"-t", ticket}))
        TraceDev("Error: could not start " + viewer);
}

// ENCODE or VOID with its pairs.
void ticketCommand(const THostConnectionPtr& Connection, const std::string& C, bool encode, TEncoder& D) {
    TraceDev("Handling " + TraceExcerpt(C, D.ATMKey));
    size_t blank = C.find(' ');
    std::string pairs = UpperAscii(Trim(blank == std::string::npos ? C : C.substr(blank + 1)));
    std::vector<std::string> keys, values;
    ParseTags(keys, values, pairs);
    std::string payment = TagValue(keys, values, "PAYMENT_NBR");
    std::string amountText = TagValue(keys, values, "AMOUNT");

    QDateTime date = EngineNow();
    if (IndexOfKey(keys, "DATE") >= 0) {
        std::string text = TagValue(keys, values, "DATE");
        bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' && AllDigits(text.substr(0, 4)) &&
                      AllDigits(text.substr(5, 2)) && AllDigits(text.substr(8, 2));
        try {
            if (!shaped)
                throw std::invalid_argument("not yyyy-mm-dd");
            date = ParseDateTime(text + " 00:00:00");
        } catch (const std::exception&) {
            TraceDev("Could not convert date " + TraceExcerpt(text));
            TraceDev("Sending FAILED");
            SendReply(Connection, FailedReply());
            return;
        }
    }

    TMoney amount = 0;
    if (!ParseMoney(amountText, amount, TMoneySign::Unsigned) || amount > MaxHostAmount) {
        TraceDev("Could not convert amount " + TraceExcerpt(amountText));
        TraceDev("Sending FAILED");
        SendReply(Connection, FailedReply());
        return;
    }
    TraceDev("Pmt=" + TraceExcerpt(payment) + ", Amt=" + TraceExcerpt(amountText));
    if (payment.empty())
        return;
    // A ticket number is stored and hashed as it came: a byte that is not printable ASCII would be
    // stored changed.
    if (!std::all_of(payment.begin(), payment.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        TraceDev("The payment number holds a byte that is not printable ASCII; sending FAILED");
        SendReply(Connection, FailedReply());
        return;
    }
    if (encode)
        Engine().Routes().KvEncode(D, payment, Connection, amount, date);
    else
        Engine().Routes().VoidTicket(D, payment, amount, date, Connection);
}

// MAP goes on to the capture service; the viewer is started for its ticket where the device asks.
void mapCommand(const THostConnectionPtr&, const std::string& C, const std::string&, TEncoder& D) {
    TEngineState& engine = Engine();
    ForwardSnaporaMap(engine.SnaporaAddr, engine.SnaporaPort, C);
    if (D.ZkSettings && D.ZkSettings->DoLaunch) {
        try {
            launchViewer(C);
        } catch (const std::exception& e) {
            TraceDev(std::string("Error: ") + e.what());
        }
    }
}

void encodeCommand(const THostConnectionPtr& Connection, const std::string& C, const std::string&,
                   TEncoder& D) {
    ticketCommand(Connection, C, true, D);
}

void voidCommand(const THostConnectionPtr& Connection, const std::string& C, const std::string&,
                 TEncoder& D) {
    ticketCommand(Connection, C, false, D);
}

const THostCommand Commands[] = {
    {"MAP", mapCommand},
    {"ENCODE", encodeCommand},
    {"VOID", voidCommand},
};

} // namespace

const THostCommand* FindHostCommand(const std::string& Word) {
    auto found = std::find_if(std::begin(Commands), std::end(Commands),
                              [&Word](const THostCommand& c) { return Word == c.Word; });
    return found == std::end(Commands) ? nullptr : found;
}
