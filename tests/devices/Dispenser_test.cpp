/*
 * Checks the dispenser and cannister types: the ordinals and display names of the state and status
 * enums, the cannisters of a new TDispenser and of TCoinBase, and lookup by position and by ID. It
 * also checks which writers leave trace lines. TraceFixture starts a fresh trace per test. Its
 * Lines() drops the two header lines and everything up to each line's first ": ", so expectations
 * compare only the message text written since SetUp. The state, cannister status and host cycle
 * count writers trace only a change, while plain fields trace nothing. Stored status values
 * outside the enum become canUnknown, and the raw value is traced before the change.
 */
#include "TestRoot.h"
#include "devices/CoinDispenser.h"
#include "devices/Dispenser.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// A private root with a fresh trace in it; Lines() gives the messages written since StartTrace.
class TraceFixture : public ::testing::Test {
protected:
    // Without a trace file name, Lines() would read nothing and every empty-trace expectation
    // would pass without checking anything.
    void SetUp() override {
        StartTrace(Locations::TraceFile("dispenser.txt"), "");
        ASSERT_FALSE(TraceFileName().empty());
    }

    std::vector<std::string> Lines() const {
        std::istringstream in(ReadWholeFile(TraceFileName()));
        std::vector<std::string> out;
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            // The first two lines of every trace are its header, not messages, so they are skipped
            // before any other processing.
            if (++n <= 2)
                continue; // the two header lines
            // A trailing carriage return is dropped so the same expected strings match CRLF line
            // endings.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Only the text after the first ": " is kept, so an expected message such as "Dev 7:
            // Setting cannister 3 to Low" still carries its own "Dev n: " part. A line without ":
            // " is kept whole.
            const auto p = line.find(": ");
            out.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
        return out;
    }

    TestRoot root;
};

struct StateCase {
    TDispenserState state;
    int ordinal;
    const char* name;
};

// Ordinals run 0 to 30, and stLast is last and nameless. Two pairs share a display name
// (stWaitPresenter with stWaitPresent1, and stWaitReject with stWaitRejectInit), so a name does
// not identify a single state.
const StateCase StateCases[] = {
    {stReady, 0, "Ready"},
    {stDisconnected, 1, "Disconnected"},
    {stWaitUp, 2, "Waiting for Up response"},
    {stWaitDown, 3, "Waiting for Down response"},
    {stWaitSolStatus, 4, "Waiting for Status"},
    {stDown, 5, "Down"},
    {stWaitTranReply, 6, "Waiting for Transaction reply"},
    {stWaitDownLoad, 7, "Waiting for Down response (to begin load)"},
    {stWaitLoad, 8, "Loading..."},
    {stWaitConfig, 9, "Waiting for Config"},
    {stSupervisor, 10, "Supervisor mode"},
    {stWaitReset, 11, "Wait Reset"},
    {stWaitReadCassettes, 12, "Wait Read Cassettes"},
    {stWaitPresenter, 13, "Wait Present"},
    {stWaitTotals, 14, "Wait Totals"},
    {stWaitResetTotals, 15, "Wait Reset Totals"},
    {stWaitPresent1, 16, "Wait Present"},
    {stWaitTestDisp, 17, "Wait Test Dispense"},
    {stWaitTestReject, 18, "Wait Test Reject"},
    {stWaitDispTots, 19, "Wait Totals pre-Dispense"},
    {stWaitTimeoutTots, 20, "Wait Totals after Timeout"},
    {stWaitResetDisp, 21, "Wait for Reset on bad dispense"},
    {stNoServer, 22, "No Server"},
    {stUnknown, 23, "Unknown"},
    {stWaitSolicitID, 24, "Wait for ID"},
    {stWaitReadCassRedispense, 25, "Wait for Read Cassettes before redispense"},
    {stWaitReject, 26, "Waiting for notes to be rejected"},
    {stWaitRejectInit, 27, "Waiting for notes to be rejected"},
    {stWaitLiftsUp, 28, "Waiting for Lifts Up"},
    {stWaitKey, 29, "Waiting for new key"},
    {stLast, 30, ""},
};

struct StatusCase {
    TCannisterStatus status;
    int ordinal;
    const char* name;
};

const StatusCase StatusCases[] = {
    {canOK, 0, "OK"},   {canEmpty, 1, "Empty"},  {canFatal, 2, "Fatal"},     {canNotUsed, 3, "Not Used"},
    {canLow, 4, "Low"}, {CanTest, 5, "Testing"}, {canUnknown, 6, "Unknown"},
};

} // namespace

TEST(DispenserNames, EveryStateHasItsOrdinalAndDisplayName) {
    // Both counts include stLast. A state added anywhere must therefore update this table and
    // DispenserStateCount together.
    ASSERT_EQ(std::size(StateCases), 31u);
    ASSERT_EQ(DispenserStateCount, 31);
    for (const auto& c : StateCases) {
        SCOPED_TRACE(c.ordinal);
        EXPECT_EQ(static_cast<int>(c.state), c.ordinal);
        EXPECT_EQ(DispenserStateName(c.state), c.name);
    }
    // 31 is one past stLast and -1 is below zero. Both are outside the enum and must yield the
    // empty name.
    EXPECT_EQ(DispenserStateName(static_cast<TDispenserState>(31)), "");
    EXPECT_EQ(DispenserStateName(static_cast<TDispenserState>(-1)), "");
}

TEST(DispenserNames, EveryCannisterStatusHasItsOrdinalAndDisplayName) {
    ASSERT_EQ(std::size(StatusCases), 7u);
    for (const auto& c : StatusCases) {
        SCOPED_TRACE(c.ordinal);
        EXPECT_EQ(static_cast<int>(c.status), c.ordinal);
        EXPECT_EQ(CannisterStatusName(c.status), c.name);
        // Every ordinal from 0 to 6 is a valid stored status.
        EXPECT_TRUE(CannisterStatusValid(c.ordinal));
    }
    // The out-of-range 7 is named "Unknown", like canUnknown, yet CannisterStatusValid rejects it.
    // A valid status therefore cannot be inferred from its name.
    EXPECT_EQ(CannisterStatusName(static_cast<TCannisterStatus>(7)), "Unknown");
    EXPECT_FALSE(CannisterStatusValid(7));
    EXPECT_FALSE(CannisterStatusValid(-1));
}

TEST_F(TraceFixture, NewDispenserHasFourCleanCannistersAndWritesNothing) {
    TDispenser d;
    EXPECT_EQ(d.State(), stReady);
    EXPECT_EQ(d.DeviceID, 0);
    ASSERT_EQ(d.NumCannisters(), 4);
    // Positions are 1-based. Each cannister starts with its ID equal to its position, a back
    // pointer to its dispenser, status canOK and every count zero, while its Position field stays
    // 0.
    for (int pos = 1; pos <= 4; ++pos) {
        SCOPED_TRACE(pos);
        TCannister* c = d.GetCannister(pos);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->ID, pos);
        EXPECT_EQ(c->Dispenser, &d);
        EXPECT_EQ(c->Position, 0);
        EXPECT_EQ(c->State(), canOK);
        EXPECT_EQ(c->Denom, 0);
        EXPECT_EQ(c->HostCycleCount(), 0);
        EXPECT_EQ(c->AddCount, 0);
        EXPECT_EQ(c->HostStartCount, 0);
        EXPECT_EQ(c->TermCycleCount, 0);
        EXPECT_EQ(c->TermDivertCount, 0);
    }
    // Construction leaves the trace empty, so the initial state and status are not reported as
    // changes.
    EXPECT_TRUE(Lines().empty());
}

TEST(Dispenser, GetCannisterIsOneBasedAndNilOutsideTheList) {
    TDispenser d;
    // Position 0, negatives and NumCannisters()+1 all give null. Positions 1 and 4 map to the
    // front and back of CannisterList.
    EXPECT_EQ(d.GetCannister(0), nullptr);
    EXPECT_EQ(d.GetCannister(-1), nullptr);
    EXPECT_EQ(d.GetCannister(d.NumCannisters() + 1), nullptr);
    EXPECT_EQ(d.GetCannister(1), d.CannisterList.front().get());
    EXPECT_EQ(d.GetCannister(4), d.CannisterList.back().get());
}

TEST(Dispenser, CanByIDFindsTheLowestPositionOrNil) {
    TDispenser d;
    // Positions 2 and 4 both carry ID 9, and the lower position wins. ID 2 is no longer found
    // because position 2 was renumbered, and ID 0 was never assigned.
    d.GetCannister(2)->ID = 9;
    d.GetCannister(4)->ID = 9;
    EXPECT_EQ(d.CanByID(9), d.GetCannister(2));
    EXPECT_EQ(d.CanByID(3), d.GetCannister(3));
    EXPECT_EQ(d.CanByID(2), nullptr);
    EXPECT_EQ(d.CanByID(0), nullptr);
}

TEST_F(TraceFixture, StateWriterTracesOnlyAChange) {
    TDispenser d;
    d.DeviceID = 7;
    // The dispenser already holds stReady, so this call writes nothing. The repeated stDown
    // further down is silent too, leaving exactly two lines.
    d.SetfState(stReady);
    EXPECT_TRUE(Lines().empty());
    d.SetfState(stDown);
    EXPECT_EQ(d.State(), stDown);
    // fState() and State() read the same value.
    EXPECT_EQ(d.fState(), stDown);
    d.SetfState(stDown);
    d.SetfState(stWaitLoad);
    // Messages use the display name, so stWaitLoad appears as "Loading...".
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Dev 7: Setting dispenser State to Down",
                                                 "Dev 7: Setting dispenser State to Loading..."}));
}

TEST_F(TraceFixture, CannisterStateWriterTracesOnlyAChange) {
    TDispenser d;
    d.DeviceID = 7;
    TCannister* c = d.CanByID(3);
    // canOK is the initial status, so this call is silent. The cannister was found by ID 3, and
    // that ID appears in the message.
    c->SetState(canOK);
    c->SetState(canLow);
    c->SetState(canLow);
    EXPECT_EQ(c->State(), canLow);
    EXPECT_EQ(Lines(), std::vector<std::string>{"Dev 7: Setting cannister 3 to Low"});
}

TEST_F(TraceFixture, HostCycleCountWriterTracesOnlyAChange) {
    TDispenser d;
    d.DeviceID = 7;
    TCannister* c = d.CanByID(2);
    // The message holds both old and new counts. Going 0 to 5 and back gives two lines, and the
    // repeated 0 gives none.
    c->SetHostCycleCount(5);
    c->SetHostCycleCount(0);
    c->SetHostCycleCount(0);
    EXPECT_EQ(c->HostCycleCount(), 0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Dev 7: Can ID 2 Host Cyc going from 0 to 5",
                                                 "Dev 7: Can ID 2 Host Cyc going from 5 to 0"}));
}

TEST_F(TraceFixture, PlainFieldsWriteNoTrace) {
    TDispenser d;
    TCannister* c = d.GetCannister(1);
    c->ID = 11;
    // The cannister's ID, Denom and counts, and the dispenser's DeviceID, Key and BankCode, are
    // plain fields: assigning any of them writes no trace line.
    c->Denom = 25 * MoneyCent;
    c->AddCount = 3;
    c->HostStartCount = 4;
    c->TermCycleCount = 5;
    c->TermDivertCount = 6;
    d.DeviceID = 3;
    d.Key = "secret";
    d.BankCode = "B1";
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TraceFixture, StoredStatusInRangeGoesThroughTheWriter) {
    for (const auto& c : StatusCases) {
        TDispenser d;
        d.DeviceID = 4;
        // Each iteration uses a fresh dispenser, so every stored ordinal starts from canOK. Only a
        // value that differs from it leaves a line.
        d.GetCannister(1)->SetStateFromStored(c.ordinal);
        EXPECT_EQ(d.GetCannister(1)->State(), c.status);
    }
    // Only the six that differ from canOK were traced, each with its display name.
    std::vector<std::string> expected;
    // canOK is skipped because storing it changes nothing. The six remaining names appear in
    // ordinal order.
    for (const auto& c : StatusCases)
        if (c.status != canOK)
            expected.push_back(std::string("Dev 4: Setting cannister 1 to ") + c.name);
    EXPECT_EQ(Lines(), expected);
}

TEST_F(TraceFixture, StoredStatusOutOfRangeBecomesUnknownWithItsRawValueTraced) {
    // The raw values are checked as a whole. 7 is one past the last status, -1 is negative, and
    // 4294967296 is 2^32, whose low 32 bits are all zero, the ordinal of canOK.
    const std::int64_t raws[] = {7, -1, 255, 4294967296LL};
    for (std::int64_t raw : raws) {
        SCOPED_TRACE(raw);
        TDispenser d;
        d.DeviceID = 2;
        TCannister* c = d.CanByID(4);
        c->SetStateFromStored(raw);
        EXPECT_EQ(c->State(), canUnknown);
    }
    const auto lines = Lines();
    // Each raw value writes two lines: first one holding the raw number, then the change to
    // Unknown.
    ASSERT_EQ(lines.size(), 2 * std::size(raws));
    for (std::size_t i = 0; i < std::size(raws); ++i) {
        EXPECT_NE(lines[2 * i].find("Dev 2: "), std::string::npos);
        // The raw value must appear with a space before it and a comma after it, so that 7 is not
        // matched inside 255 or another number.
        EXPECT_NE(lines[2 * i].find(" " + std::to_string(raws[i]) + ","), std::string::npos) << lines[2 * i];
        EXPECT_EQ(lines[2 * i + 1], "Dev 2: Setting cannister 4 to Unknown");
    }
}

TEST_F(TraceFixture, StoredStatusOutOfRangeOnAnUnknownCannisterTracesOnlyTheRawValue) {
    TDispenser d;
    TCannister* c = d.GetCannister(2);
    // The explicit SetState writes the first line, with DeviceID still 0. The stored 42 then finds
    // the cannister already Unknown, so only its raw value is traced.
    c->SetState(canUnknown);
    c->SetStateFromStored(42);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Dev 0: Setting cannister 2 to Unknown");
    EXPECT_NE(lines[1].find("42"), std::string::npos);
}

TEST_F(TraceFixture, CoinBaseHasEightCannistersAndInheritsTheStateWriter) {
    TCoinBase d;
    // TCoinBase holds eight cannisters with positions and IDs 1 to 8, and position 9 gives null.
    ASSERT_EQ(d.NumCannisters(), 8);
    for (int pos = 1; pos <= 8; ++pos) {
        ASSERT_NE(d.GetCannister(pos), nullptr);
        EXPECT_EQ(d.GetCannister(pos)->ID, pos);
        EXPECT_EQ(d.GetCannister(pos)->Dispenser, &d);
    }
    EXPECT_EQ(d.GetCannister(9), nullptr);
    // Called through a TDispenser reference, the inherited state writer traces the same message as
    // for a plain dispenser.
    TDispenser& base = d;
    base.SetfState(stDown);
    EXPECT_EQ(Lines(), std::vector<std::string>{"Dev 0: Setting dispenser State to Down"});
}
