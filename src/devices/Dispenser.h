#pragma once
// A dispensing device: its site-database id, its state and its cannisters (one per cassette or
// hopper) with their denominations and counters. The model holds state and counts only; it does no
// dispensing. Used on the engine's event thread only, so there is no locking.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/Money.h"

enum TDispenserState {
    stReady,
    stDisconnected,
    stWaitUp,
    stWaitDown,
    stWaitSolStatus,
    stDown,
    stWaitTranReply,
    stWaitDownLoad,
    stWaitLoad,
    stWaitConfig,
    stSupervisor,
    stWaitReset,
    stWaitReadCassettes,
    stWaitPresenter,
    stWaitTotals,
    stWaitResetTotals,
    stWaitPresent1,
    stWaitTestDisp,
    stWaitTestReject,
    stWaitDispTots,
    stWaitTimeoutTots,
    stWaitResetDisp,
    stNoServer,
    stUnknown,
    stWaitSolicitID,
    stWaitReadCassRedispense,
    stWaitReject,
    stWaitRejectInit,
    stWaitLiftsUp,
    stWaitKey,
    stLast
};
constexpr int DispenserStateCount = stLast + 1; // 31

// The display name of a state ("" for stLast and for anything outside the enumeration).
std::string DispenserStateName(TDispenserState s);

// Stored in the site database as its ordinal.
enum TCannisterStatus { canOK, canEmpty, canFatal, canNotUsed, canLow, CanTest, canUnknown };
constexpr int CannisterStatusCount = canUnknown + 1; // 7

// The display name of a status ("Unknown" for anything outside the enumeration).
std::string CannisterStatusName(TCannisterStatus s);
// True when a stored number is one of the seven statuses.
bool CannisterStatusValid(std::int64_t raw);

class TDispenser;

class TCannister {
public:
    explicit TCannister(TDispenser* owner);
    TCannister(const TCannister&) = delete;
    TCannister& operator=(const TCannister&) = delete;

    TCannisterStatus State() const { return FState; }
    // Traces "Setting cannister <ID> to <name>" through the owner when the value changes.
    void SetState(TCannisterStatus value);
    // Sets the status from a stored number; a number outside the seven statuses becomes canUnknown
    // and its raw value is traced.
    void SetStateFromStored(std::int64_t raw);

    std::int32_t HostCycleCount() const { return FHostCycleCount; }
    // Traces "Can ID <ID> Host Cyc going from <old> to <new>" through the owner when it changes.
    void SetHostCycleCount(std::int32_t value);

    TDispenser* Dispenser;            // not owned
    std::int32_t Position = 0;        // nothing sets it
    std::int32_t ID = 0;              // cassette id, matched against the database's ids
    TMoney Denom = 0;                 // value of one item
    std::int32_t AddCount = 0;        // items added by refills since the host's last reset
    std::int32_t HostStartCount = 0;  // the host's starting count
    std::int32_t TermCycleCount = 0;  // cumulative items the device reports as paid out
    std::int32_t TermDivertCount = 0; // items diverted

private:
    TCannisterStatus FState = canOK;
    std::int32_t FHostCycleCount = 0;
};

class TDispenser {
public:
    // Four cannisters at positions 1 to 4 with ID 1 to 4; state stReady; DeviceID 0. No trace.
    TDispenser();
    virtual ~TDispenser();
    TDispenser(const TDispenser&) = delete;
    TDispenser& operator=(const TDispenser&) = delete;

    // The writer of fState: traces "Setting dispenser State to <name>" when the value changes.
    virtual void SetfState(TDispenserState value);
    TDispenserState fState() const { return FState; }
    TDispenserState State() const { return FState; }

    // Cannisters in position order; positions count from 1.
    std::vector<std::unique_ptr<TCannister>> CannisterList;
    std::string BankCode;
    std::int32_t DeviceID = 0;
    std::string Key; // never traced

    std::int32_t NumCannisters() const { return static_cast<std::int32_t>(CannisterList.size()); }

    // The cannister at a 1-based position; nullptr outside 1..NumCannisters.
    TCannister* GetCannister(std::int32_t position) const;
    // The first cannister in position order with this ID; nullptr when there is none.
    TCannister* CanByID(std::int32_t id) const;

    // Writes "Dev <DeviceID>: <msg>" to the trace.
    void DevTrace(const std::string& msg) const;

protected:
    void AddCannister();

private:
    TDispenserState FState = stReady;
};
