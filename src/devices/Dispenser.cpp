/*
 * Gives display names for dispenser states and cannister statuses, and implements the dispenser
 * model. A TDispenser owns its cannisters through unique pointers in CannisterList, and each
 * TCannister keeps a back pointer to its owner. Every state or host-cycle change goes through that
 * pointer to DevTrace, which prefixes the dispenser's DeviceID. The setters trace only when the
 * value actually changes, and a cannister whose owner pointer is null changes silently.
 */
#include "devices/Dispenser.h"

#include <array>
#include <cstdio>

#include "support/TraceStuff.h"

namespace {

// Indexed by the TDispenserState ordinal, so a new state needs its name at the same position here.
// stWaitPresenter and stWaitPresent1 share the text "Wait Present", and stWaitReject and
// stWaitRejectInit share their text too, so a trace line alone cannot tell those pairs apart.
constexpr std::array<const char*, DispenserStateCount> StateNames = {
    "Ready",
    "Disconnected",
    "Waiting for Up response",
    "Waiting for Down response",
    "Waiting for Status",
    "Down",
    "Waiting for Transaction reply",
    "Waiting for Down response (to begin load)",
    "Loading...",
    "Waiting for Config",
    "Supervisor mode",
    "Wait Reset",
    "Wait Read Cassettes",
    "Wait Present",
    "Wait Totals",
    "Wait Reset Totals",
    "Wait Present",
    "Wait Test Dispense",
    "Wait Test Reject",
    "Wait Totals pre-Dispense",
    "Wait Totals after Timeout",
    "Wait for Reset on bad dispense",
    "No Server",
    "Unknown",
    "Wait for ID",
    "Wait for Read Cassettes before redispense",
    "Waiting for notes to be rejected",
    "Waiting for notes to be rejected",
    "Waiting for Lifts Up",
    "Waiting for new key",
    "",
};

// Indexed by the TCannisterStatus ordinal, in enumeration order.
constexpr std::array<const char*, CannisterStatusCount> StatusNames = {
    "OK", "Empty", "Fatal", "Not Used", "Low", "Testing", "Unknown",
};

} // namespace

// Any ordinal outside 0..30, for example 40, gives an empty string rather than indexing past the
// table.
std::string DispenserStateName(TDispenserState s) {
    const int i = static_cast<int>(s);
    return (i >= 0 && i < DispenserStateCount) ? StateNames[i] : "";
}

// An ordinal outside 0..6 falls back to the canUnknown entry, so a value of 9 prints "Unknown".
std::string CannisterStatusName(TCannisterStatus s) {
    const int i = static_cast<int>(s);
    return (i >= 0 && i < CannisterStatusCount) ? StatusNames[i] : StatusNames[canUnknown];
}

// Accepts exactly 0..6: 6 (canUnknown) passes, while 7 and -1 fail.
bool CannisterStatusValid(std::int64_t raw) {
    return raw >= 0 && raw < CannisterStatusCount;
}

// ---- TCannister ----

TCannister::TCannister(TDispenser* owner) : Dispenser(owner) {}

void TCannister::SetState(TCannisterStatus value) {
    if (value == FState)
        return;
    if (Dispenser)
        Dispenser->DevTrace("Setting cannister " + std::to_string(ID) + " to " + CannisterStatusName(value));
    FState = value;
}

// For a stored 7, the raw value is traced here and the status becomes canUnknown. If the cannister
// was already canUnknown, SetState adds no trace of its own, but this line still appears.
void TCannister::SetStateFromStored(std::int64_t raw) {
    if (CannisterStatusValid(raw)) {
        SetState(static_cast<TCannisterStatus>(raw));
        return;
    }
    // A stored number outside the enumeration has no name to trace; keep the raw value visible.
    if (Dispenser)
        Dispenser->DevTrace("Cannister " + std::to_string(ID) + " has unknown stored status " +
                            std::to_string(raw) + ", taken as Unknown");
    SetState(canUnknown);
}

// The 96-byte line fits the fixed text plus three integers of up to 11 characters each, so
// snprintf never cuts it.
void TCannister::SetHostCycleCount(std::int32_t value) {
    if (value == FHostCycleCount)
        return;
    if (Dispenser) {
        char line[96];
        std::snprintf(line, sizeof line, "Can ID %d Host Cyc going from %d to %d", ID, FHostCycleCount,
                      value);
        Dispenser->DevTrace(line);
    }
    FHostCycleCount = value;
}

// ---- TDispenser ----

TDispenser::TDispenser() {
    // Each call numbers its cannister from the current count, so the four get IDs 1, 2, 3 and 4.
    for (int i = 0; i < 4; ++i)
        AddCannister();
}

TDispenser::~TDispenser() = default;

void TDispenser::AddCannister() {
    auto c = std::make_unique<TCannister>(this);
    // The ID is taken from the count before the push, so it equals the new cannister's 1-based
    // position.
    c->ID = NumCannisters() + 1;
    CannisterList.push_back(std::move(c));
}

// Virtual, so a derived dispenser can intercept every state change. The new value is stored before
// the trace names it.
void TDispenser::SetfState(TDispenserState value) {
    if (value == FState)
        return;
    FState = value;
    DevTrace("Setting dispenser State to " + DispenserStateName(value));
}

// Positions are 1-based: position 1 reads index 0. With four cannisters, 0 or 5 gives nullptr.
TCannister* TDispenser::GetCannister(std::int32_t position) const {
    if (position <= 0 || position > NumCannisters())
        return nullptr;
    return CannisterList[static_cast<std::size_t>(position - 1)].get();
}

// A linear scan in list order. ID is a public field that callers can rewrite, so duplicates are
// possible; the first match wins.
TCannister* TDispenser::CanByID(std::int32_t id) const {
    for (const auto& c : CannisterList)
        if (c->ID == id)
            return c.get();
    return nullptr;
}

// Until DeviceID is set, lines read "Dev 0: ...".
void TDispenser::DevTrace(const std::string& msg) const {
    TraceWrite("Dev " + std::to_string(DeviceID) + ": " + msg);
}
