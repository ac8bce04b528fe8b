/*
 * Drives the coin dispenser from the engine's event thread. Set-up reads the hoppers'
 * configuration and counts from the coin-hopper control. A database-thread step then loads the
 * remaining counts and sets the online mark, before the finished object is moved into the engine
 * state. A change payment asks the control for the cents, re-reads the hopper histories and takes
 * the rise in counted value, clamped to the amount asked, as what was paid. Host commands are
 * upper-cased, matched in a table and run against the dispenser, and count changes are stored
 * through the database thread.
 */
#include "engine/tickets/CoinRun.h"

#include "devices/CoinDispenser.h"
#include "engine/host/HostReplies.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/sitedb/TranRecord.h"
#include "engine/state/EngineState.h"
#include "support/EventThread.h"
#include "support/IntText.h"
#include "support/SettingsStore.h"
#include "support/ThreadRole.h"
#include "support/TovyUtils.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

namespace {

// Hoppers named by the control's configuration at set-up.
std::int32_t binCount = 0;

// binCount is whatever ApplyBinConfiguration returned, so it is clamped here to 0..NumCannisters;
// a payment's loop then never asks GetCannister for a position past the last cannister.
std::int32_t hoppers(const TCoinXpress& D) {
    return std::clamp(binCount, 0, D.NumCannisters());
}

// The value of the counts the dispenser holds: TermCycleCount times Denom over every cannister.
TMoney countedValue(const TCoinXpress& D) {
    // Taken before and after a payment, and the difference of the two sums is what the payment is
    // taken to have paid. Example: cannisters of denominations 25 and 10 holding counts 4 and 3
    // give 4·25 + 3·10 = 130.
    TMoney total = 0;
    for (std::int32_t pos = 1; pos <= D.NumCannisters(); ++pos) {
        const TCannister* c = D.GetCannister(pos);
        total += static_cast<TMoney>(c->TermCycleCount) * c->Denom;
    }
    return total;
}

// Whole cents of an amount below one unit, halves to the even cent.
std::int32_t wholeCents(TMoney Amount) {
    // Truncates to cents, then rounds on the remainder: 12.6 cents gives 13, 12.5 gives 12
    // (already even) and 13.5 gives 14.
    TMoney cents = Amount / MoneyCent;
    const TMoney rest = Amount % MoneyCent;
    if (rest > MoneyCent / 2 || (rest == MoneyCent / 2 && cents % 2 == 1))
        ++cents;
    return static_cast<std::int32_t>(cents);
}

// A host's count of coins: a whole number, not below 0.
bool parseCount(const std::string& Text, std::int32_t& Count) {
    // Count is written only when the text parses and is 0 or more; on failure it keeps what it
    // had.
    std::int32_t n = 0;
    if (!ParseInt32(Text, n) || n < 0)
        return false;
    Count = n;
    return true;
}

void sendReply(const THostConnectionPtr& Socket, const std::string& Reply) {
    SendReply(Socket, Reply, SendingLine(Reply));
}

void noteResult(const char* Operation, std::int32_t Result) {
    // Only failures are traced and nothing else acts on the result, so a failing call does not
    // stop the step that made it.
    if (Result != tqOK)
        TraceWrite(std::string(Operation) + " returned " + std::to_string(Result));
}

// The pairs of a command with their values upper-cased: the dispenser reads actions and counts without
// regard to case.
THostPairs upperCased(const THostPairs& Pairs) {
    // Works on a copy, so Command.Pairs stays as received; with the values upper-cased, "down" and
    // "Down" both match the table's "DOWN".
    THostPairs upper = Pairs;
    for (auto& pair : upper.List)
        pair.second = UpperAscii(pair.second);
    return upper;
}

// Every count that the action would take from the pairs must be a whole number of coins; otherwise
// the whole command is refused before anything changes.
bool countsValid(const THostPairs& P, const std::string& Action, const std::vector<std::string>& Prefixes,
                 std::int32_t Cannisters) {
    // Each prefix is checked for each position 1..Cannisters (START1, CYCLE1, ADD1, START2 … for
    // the host-totals reset). A pair numbered above the cannister count is neither checked nor
    // read, and an absent pair passes.
    for (std::int32_t c = 1; c <= Cannisters; ++c) {
        for (const std::string& prefix : Prefixes) {
            const std::string name = prefix + std::to_string(c);
            const std::string* given = P.Find(name);
            std::int32_t value = 0;
            if (given && !parseCount(*given, value)) {
                TraceWrite(Action + " refused: " + name + " is not a whole number of coins.");
                return false;
            }
        }
    }
    return true;
}

// Reads a pair that countsValid has accepted; false when it is absent.
bool pairCount(const THostPairs& P, const std::string& Name, std::int32_t& Count, std::string& Text) {
    // Text keeps the value as sent, for the trace lines that follow.
    const std::string* given = P.Find(Name);
    if (!given)
        return false;
    Text = *given;
    return parseCount(Text, Count);
}

// The host's next command waits until the totals are stored: a host that sends these without end
// queues no more than one.
void storeHostTotals(TEngineState& engine, TCoinXpress& D, const THostConnectionPtr& Socket) {
    if (!engine.Database) {
        TraceWrite("No database; host totals not stored.");
        return;
    }
    // The posted task captures the reply place, so it is given up when that task is destroyed;
    // with no socket nothing is held.
    std::shared_ptr<void> hold = Socket ? Socket->TakeReplyPlace() : nullptr;
    // The counts are taken on the event thread, before the task is posted.
    if (!engine.Database->Post(
            [counts = TDispenserCounts::Of(D), hold](TCDDB& db) { db.UpdateHostTotals(counts); }))
        TraceWrite("***Error: host totals not stored.");
}

void stateReply(TCoinXpress& D, TDispenserState State, const char* Code, const THostConnectionPtr& Socket) {
    // The state is set before the reply goes out. DOWN answers code 5 and UP code 0, e.g.
    // event=<state>dev_id=<3>state=<5>!.
    D.SetfState(State);
    sendReply(Socket, "event=<state>dev_id=<" + std::to_string(D.DeviceID) + ">state=<" + Code + ">!");
}

void totalsReply(const TCoinXpress& D, const THostConnectionPtr& Socket) {
    // Gives one termcycle pair per cannister, in position order and named by cannister ID. With
    // IDs 1 and 2 holding 120 and 40: event=<termtots>dev_id=<3>termcycle1=<120>termcycle2=<40>!.
    std::string reply = "event=<termtots>dev_id=<" + std::to_string(D.DeviceID) + ">";
    for (std::int32_t pos = 1; pos <= D.NumCannisters(); ++pos) {
        const TCannister* c = D.GetCannister(pos);
        reply += "termcycle" + std::to_string(c->ID) + "=<" + std::to_string(c->TermCycleCount) + ">";
    }
    sendReply(Socket, reply + "!");
}

void resetTermTotals(TCoinXpress& D) {
    TraceWrite("Resetting term totals...");
    if (!D.AXControl) {
        TraceWrite("No coin-hopper control; term totals not reset.");
        return;
    }
    // The counts follow the hoppers' own: zero them only when the hoppers started again from 0.
    const std::int32_t rc = D.AXControl->ClearColumnHistory();
    if (rc != tqOK) {
        TraceWrite("ClearColumnHistory returned " + std::to_string(rc) + "; term totals kept.");
        return;
    }
    for (auto& c : D.CannisterList)
        c->TermCycleCount = 0;
}

void resetHostTotals(TEngineState& Engine, TCoinXpress& D, const THostPairs& P,
                     const THostConnectionPtr& Socket) {
    // A single bad count refuses the whole reset before any counter is zeroed.
    if (!countsValid(P, "RESETHOSTTOTS", {"START", "CYCLE", "ADD"}, D.NumCannisters()))
        return;
    // Every cannister first has its host cycle and add counts set to 0, so a left-out pair means
    // 0. HostStartCount is not cleared and keeps its value unless a START pair names it. Example:
    // START2=<10> alone sets cannister 2's start to 10 and zeroes every cycle and add count.
    for (std::int32_t c = 1; c <= D.NumCannisters(); ++c) {
        TCannister* at = D.GetCannister(c);
        at->SetHostCycleCount(0);
        at->AddCount = 0;
        std::int32_t value = 0;
        std::string text;
        if (pairCount(P, "START" + std::to_string(c), value, text)) {
            // Positions are walked with GetCannister, but pairs are applied through CanByID. A
            // pair therefore reaches the cannister whose ID equals its number, and is dropped when
            // no cannister has that ID.
            if (TCannister* can = D.CanByID(c)) {
                can->HostStartCount = value;
                TraceWrite("Reset can id " + std::to_string(c) + " to start of " + text);
            }
        }
        if (pairCount(P, "CYCLE" + std::to_string(c), value, text)) {
            if (TCannister* can = D.CanByID(c)) {
                can->SetHostCycleCount(value);
                TraceWrite("Reset can id " + std::to_string(c) + " to cycle count of " + text);
            }
        }
        if (pairCount(P, "ADD" + std::to_string(c), value, text)) {
            if (TCannister* can = D.CanByID(c)) {
                can->AddCount = value;
                TraceWrite("Reset can id " + std::to_string(c) + " to add count of " + text);
            }
        }
    }
    // The host totals are stored even when no pair named any cannister.
    storeHostTotals(Engine, D, Socket);
}

void addCash(TEngineState& Engine, TCoinXpress& D, const THostPairs& P, const THostConnectionPtr& Socket) {
    // A single bad ADD count refuses the whole command before any add count changes.
    if (!countsValid(P, "ADDCASH", {"ADD"}, D.NumCannisters()))
        return;
    TraceWrite("Adding cash...");
    for (std::int32_t c = 1; c <= D.NumCannisters(); ++c) {
        std::int32_t value = 0;
        std::string text;
        TCannister* can = D.CanByID(c);
        // Unlike the host-totals reset, a cannister without an ADD pair keeps its AddCount. The
        // "not found" trace is written both when no cannister has the ID and when no ADD pair
        // names it.
        if (can && pairCount(P, "ADD" + std::to_string(c), value, text)) {
            can->AddCount = value;
            D.DevTrace("Reset can id " + std::to_string(c) + " to add count of " + text);
        } else {
            TraceWrite("Can id " + std::to_string(c) + " not found.");
        }
    }
    storeHostTotals(Engine, D, Socket);
}

} // namespace

// Returns the stored value as set, not clamped the way hoppers() clamps it for a payment.
std::int32_t CoinBinCount() {
    return binCount;
}

void SetupCoinDispenser(TEngineState& engine) {
    ExpectThread(TThreadRole::Event);
    const int portType = engine.Settings ? engine.Settings->ReadInteger("Coin Settings", "PortType", 0) : 0;
    // Reset first, so a set-up that throws before reading the configuration leaves no hoppers
    // named.
    binCount = 0;
    try {
        // The dispenser serves once the database has given it its counts.
        auto made = std::make_shared<std::unique_ptr<TCoinXpress>>(std::make_unique<TCoinXpress>());
        TCoinXpress& D = **made;
        D.DeviceID = engine.CoinDevID;

        bool stocked = false;
        if (ITQ0100* ax = D.AXControl) {
            // PortType 1 selects the serial channel with protocol 0; any other value, including an
            // absent setting, selects protocol 2.
            const bool serial = portType == 1;
            ax->SetCommunicationChannel(serial);
            noteResult("SetProtocol", ax->SetProtocol(serial ? 0 : 2));
            ax->SetCommBaud(3);
            ax->ClearSensorStatus();
            ax->ClearMachineStatus();
            std::string config;
            noteResult("GetBinConfiguration", ax->GetBinConfiguration(config));
            binCount = D.ApplyBinConfiguration(config);
            // Hopper n of the control is cannister position n + 1. A hopper whose history cannot
            // be read leaves that cannister's TermCycleCount as it was.
            for (std::int32_t n = 0; n < binCount; ++n) {
                std::int32_t count = 0;
                const std::int32_t rc = ax->GetBinHistory(static_cast<std::int16_t>(n), count);
                if (rc != tqOK) {
                    TraceWrite("GetBinHistory of hopper " + std::to_string(n) + " returned " +
                               std::to_string(rc) + "; its count is not known.");
                    continue;
                }
                D.GetCannister(n + 1)->TermCycleCount = count;
            }
            // stocked turns true when any cannister has a positive denomination, and it is the
            // online flag the database step sets.
            for (const auto& c : D.CannisterList)
                stocked = stocked || c->Denom > 0;
        } else {
            TraceWrite("No coin-hopper control; the coin dispenser cannot pay change.");
        }

        // Without a database the dispenser is installed at once, with only the counts read from
        // the control.
        if (!engine.Database) {
            TraceWrite("No database; coin counts not loaded.");
            engine.CoinDispenser = std::move(*made);
            return;
        }
        // On the database thread: denominations are written only when a control exists, then the
        // stored counts are loaded and the online mark is set. The object is then handed back to
        // the event thread.
        engine.Database->Post([&engine, made, stocked](TCDDB& db) {
            TCoinXpress& D = **made;
            if (D.AXControl)
                db.UpdateDenoms(D);
            db.LoadCashSat(D);
            db.SetOnline(D, stocked);
            PostToEventThread([&engine, made] {
                engine.CoinDispenser = std::move(*made);
                TraceWrite("Coin dispenser ready.");
            });
        });
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception: ") + e.what());
    }
}

void DispenseChange(TEngineState& engine, TMoney Requested, TMoney& Dispensed) {
    ExpectThread(TThreadRole::Event);
    // Truncates to whole units, so only the part below one unit is paid. For example, 7.35
    // requested gives whole 7 and change 0.35, and a whole amount returns here with Dispensed
    // untouched.
    const TMoney whole = Requested / MoneyScale * MoneyScale;
    if (Requested <= whole)
        return;
    const TMoney change = Requested - whole;
    TraceWrite("Dispensing change " + FormatCurrency(change));

    TCoinXpress* D = engine.CoinDispenser.get();
    ITQ0100* ax = D ? D->AXControl : nullptr;
    if (!ax || hoppers(*D) == 0) {
        // Nothing can be paid, so nothing is recorded as paid.
        TraceWrite(!D    ? "No coin dispenser; change not paid."
                   : !ax ? "No coin-hopper control; change not paid."
                         : "The coin-hopper control named no hoppers; change not paid.");
        Dispensed = 0;
        return;
    }

    // Measured over every cannister before paying, so the later difference covers this payment
    // only.
    const TMoney before = countedValue(*D);
    TraceWrite("Current total=" + FormatCurrency(before));

    TraceDev("Calling DispenseByAmount");
    const std::int32_t cents = wholeCents(change);
    // The control is asked for whole cents. Its result is only traced, because what was paid is
    // read from the hopper histories below.
    noteResult("DispenseByAmount", ax->DispenseByAmount(cents));

    // Both the terminal and host cycle counts are set to the hopper's history.
    for (std::int32_t n = 0; n < hoppers(*D); ++n) {
        TCannister* c = D->GetCannister(n + 1);
        std::int32_t count = 0;
        const std::int32_t rc = ax->GetBinHistory(static_cast<std::int16_t>(n), count);
        if (rc != tqOK) {
            // An unreadable hopper keeps its counts rather than having them wiped to 0.
            TraceWrite("GetBinHistory of hopper " + std::to_string(n) + " returned " + std::to_string(rc) +
                       "; its counts are kept.");
            continue;
        }
        c->TermCycleCount = count;
        c->SetHostCycleCount(count);
    }
    const TMoney after = countedValue(*D);

    // The status is cleared only after the counts have been read.
    ax->ClearMachineStatus();
    ax->ClearSensorStatus();
    TraceWrite("New total=" + FormatCurrency(after));

    // What this payment paid is what the counts rose by; never more than was asked of the control.
    const TMoney asked = static_cast<TMoney>(cents) * MoneyCent;
    // Example: 35 cents asked, with 130 before and 160 after, gives a rise of 30 and Dispensed 30.
    // A rise of 40 is traced and clamped to 35, and a drop clamps to 0.
    const TMoney rise = after - before;
    if (rise > asked)
        TraceWrite("The counts rose by " + FormatCurrency(rise) + ", more than the " + FormatCurrency(asked) +
                   " asked for.");
    Dispensed = std::clamp<TMoney>(rise, 0, asked);
    TraceWrite("Calculated dispense=" + FormatMoney2(Dispensed));

    // Posting is all that happens here: Dispensed is already set and does not wait for the
    // database.
    if (engine.Database)
        engine.Database->Post([counts = TDispenserCounts::Of(*D)](TCDDB& db) { db.UpdateAllTotals(counts); });
    else
        TraceWrite("No database; coin counts not stored.");
}

namespace {

// The coin dispenser's commands, by the value of their COMMAND pair. Answered: the host gets a reply
// to it, a failure when there is no dispenser.
struct TCoinCommand {
    // Compared exactly against the upper-cased COMMAND value.
    const char* Action;
    bool Answered;
    // Both the captureless lambdas and the plain functions of the table convert to this pointer.
    void (*Run)(TEngineState& Engine, TCoinXpress& D, const THostPairs& P, const THostConnectionPtr& Socket);
};

// Searched in order. The three answered entries reply to the host; the others change or reset
// counts and send no reply of their own.
const TCoinCommand CoinCommands[] = {
    {"DOWN", true,
     [](TEngineState&, TCoinXpress& D, const THostPairs&, const THostConnectionPtr& S) {
         stateReply(D, stDown, "5", S);
     }},
    {"UP", true,
     [](TEngineState&, TCoinXpress& D, const THostPairs&, const THostConnectionPtr& S) {
         stateReply(D, stReady, "0", S);
     }},
    {"TOTALS", true,
     [](TEngineState&, TCoinXpress& D, const THostPairs&, const THostConnectionPtr& S) {
         totalsReply(D, S);
     }},
    {"RESETTERMTOTS", false,
     [](TEngineState&, TCoinXpress& D, const THostPairs&, const THostConnectionPtr&) { resetTermTotals(D); }},
    {"RESETHOSTTOTS", false, resetHostTotals},
    {"ADDCASH", false, addCash},
};

} // namespace

void PayChange(TEngineState& Engine, tTran& T) {
    // AmountAuth receives what the counts show as paid; a request with no cents leaves it as it
    // was.
    DispenseChange(Engine, T.AmountReq, T.AmountAuth);
}

void ProcessWizardCommand(TEngineState& Engine, const THostCommand& Command,
                          const THostConnectionPtr& Socket) {
    ExpectThread(TThreadRole::Event);
    TraceWrite("Entering ProcessWizardCommand: " + TraceExcerpt(Command.Text));
    // The values are upper-cased once here, so the table match and every count read see the same
    // text.
    const THostPairs P = upperCased(Command.Pairs);
    const std::string* given = P.Find("COMMAND");
    // A command without a COMMAND pair, or with an action not in the table, returns without any
    // reply.
    if (!given)
        return;
    const std::string action = *given;
    TraceWrite("Command is " + TraceExcerpt(action));

    const TCoinCommand* command =
        std::find_if(std::begin(CoinCommands), std::end(CoinCommands),
                     [&action](const TCoinCommand& c) { return action == c.Action; });
    if (command == std::end(CoinCommands))
        return;

    TCoinXpress* D = Engine.CoinDispenser.get();
    if (!D) {
        TraceWrite("No coin dispenser; " + action + " not carried out.");
        // The ones that are answered get a failure rather than no answer at all.
        if (command->Answered)
            sendReply(Socket, FailedReply());
        return;
    }
    command->Run(Engine, *D, P, Socket);
}

void CoinDispenserOffline(TEngineState& engine) {
    ExpectThread(TThreadRole::Event);
    // Skipped when there is no dispenser, no database, or a device id of 0 or below, since the
    // mark is written by device id.
    if (!engine.CoinDispenser || engine.CoinDispenser->DeviceID <= 0 || !engine.Database)
        return;
    // The service is stopping: the mark is waited for, bounded, behind what is queued before it.
    const std::int32_t id = engine.CoinDispenser->DeviceID;
    // Unlike the other database steps here, this one is waited for, up to 5 seconds. The row
    // carries only the device id, and a false return is traced and not retried.
    if (!engine.Database->Run(
            [id](TCDDB& db) {
                TDispenser row;
                row.DeviceID = id;
                db.SetOnline(row, false);
            },
            std::chrono::seconds(5)))
        TraceWrite("The coin dispenser could not be marked offline in time.");
}
