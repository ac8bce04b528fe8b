/*
 * Tests a coin dispenser device and the driver loader that finds its control library. Each fixture
 * test writes a scenario file and then constructs a TCoinXpress, which creates its TQ0100 control
 * from the drivers folder named in the environment. The test then checks the cannisters, the
 * control's answers and the trace lines. The Lines helper turns the trace file into bare message
 * text, so expectations can compare strings directly. The DriverLoader tests cover the search
 * folder, refusal of names with a folder, symbol lookup and the default folder under the root.
 */
#include "EnvGuard.h"
#include "TestRoot.h"
#include "devices/CoinDispenser.h"
#include "imports/DriverLoader.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A private root with a fresh trace, the simulator's folder as the drivers folder and a scenario
// file that each test writes.
class CoinFixture : public ::testing::Test {
protected:
    // Restarting the trace here gives each test its own empty trace, which is what lets tests such
    // as the first one expect no lines at all.
    void SetUp() override {
        StartTrace(Locations::TraceFile("coin.txt"), "");
        ASSERT_FALSE(TraceFileName().empty());
    }

    // Writes to the path the scenario guard names; it must run before a TCoinXpress is built,
    // since the control reads the scenario when it is created.
    void Scenario(const std::string& text) { root.write("/etc/tq0100.scenario", text); }

    // Returns trace messages with the header dropped, any trailing carriage return removed and
    // everything up to the first ": " cut. For example, a line "x: Dev 0: text" comes back as "Dev
    // 0: text".
    std::vector<std::string> Lines() const {
        std::istringstream in(ReadWholeFile(TraceFileName()));
        std::vector<std::string> out;
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            if (++n <= 2)
                continue; // the two header lines
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const auto p = line.find(": ");
            out.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
        return out;
    }

    // Reads each hopper's count through GetBinHistory in order from hopper 0. Because each count
    // starts at -1, a call that never writes the count shows up in the returned vector.
    std::vector<std::int32_t> History(ITQ0100& ax, int hoppers) {
        std::vector<std::int32_t> out;
        for (int h = 0; h < hoppers; ++h) {
            std::int32_t count = -1;
            EXPECT_EQ(ax.GetBinHistory(static_cast<std::int16_t>(h), count), tqOK);
            out.push_back(count);
        }
        return out;
    }

    // Members are initialized in declaration order, so root must come first: the scenario guard's
    // initializer calls root.at.
    TestRoot root;
    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenario{"KIOVAHUB_TQ0100_SCENARIO", root.at("/etc/tq0100.scenario")};
};

bool Contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

} // namespace

// Even with a valid scenario, construction alone leaves eight zeroed cannisters numbered 1 to 8
// and writes nothing to the trace.
TEST_F(CoinFixture, NewCoinXpressHasEightCleanCannistersAndItsControl) {
    Scenario("hoppers=5,10,25,100\n");
    TCoinXpress d;
    ASSERT_NE(d.AXControl, nullptr);
    EXPECT_EQ(d.State(), stReady);
    EXPECT_EQ(d.DeviceID, 0);
    ASSERT_EQ(d.NumCannisters(), 8);
    for (int pos = 1; pos <= 8; ++pos) {
        SCOPED_TRACE(pos);
        const TCannister* c = d.GetCannister(pos);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->ID, pos);
        EXPECT_EQ(c->State(), canOK);
        EXPECT_EQ(c->Denom, 0);
        EXPECT_EQ(c->HostCycleCount(), 0);
        EXPECT_EQ(c->TermCycleCount, 0);
        EXPECT_EQ(c->AddCount, 0);
        EXPECT_EQ(c->HostStartCount, 0);
        EXPECT_EQ(c->TermDivertCount, 0);
    }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(CoinFixture, ControlThatFailsToCreateLeavesTheDispenserWithoutIt) {
    Scenario("create=fail\ncreate_error=hopper bus not answering\n");
    TCoinXpress d;
    EXPECT_EQ(d.AXControl, nullptr);
    EXPECT_EQ(d.NumCannisters(), 8);
    EXPECT_EQ(Lines(),
              std::vector<std::string>{"Dev 0: ***Error creating TQ0100 activex: hopper bus not answering"});
}

// This inner guard points the scenario variable at a file that does not exist, replacing the
// fixture's path for this test only.
TEST_F(CoinFixture, UnreadableScenarioIsACreationFailure) {
    EnvGuard missing("KIOVAHUB_TQ0100_SCENARIO", root.at("/etc/no-such.scenario"));
    TCoinXpress d;
    EXPECT_EQ(d.AXControl, nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "Dev 0: ***Error creating TQ0100 activex: cannot read scenario "));
}

// The error line must start with the fixed prefix, contain the library path and be longer than
// both together, so some text from the loader has to follow.
TEST_F(CoinFixture, BrokenControlLibraryIsReportedWithTheLoadersText) {
    // A library in the drivers folder that is not a shared object at all.
    root.write("/drivers/libtq0100.so", "not a library\n");
    EnvGuard broken("KIOVAHUB_DRIVERS", root.at("/drivers"));
    TCoinXpress d;
    EXPECT_EQ(d.AXControl, nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "Dev 0: ***Error creating TQ0100 activex: ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_TRUE(Contains(lines[0], root.at("/drivers/libtq0100.so"))) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size() + root.at("/drivers/libtq0100.so").size());
}

TEST_F(CoinFixture, ConfigurationFromTheControlBecomesTheDenominations) {
    Scenario("model=TQ0100\nhoppers=5,10,25,100\n");
    TCoinXpress d;
    ASSERT_NE(d.AXControl, nullptr);
    std::string config;
    EXPECT_EQ(d.AXControl->GetBinConfiguration(config), tqOK);
    EXPECT_EQ(config, "TQ0100=5-10-25-100");
    EXPECT_EQ(d.ApplyBinConfiguration(config), 4);
    // The control's hopper values 5, 10, 25 and 100 become cannister denominations 500, 1000, 2500
    // and 10000, which is one hundred times each. Positions 5 to 8 stay 0.
    const TMoney expected[8] = {500, 1000, 2500, 10000, 0, 0, 0, 0};
    for (int pos = 1; pos <= 8; ++pos)
        EXPECT_EQ(d.GetCannister(pos)->Denom, expected[pos - 1]) << pos;
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Denoms: 5-10-25-100", "Num Bins=4"}));
}

// One row of BinConfigurationTexts. Bins is the expected return value. Denoms lists the expected
// denominations from position 1, and positions past its end must keep the marker 7.
struct ConfigCase {
    const char* text;
    std::int32_t bins;
    std::vector<TMoney> denoms; // positions 1..8; empty: unchanged
    const char* traced;         // part of the extra line, or nullptr for none
};

// Each row checks the count and denominations that ApplyBinConfiguration produces, plus its trace.
// The trace is always a "Denoms: " line, then an optional explanatory line, then "Num Bins=".
// Every failing text returns 0 and leaves all eight markers in place. "X=1-2-...-10" fills only 8
// positions and also traces that 10 hoppers were named.
TEST_F(CoinFixture, BinConfigurationTexts) {
    const ConfigCase cases[] = {
        {"TQ0100=25", 1, {2500}, nullptr},
        {"X=5-10=junk", 2, {500, 1000}, nullptr},
        {"X= 5 -10", 2, {500, 1000}, nullptr},
        {"X=0-25", 2, {0, 2500}, nullptr},
        {"X=", 0, {}, nullptr},
        {"X=1-2-3-4-5-6-7-8-9-10", 8, {100, 200, 300, 400, 500, 600, 700, 800}, "names 10 hoppers"},
        {"5-10-25", 0, {}, "no \"=\""},
        {"", 0, {}, "no \"=\""},
        {"X=5-ten-25", 0, {}, "\"ten\""},
        {"X=5--25", 0, {}, "denomination 2"},
        {"X=-5", 0, {}, "denomination 1"},
        {"X=5-2.5", 0, {}, "\"2.5\""},
        {"X=5-99999999999", 0, {}, "\"99999999999\""},
        {"X=1-2-3-4-5-6-7-8-x", 0, {}, "denomination 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StartTrace(Locations::TraceFile("coin.txt"), "");
        // Counts the lines already present so that only the lines added by this row are compared
        // below.
        const std::size_t before = Lines().size();
        TCoinBase d;
        for (int pos = 1; pos <= 8; ++pos)
            d.GetCannister(pos)->Denom = 7; // marks "unchanged"
        EXPECT_EQ(d.ApplyBinConfiguration(c.text), c.bins);
        for (int pos = 1; pos <= 8; ++pos) {
            const TMoney want = pos <= static_cast<int>(c.denoms.size()) ? c.denoms[pos - 1] : 7;
            EXPECT_EQ(d.GetCannister(pos)->Denom, want) << pos;
        }
        auto lines = Lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(lines.size(), c.traced ? 3u : 2u);
        EXPECT_EQ(lines.front().rfind("Denoms: ", 0), 0u);
        EXPECT_EQ(lines.back(), "Num Bins=" + std::to_string(c.bins));
        if (c.traced) {
            EXPECT_TRUE(Contains(lines[1], c.traced)) << lines[1];
        }
    }
}

// Pays largest coins first. 140 is 100+25+10+5, so each hopper's count rises by one. Then 70 is
// 25+25+10+10, which gives {1,3,3,1}. Paying 0 moves nothing, and ClearColumnHistory resets every
// count.
TEST_F(CoinFixture, PaymentTakesLargestCoinsFirstAndMovesTheCounts) {
    Scenario("hoppers=5,10,25,100\ncounts=10,10,10,10\n");
    TCoinXpress d;
    ASSERT_NE(d.AXControl, nullptr);
    ITQ0100& ax = *d.AXControl;
    EXPECT_EQ(History(ax, 4), (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(ax.DispenseByAmount(140), tqOK);
    EXPECT_EQ(History(ax, 4), (std::vector<std::int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(ax.DispenseByAmount(70), tqOK); // 25 + 25 + 10 + 10
    EXPECT_EQ(History(ax, 4), (std::vector<std::int32_t>{1, 3, 3, 1}));
    EXPECT_EQ(ax.DispenseByAmount(0), tqOK);
    EXPECT_EQ(History(ax, 4), (std::vector<std::int32_t>{1, 3, 3, 1}));
    EXPECT_EQ(ax.ClearColumnHistory(), tqOK);
    EXPECT_EQ(History(ax, 4), (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(ax.DispenseByAmount(5), tqOK);
    EXPECT_EQ(History(ax, 4), (std::vector<std::int32_t>{1, 0, 0, 0}));
}

// History starts at {4,0}. For 75, the one 25 and both 10s are paid, which is 45, leaving 30
// short, so the counts become {6,1}. After that both hoppers are empty, so paying 10 moves
// nothing.
TEST_F(CoinFixture, EmptyHopperPaysWhatItCanAndReportsTheShortfall) {
    Scenario("hoppers=10,25\ncounts=2,1\nhistory=4,0\n");
    TCoinXpress d;
    ASSERT_NE(d.AXControl, nullptr);
    ITQ0100& ax = *d.AXControl;
    EXPECT_EQ(History(ax, 2), (std::vector<std::int32_t>{4, 0}));
    EXPECT_EQ(ax.DispenseByAmount(75), tqShortPaid); // 25 + 10 + 10 paid, 30 short
    EXPECT_EQ(History(ax, 2), (std::vector<std::int32_t>{6, 1}));
    EXPECT_EQ(ax.DispenseByAmount(10), tqShortPaid); // both hoppers empty now
    EXPECT_EQ(History(ax, 2), (std::vector<std::int32_t>{6, 1}));
}

// With dispense=fail the control reports a hardware fault and no hopper count moves.
TEST_F(CoinFixture, ControlThatFailsToPayPaysNothing) {
    Scenario("hoppers=25\ncounts=5\ndispense=fail\n");
    TCoinXpress d;
    ASSERT_NE(d.AXControl, nullptr);
    EXPECT_EQ(d.AXControl->DispenseByAmount(50), tqHardwareFault);
    EXPECT_EQ(History(*d.AXControl, 1), std::vector<std::int32_t>{0});
}

// The log records every call in order, refused ones included. An unknown hopper sets the count to
// 0. With a single 25 hopper, 35 pays 25 and is 10 short.
TEST_F(CoinFixture, ControlAnswersTheSetupCallsAndRefusesUnknownHoppers) {
    Scenario("hoppers=25\nlog=" + root.at("/calls.log") + "\n");
    TCoinXpress d;
    ASSERT_NE(d.AXControl, nullptr);
    ITQ0100& ax = *d.AXControl;
    ax.SetCommunicationChannel(true);
    EXPECT_EQ(ax.SetProtocol(0), tqOK);
    EXPECT_EQ(ax.SetProtocol(7), tqBadArgument);
    ax.SetCommBaud(3);
    EXPECT_EQ(ax.ClearSensorStatus(), tqOK);
    EXPECT_EQ(ax.ClearMachineStatus(), tqOK);
    std::int32_t count = 99;
    EXPECT_EQ(ax.GetBinHistory(1, count), tqBadHopper);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ax.GetBinHistory(-1, count), tqBadHopper);
    EXPECT_EQ(ax.DispenseByAmount(-5), tqBadArgument);
    EXPECT_EQ(ax.DispenseByAmount(35), tqShortPaid);
    EXPECT_EQ(root.read("/calls.log"),
              "CommunicationChannel 1\nSetProtocol 0\nSetProtocol 7\nCommBaud 3\nClearSensorStatus\n"
              "ClearMachineStatus\nGetBinHistory 1\nGetBinHistory -1\nDispenseByAmount -5\n"
              "DispenseByAmount 35\n");
}

// The config line comes back exactly as written. Because it has no "=", applying it yields 0 bins.
TEST_F(CoinFixture, ScenarioTextGivesTheConfigurationAsWritten) {
    Scenario("hoppers=5,10\nconfig=TQ0100 5-10\n");
    TCoinXpress d;
    ASSERT_NE(d.AXControl, nullptr);
    std::string config;
    d.AXControl->GetBinConfiguration(config);
    EXPECT_EQ(config, "TQ0100 5-10");
    EXPECT_EQ(d.ApplyBinConfiguration(config), 0);
}

// A negative count makes creation fail, and the error quotes the offending line and gives its line
// number, here 2.
TEST_F(CoinFixture, BadScenarioLineIsACreationFailureNamingTheLine) {
    Scenario("hoppers=5,10\ncounts=3,-1\n");
    TCoinXpress d;
    EXPECT_EQ(d.AXControl, nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "line 2: \"counts=3,-1\"")) << lines[0];
}

// The first control empties its single coin. A second control built from the same scenario can pay
// again, so stock does not carry over from one control to the next.
TEST_F(CoinFixture, EachControlStartsFromTheScenariosStock) {
    Scenario("hoppers=25\ncounts=1\n");
    {
        TCoinXpress first;
        ASSERT_NE(first.AXControl, nullptr);
        EXPECT_EQ(first.AXControl->DispenseByAmount(25), tqOK);
        EXPECT_EQ(first.AXControl->DispenseByAmount(25), tqShortPaid);
    }
    TCoinXpress second;
    ASSERT_NE(second.AXControl, nullptr);
    EXPECT_EQ(second.AXControl->DispenseByAmount(25), tqOK);
}

// Reaching FAIL means the load succeeded. The EDriverError message must name the library that was
// not found.
TEST(DriverLoader, MissingLibraryReportsTheLoadersText) {
    TestRoot root;
    EnvGuard drivers("KIOVAHUB_DRIVERS", root.at("/empty-drivers"));
    try {
        TDriverLibrary lib("libkiova-no-such-driver.so");
        FAIL() << "loaded " << lib.Path();
    } catch (const EDriverError& e) {
        EXPECT_TRUE(Contains(e.what(), "libkiova-no-such-driver.so")) << e.what();
    }
}

// Absolute paths, relative paths with a folder and the empty name are all rejected with
// EDriverError.
TEST(DriverLoader, NameWithAFolderIsRefused) {
    TestRoot root;
    EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
    EXPECT_THROW(TDriverLibrary(SimDir() + "/libtq0100.so"), EDriverError);
    EXPECT_THROW(TDriverLibrary("../sim/libtq0100.so"), EDriverError);
    EXPECT_THROW(TDriverLibrary(""), EDriverError);
}

// The path is built by joining DriversDir and the library name directly. Resolving an unknown
// symbol throws, and the message names that symbol.
TEST(DriverLoader, LoadsFromTheDriversFolderAndResolvesSymbols) {
    TestRoot root;
    EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
    TDriverLibrary lib(TQ0100Library);
    EXPECT_EQ(lib.Path(), Locations::DriversDir() + TQ0100Library);
    EXPECT_NE(lib.Resolve(TQ0100CreateSymbol), nullptr);
    EXPECT_NE(lib.ResolveAs<TQ0100DestroyFn>(TQ0100DestroySymbol), nullptr);
    try {
        lib.Resolve("tq0100_no_such_entry");
        FAIL() << "resolved a missing symbol";
    } catch (const EDriverError& e) {
        EXPECT_TRUE(Contains(e.what(), "tq0100_no_such_entry")) << e.what();
    }
}

// With the drivers variable unset, the loader looks under the root's default drivers folder, so a
// copy of the simulator library is placed there. Because the scenario variable is set empty, the
// control falls back to its built-in stock. The object from create is released through the
// matching destroy.
TEST(DriverLoader, DriversFolderDefaultsUnderTheRoot) {
    TestRoot root;
    EnvGuard drivers("KIOVAHUB_DRIVERS", std::nullopt);
    root.write("/opt/kiovahub/drivers/libtq0100.so", ReadWholeFile(SimDir() + "/libtq0100.so"));
    TDriverLibrary lib(TQ0100Library);
    EXPECT_EQ(lib.Path(), root.at("/opt/kiovahub/drivers/libtq0100.so"));
    auto create = lib.ResolveAs<TQ0100CreateFn>(TQ0100CreateSymbol);
    auto destroy = lib.ResolveAs<TQ0100DestroyFn>(TQ0100DestroySymbol);
    EnvGuard noScenario("KIOVAHUB_TQ0100_SCENARIO", "");
    ITQ0100* ax = create(nullptr, 0);
    ASSERT_NE(ax, nullptr);
    std::string config;
    ax->GetBinConfiguration(config);
    EXPECT_EQ(config, "TQ0100=5-10-25-100"); // the simulator's stock without a scenario
    destroy(ax);
}
