// The coin dispenser run against the simulated coin-hopper control (loaded through the driver loader)
// and the embedded site database.
#include "DatabaseThreadStandIn.h"
#include "EngineFixture.h"
#include "EnvGuard.h"
#include "PumpUntil.h"
#include "RecordingConnection.h"
#include "TestPort.h"
#include "TestRoutes.h"
#include "devices/CoinDispenser.h"
#include "engine/SharedObject.h"
#include "engine/Startup.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/TranRecord.h"
#include "engine/tickets/CoinRun.h"
#include "support/SettingsStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QVariant>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

// Tests the coin dispenser end to end. Each test writes a scenario file for the simulated hopper
// control and seeds the site database with the rows of dev 7. It then starts the engine and drives
// it through change payments, wizard commands or a ticket sent over TCP. The fixture's helpers
// read back the control's call log, the engine's trace lines with their prefix cut off, and
// bill_counts columns through a separate Qt SQLite connection named "coinrun-test". scenario and
// seedDatabase must come before start, because setup reads the hoppers and the stored rows at that
// point. Looping tests reset the engine and the database before each case.
constexpr TMoney cents(int c) {
    return static_cast<TMoney>(c) * MoneyCent;
}

// Splits on '\n' and drops a trailing '\r', so CRLF log lines compare equal to plain strings.
// getline yields no empty last element after a final newline, so "a\nb\n" gives two lines and ""
// gives none.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

// True when every line of `want` occurs in `lines`, in this order.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    // Subsequence match: `at` advances only on an exact match, so other lines may sit between the
    // wanted ones. For example, want {A, C} is found in {A, B, C}, but want {C, A} is not. An
    // empty `want` is always found.
    size_t at = 0;
    for (const auto& l : lines)
        if (at < want.size() && l == want[at])
            ++at;
    return at == want.size();
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    // Compares whole lines only, so a wanted line must match the entire trimmed text, not a part
    // of it.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Builds the text printed when an order or contains check fails, one line per entry.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// bill_counts of the coin dispenser (dev_id 7): start, cycle, added and status per cassette 1..4.
const char* kSeedRows[] = {
    "insert into devices (dev_id, online) values (7, 0)",
    "insert into devices (dev_id, online) values (0, 1)",
    "insert into denoms (dev_id, cassette_id, denomination) values (7, 1, 0), (7, 2, 1000), (7, 3, 2500), "
    "(7, 4, 5000)",
    "insert into bill_counts (dev_id, cassette_id, host_start_count, host_cycle_count, dev_cycle_count, "
    "dev_divert_count, added_count, status) values "
    "(7, 1, 100, 11, 0, 0, 1, 0), (7, 2, 200, 12, 0, 0, 2, 0), (7, 3, 300, 13, 0, 2, 3, 4), "
    "(7, 4, 400, 14, 0, 0, 4, 0)",
};

} // namespace

// Gives each test its own root holding settings, site database, scenario and control log. The
// fixture's members point the driver loader and the scenario variable into that root.
class CoinRunTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The pause is zero here so tests do not wait; TearDown clears it with reset() for
        // whatever runs next.
        routes().OpenPause = std::chrono::milliseconds(0);
    }
    void TearDown() override {
        routes().OpenPause.reset();
        // The named connection is dropped before the fixture tears the root down, so no open
        // handle outlives the database file.
        if (QSqlDatabase::contains("coinrun-test"))
            QSqlDatabase::removeDatabase("coinrun-test");
        EngineFixture::TearDown();
    }

    // The control's scenario; every call it gets is logged.
    void scenario(const std::string& text) {
        // The log path is appended after the scenario text, so the control writes its calls to the
        // file controlCalls reads.
        root.write("/etc/tq0100.scenario", text + "\nlog=" + root.at("/var/log/tq0100.log") + "\n");
    }
    // One entry per call, in the order the control received them.
    std::vector<std::string> controlCalls() const { return splitLines(root.read("/var/log/tq0100.log")); }
    // Truncating the log lets a later check see only the calls made after this point.
    void forgetControlCalls() const { root.write("/var/log/tq0100.log", ""); }

    // An empty site database, its write-ahead log gone with it; the test's own connection is closed first,
    // so that nothing writes the old pages back.
    void freshDatabase() {
        if (QSqlDatabase::contains("coinrun-test"))
            QSqlDatabase::removeDatabase("coinrun-test");
        // "" removes the main file; "-wal" and "-shm" are SQLite's write-ahead and shared-memory
        // companions, which would otherwise restore old pages.
        for (const char* f : {"", "-wal", "-shm"})
            std::filesystem::remove(root.at(std::string("/var/lib/kiovahub/site.db") + f));
        // The path is recreated as an empty file so the engine finds a database to open and build
        // tables in.
        root.write("/var/lib/kiovahub/site.db", "");
    }

    // The site database with its tables and the coin dispenser's rows, made before the engine starts.
    void seedDatabase() {
        {
            // The block closes the engine-side connection before the seed rows go in, so the
            // tables are on disk when sql() opens the test's own connection.
            const DatabaseThreadStandIn asTheEngine; // the tables as the engine's connection makes them
            TCDDB db("");
            TSettingsStore unused;
            // OpenDatabase creates the tables. ASSERT_TRUE in this helper returns only from
            // seedDatabase, so callers still go on to start().
            ASSERT_TRUE(db.OpenDatabase(unused));
            db.Close();
        }
        // Inserts dev 7 offline, dev 0 online, four denominations and four bill_counts rows, in
        // that order.
        for (const char* s : kSeedRows)
            sql(s);
    }

    // KiovaHub on one no-encoder device that prints nothing (KiovaApp: one that prints), with the
    // embedded database.
    void start(bool service = true, const std::string& coin = "Type=2\r\nCoinDevID=7\r\n", int port = 0,
               const std::string& database = "Database Type=1\r\n") {
        // Port 0 gives a port section of Type=none. A nonzero port opens a TCP listener, which the
        // repeated-ticket test connects to.
        std::string portSection =
            port ? "Type=tcp\r\nPort=" + std::to_string(port) + "\r\n" : "Type=none\r\n";
        // The service run gets PrintFlag=0 and the desktop run PrintFlag=1. Coin and database
        // sections come from the caller, so cases can leave the database out or change the coin
        // type.
        seed("[Settings]\r\nDevices=1\r\n" + database + "[Coin Settings]\r\n" + coin +
             "[Device1]\r\nModel=10\r\nPrintFlag=" + (service ? "0" : "1") + "\r\nATMKey=" + kDeviceKey +
             "\r\n[Port1]\r\n" + portSection);
        // Startup decides from the service flag and the settings whether to set the dispenser up;
        // the trace is printed when it fails.
        ASSERT_TRUE(Startup(engine(), service)) << trace();
        // Lets queued engine work finish, so assertions see setup's database writes.
        settle();
    }

    TCoinXpress& coin() {
        // Tests that expect no dispenser check engine().CoinDispenser directly rather than calling
        // this.
        EXPECT_NE(engine().CoinDispenser, nullptr);
        return *engine().CoinDispenser;
    }
    // Positions are 1-based; tests read 1..8, and positions past the hopper count hold zeros.
    TCannister& can(int pos) { return *coin().GetCannister(pos); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // Only the first ": " is cut. A message that itself contains ": " keeps its own, e.g. "x:
        // Dev 7: Reset" becomes "Dev 7: Reset".
        for (const auto& l : splitLines(trace())) {
            auto p = l.find(": ");
            out.push_back(p == std::string::npos ? l : l.substr(p + 2));
        }
        return out;
    }
    // Lines written after an earlier lines().size().
    std::vector<std::string> linesSince(size_t mark) const {
        auto all = lines();
        // The mark is clamped to the current size, so a mark of 10 against 8 lines gives an empty
        // result instead of an out-of-range iterator.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }

    QSqlQuery sql(const std::string& statement) {
        // The connection is added again after freshDatabase or TearDown removed it. The name and
        // open are repeated on every call, so a re-added connection points at the same file.
        QSqlDatabase db = QSqlDatabase::contains("coinrun-test")
                              ? QSqlDatabase::database("coinrun-test")
                              : QSqlDatabase::addDatabase("QSQLITE", "coinrun-test");
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        db.open();
        QSqlQuery q(db);
        // A failed statement fails the test, but the query is still returned, so callers read no
        // rows from it.
        EXPECT_TRUE(q.exec(QString::fromStdString(statement)))
            << statement << ": " << q.lastError().text().toStdString();
        return q;
    }
    long long value(const std::string& statement) {
        QSqlQuery q = sql(statement);
        // -1 means no row came back, which keeps it apart from a stored 0 such as online = 0.
        return q.next() ? q.value(0).toLongLong() : -1;
    }
    // One bill_counts column of dev 7 for cassettes 1..4.
    std::vector<long long> column(const std::string& name) {
        std::vector<long long> out;
        // Ordering by cassette_id makes index 0 cassette 1, matching the expected vectors.
        QSqlQuery q = sql("select " + name + " from bill_counts where dev_id = 7 order by cassette_id");
        while (q.next())
            out.push_back(q.value(0).toLongLong());
        return out;
    }

    std::string wizard(const std::string& command) {
        // The recording connection collects what the engine sends back, and its `sent` text is the
        // reply the tests compare.
        auto host = std::make_shared<RecordingConnection>();
        ProcessWizardCommand(engine(), ReadHostCommand(command), host);
        settle();
        return host->sent;
    }

    // Returns AmountAuth after PayChange. A preset `authorised` shows whether it was overwritten:
    // whole amounts keep 777, and a payment with no dispenser or control sets 0.
    TMoney pay(TMoney requested, TMoney authorised = 0) {
        tTran T;
        T.AmountReq = requested;
        T.AmountAuth = authorised;
        engine().Routes().PayChange(T);
        settle();
        return T.AmountAuth;
    }

    // Both variables are set for the fixture's lifetime, before SetUp, so the driver loader finds
    // the simulated control and its scenario.
    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenarioFile{"KIOVAHUB_TQ0100_SCENARIO", root.at("/etc/tq0100.scenario")};
};

TEST_F(CoinRunTest, SetupTakesHopperCountsFromTheControlAndTheRestFromTheDatabase) {
    scenario("hoppers=5,10,25,100\nhistory=3,4,5,6");
    seedDatabase();
    start();

    // The trace must show the denominations and bin count read from the control before the stored
    // counts are loaded.
    const auto log = lines();
    EXPECT_TRUE(inOrder(log, {"Setting up coin dispenser...", "Denoms: 5-10-25-100", "Num Bins=4",
                              "Entering UpdateDenoms.", "Entering LoadCashSat for device 7"}))
        << joined(log);
    EXPECT_FALSE(contains(log, "No coin dispenser."));
    // The control is prepared for a USB connection before it is asked anything.
    const auto calls = controlCalls();
    // Six calls must come first: channel, protocol, baud, two status clears, then the bin
    // configuration query.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              (std::vector<std::string>{"CommunicationChannel 0", "SetProtocol 2", "CommBaud 3",
                                        "ClearSensorStatus", "ClearMachineStatus", "GetBinConfiguration"}));

    TCoinXpress& d = coin();
    EXPECT_EQ(d.DeviceID, 7);
    // Four hoppers in the scenario give four bins; positions 5 to 8 stay at zero.
    EXPECT_EQ(CoinBinCount(), 4);
    EXPECT_EQ(d.State(), stReady);
    const TMoney denoms[] = {cents(5), cents(10), cents(25), cents(100), 0, 0, 0, 0};
    // The term counts come from the scenario's history line, while start, host and added counts
    // come from the seeded rows.
    const int term[] = {3, 4, 5, 6, 0, 0, 0, 0};
    const int start[] = {100, 200, 300, 400, 0, 0, 0, 0};
    const int host[] = {11, 12, 13, 14, 0, 0, 0, 0};
    const int added[] = {1, 2, 3, 4, 0, 0, 0, 0};
    for (int pos = 1; pos <= 8; ++pos) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(can(pos).Denom, denoms[pos - 1]);
        EXPECT_EQ(can(pos).TermCycleCount, term[pos - 1]);
        EXPECT_EQ(can(pos).HostStartCount, start[pos - 1]);
        EXPECT_EQ(can(pos).HostCycleCount(), host[pos - 1]);
        EXPECT_EQ(can(pos).AddCount, added[pos - 1]);
    }
    // Cassette 3 is the seeded row with a nonzero status and divert count 2, and both reach the
    // cannister.
    EXPECT_EQ(can(3).State(), canLow);
    EXPECT_EQ(can(3).TermDivertCount, 2);
    // The control's denominations replace the stored ones; a stocked dispenser is online.
    EXPECT_EQ(value("select denomination from denoms where dev_id = 7 and cassette_id = 1"), cents(5));
    EXPECT_EQ(value("select denomination from denoms where dev_id = 7 and cassette_id = 4"), cents(100));
    // The seed stored 0, so the 1 here was written by setup.
    EXPECT_EQ(value("select online from devices where dev_id = 7"), 1);
}

TEST_F(CoinRunTest, SerialPortTypeSetsTheSerialChannelAndProtocol) {
    scenario("hoppers=5,10");
    seedDatabase();
    // PortType=1 changes the first two control calls from channel 0 and protocol 2.
    start(true, "Type=2\r\nCoinDevID=7\r\nPortType=1\r\n");
    const auto calls = controlCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "CommunicationChannel 1");
    EXPECT_EQ(calls[1], "SetProtocol 0");
}

TEST_F(CoinRunTest, DispenserWithoutDenominationsIsMarkedOffline) {
    struct Case {
        const char* scenario;
        int bins;
    };
    // All-zero hoppers still give two bins, but with no denomination. The configuration without
    // denominations, and the one with an unreadable "x", give no bins.
    const Case cases[] = {{"hoppers=0,0", 2}, {"config=TQ0100", 0}, {"config=TQ0100=5-x-25", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        resetEngine();
        freshDatabase();
        scenario(c.scenario);
        seedDatabase();
        // Online is set to 1 first so the test can see setup clear it.
        sql("update devices set online = 1 where dev_id = 7");
        start();
        ASSERT_NE(engine().CoinDispenser, nullptr);
        EXPECT_EQ(CoinBinCount(), c.bins);
        EXPECT_EQ(value("select online from devices where dev_id = 7"), 0);
        // The connection is dropped before the next case deletes and recreates the database file.
        if (QSqlDatabase::contains("coinrun-test"))
            QSqlDatabase::removeDatabase("coinrun-test");
    }
}

TEST_F(CoinRunTest, OnlyTheServiceWithCoinTypeTwoAndAnOpenDatabaseSetsTheDispenserUp) {
    struct Case {
        const char* name;
        bool service;
        std::string coin, database;
        bool setUp;
    };
    // A host name that cannot be resolved keeps the database closed.
    const Case cases[] = {
        {"service, type 2, database", true, "Type=2\r\nCoinDevID=7\r\n", "Database Type=1\r\n", true},
        {"desktop", false, "Type=2\r\nCoinDevID=7\r\n", "Database Type=1\r\n", false},
        {"type 3", true, "Type=3\r\nCoinDevID=7\r\n", "Database Type=1\r\n", false},
        {"no database", true, "Type=2\r\nCoinDevID=7\r\n", "", false},
    };
    scenario("hoppers=5,10,25,100");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetEngine();
        // The store is seeded only once, so each case starts from a store of its own.
        std::filesystem::remove(root.at("/var/lib/kiovahub/settings.db"));
        // The mark keeps the earlier cases' setup lines out of this case's checks.
        size_t mark = lines().size();
        start(c.service, c.coin, 0, c.database);
        EXPECT_EQ(engine().CoinDispenser != nullptr, c.setUp);
        const auto log = linesSince(mark);
        EXPECT_EQ(contains(log, "Setting up coin dispenser..."), c.setUp);
        EXPECT_EQ(contains(log, "No coin dispenser."), !c.setUp);
    }
}

// The database was down at start-up: the dispenser is set up when it first opens, not left out for the
// whole run.
TEST_F(CoinRunTest, DispenserSetUpWhenTheDatabaseFirstOpens) {
    scenario("hoppers=5,10,25,100");
    seedDatabase();
    // The test connection is closed so that the rename below moves a file nothing holds open.
    QSqlDatabase::removeDatabase("coinrun-test");
    // Shared so the clock lambda sees every later change to *now.
    auto now = std::make_shared<QDateTime>(QDate(2026, 3, 1), QTime(8, 0, 0));
    setClock([now] { return *now; });
    const std::string site = root.at("/var/lib/kiovahub/site.db");
    std::filesystem::rename(site, site + ".away");
    std::filesystem::create_directories(site); // a folder where the file should be: it cannot open
    start();
    // The database failed to open, so setup was skipped rather than run against a closed database.
    ASSERT_FALSE(engine().DBOpen);
    EXPECT_EQ(engine().CoinDispenser, nullptr);
    EXPECT_FALSE(contains(lines(), "Setting up coin dispenser..."));

    // The file is put back before the timer runs, so the next open attempt succeeds.
    std::filesystem::remove_all(site);
    std::filesystem::rename(site + ".away", site);
    *now = now->addSecs(6);
    // TimerProc is called directly, with the clock moved on, to trigger the reopen that sets the
    // dispenser up.
    engine().Shared->TimerProc();
    settle();
    ASSERT_TRUE(engine().DBOpen) << trace();
    ASSERT_NE(engine().CoinDispenser, nullptr) << trace();
    EXPECT_EQ(coin().DeviceID, 7);
    EXPECT_EQ(value("select online from devices where dev_id = 7"), 1);
    // Change is the part below a whole dollar: 740 cents leaves 40 cents, paid as 25 + 10 + 5.
    EXPECT_EQ(pay(cents(740)), cents(40));

    // Later opens do not set it up again.
    TCoinXpress* first = engine().CoinDispenser.get();
    *now = now->addSecs(1801);
    engine().Shared->TimerProc();
    settle();
    EXPECT_TRUE(traced("Refreshing database"));
    EXPECT_EQ(engine().CoinDispenser.get(), first);
}

TEST_F(CoinRunTest, WizardCommandsAndTheirReplies) {
    scenario("hoppers=5,10,25,100\nhistory=3,4,5,6");
    seedDatabase();
    start();
    struct Case {
        const char* command;
        std::string reply;
        TDispenserState state;
    };
    const std::string totals =
        "event=<termtots>dev_id=<7>termcycle1=<3>termcycle2=<4>termcycle3=<5>termcycle4=<6>"
        "termcycle5=<0>termcycle6=<0>termcycle7=<0>termcycle8=<0>!";
    // The cases run in order and state carries over: TOTALS after DOWN still reports Down.
    // Lowercase and spaced forms are accepted. Unknown or malformed commands reply nothing and
    // leave the state as it was.
    const Case cases[] = {
        {"COMMAND=<DOWN>", "event=<state>dev_id=<7>state=<5>!", stDown},
        {"COMMAND=<TOTALS>", totals, stDown},
        {"COMMAND=<UP>", "event=<state>dev_id=<7>state=<0>!", stReady},
        {"command=<down>", "event=<state>dev_id=<7>state=<5>!", stDown},
        {"COMMAND = < up >", "event=<state>dev_id=<7>state=<0>!", stReady},
        {"COMMAND=<Totals>", totals, stReady},
        {"COMMAND=<SHUTDOWN>", "", stReady},
        {"COMMAND=<DOWN NOW>", "", stReady},
        {"ENCODE PAYMENT_NBR=<1>AMOUNT=<2>", "", stReady},
        {"DOWN", "", stReady},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        size_t mark = lines().size();
        EXPECT_EQ(wizard(c.command), c.reply);
        EXPECT_EQ(coin().State(), c.state);
        auto log = linesSince(mark);
        // The first new line is the entry trace carrying the command exactly as sent.
        EXPECT_EQ(log.at(0), std::string("Entering ProcessWizardCommand: ") + c.command);
        if (!c.reply.empty()) {
            EXPECT_TRUE(contains(log, "Sending " + c.reply));
        }
    }
    // The state is traced when it changes.
    EXPECT_TRUE(contains(lines(), "Dev 7: Setting dispenser State to Down"));
}

TEST_F(CoinRunTest, ResetTermTotalsClearsTheHopperCountsAndWritesNothing) {
    scenario("hoppers=5,10,25,100\nhistory=3,4,5,6");
    seedDatabase();
    start();
    auto before = column("dev_cycle_count");
    // The log is emptied so the check below sees only the reset's single call to the control.
    forgetControlCalls();
    EXPECT_EQ(wizard("COMMAND=<RESETTERMTOTS>"), "");
    EXPECT_EQ(controlCalls(), std::vector<std::string>{"ClearColumnHistory"});
    for (int pos = 1; pos <= 8; ++pos)
        EXPECT_EQ(can(pos).TermCycleCount, 0) << pos;
    EXPECT_TRUE(contains(lines(), "Resetting term totals..."));
    // Term totals live only in memory and on the control, so dev_cycle_count in the database is
    // unchanged.
    EXPECT_EQ(column("dev_cycle_count"), before);
    EXPECT_EQ(wizard("COMMAND=<TOTALS>"),
              "event=<termtots>dev_id=<7>termcycle1=<0>termcycle2=<0>termcycle3=<0>"
              "termcycle4=<0>termcycle5=<0>termcycle6=<0>termcycle7=<0>termcycle8=<0>!");
}

TEST_F(CoinRunTest, ResetHostTotalsSetsWhatThePairsGiveAndStoresTheHostTotals) {
    scenario("hoppers=5,10,25,100\nhistory=3,4,5,6");
    seedDatabase();
    start();
    size_t mark = lines().size();
    // Every cassette's host cycle and add count is cleared, then only the given pair applies:
    // cassette 3 goes 13 → 0 → 40, and the rest stay 0.
    EXPECT_EQ(wizard("COMMAND=<RESETHOSTTOTS>CYCLE3=<40>"), "");
    for (int pos = 1; pos <= 8; ++pos) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(can(pos).HostCycleCount(), pos == 3 ? 40 : 0);
        EXPECT_EQ(can(pos).AddCount, 0);
    }
    EXPECT_EQ(can(1).HostStartCount, 100); // no START pair: kept
    auto log = linesSince(mark);
    EXPECT_TRUE(inOrder(log, {"Dev 7: Can ID 3 Host Cyc going from 13 to 0",
                              "Dev 7: Can ID 3 Host Cyc going from 0 to 40",
                              "Reset can id 3 to cycle count of 40", "Entering UpdateHostTotals."}))
        << joined(log);
    EXPECT_EQ(column("host_cycle_count"), (std::vector<long long>{0, 0, 40, 0}));
    EXPECT_EQ(column("added_count"), (std::vector<long long>{0, 0, 0, 0}));
    EXPECT_EQ(column("host_start_count"), (std::vector<long long>{100, 200, 300, 400}));
    // The seed stored 0 here, and the host-totals update does not touch the device counts.
    EXPECT_EQ(column("dev_cycle_count"), (std::vector<long long>{0, 0, 0, 0})); // host totals only

    // Pairs may come before the command and in lowercase: start1 sets 500 and ADD2 sets 7, while
    // the reset clears cassette 3's earlier 40.
    EXPECT_EQ(wizard("start1=<500>ADD2=<7>COMMAND=<RESETHOSTTOTS>CYCLE2=<9>"), "");
    EXPECT_EQ(column("host_start_count"), (std::vector<long long>{500, 200, 300, 400}));
    EXPECT_EQ(column("host_cycle_count"), (std::vector<long long>{0, 9, 0, 0}));
    EXPECT_EQ(column("added_count"), (std::vector<long long>{0, 7, 0, 0}));
    EXPECT_TRUE(contains(lines(), "Reset can id 1 to start of 500"));
    EXPECT_TRUE(contains(lines(), "Reset can id 2 to add count of 7"));
}

TEST_F(CoinRunTest, AddCashSetsAddCountsFromPairsAnywhereInTheCommand) {
    scenario("hoppers=5,10,25,100");
    seedDatabase();
    start();
    size_t mark = lines().size();
    EXPECT_EQ(wizard("ADD1=<5>COMMAND=<ADDCASH>ADD2=<100>"), "");
    EXPECT_EQ(can(1).AddCount, 5);
    EXPECT_EQ(can(2).AddCount, 100);
    // With no ADD3 pair, cassette 3 keeps its seeded 3. Each position without a pair, up to 8, is
    // traced as not found.
    EXPECT_EQ(can(3).AddCount, 3); // untouched
    auto log = linesSince(mark);
    EXPECT_TRUE(inOrder(log, {"Adding cash...", "Dev 7: Reset can id 1 to add count of 5",
                              "Dev 7: Reset can id 2 to add count of 100", "Can id 3 not found.",
                              "Can id 4 not found.", "Can id 8 not found.", "Entering UpdateHostTotals."}))
        << joined(log);
    EXPECT_EQ(column("added_count"), (std::vector<long long>{5, 100, 3, 4}));
}

TEST_F(CoinRunTest, HostCountsThatAreNotWholeNumbersChangeNothing) {
    scenario("hoppers=5,10,25,100");
    seedDatabase();
    start();
    // Each command holds at least one value that is not a plain whole number, so the whole command
    // is refused. Valid pairs next to it, such as ADD1=<3> or CYCLE1=<4>, are not applied either.
    const char* commands[] = {
        "COMMAND=<ADDCASH>ADD1=<3>ADD2=<1; drop table bill_counts>",
        "COMMAND=<ADDCASH>ADD2=<-5>",
        "COMMAND=<ADDCASH>ADD2=<12.5>",
        "COMMAND=<ADDCASH>ADD2=<99999999999>",
        "COMMAND=<ADDCASH>ADD2=<>",
        "COMMAND=<RESETHOSTTOTS>CYCLE1=<4>START3=<abc>",
        "COMMAND=<RESETHOSTTOTS>ADD8=<0x10>",
    };
    for (const char* c : commands) {
        SCOPED_TRACE(c);
        size_t mark = lines().size();
        EXPECT_EQ(wizard(c), "");
        for (int pos = 1; pos <= 4; ++pos) {
            // These are the seeded values: add count = pos, host cycle = 10 + pos, host start =
            // 100 × pos.
            EXPECT_EQ(can(pos).AddCount, pos) << pos;
            EXPECT_EQ(can(pos).HostCycleCount(), 10 + pos) << pos;
            EXPECT_EQ(can(pos).HostStartCount, 100 * pos) << pos;
        }
        auto log = linesSince(mark);
        EXPECT_FALSE(contains(log, "Entering UpdateHostTotals."));
        bool refused = false;
        for (const auto& l : log)
            refused = refused || l.find(" refused: ") != std::string::npos;
        EXPECT_TRUE(refused) << joined(log);
    }
    EXPECT_EQ(column("added_count"), (std::vector<long long>{1, 2, 3, 4}));
}

TEST_F(CoinRunTest, ChangePaymentMovesTheCountsAndReachesTheDatabase) {
    scenario("hoppers=5,10,25,100");
    seedDatabase();
    start();
    // The dispenser is set Down first, to show that change is paid in that state all the same.
    ASSERT_EQ(wizard("COMMAND=<DOWN>"), "event=<state>dev_id=<7>state=<5>!"); // change is paid all the same
    forgetControlCalls();
    size_t mark = lines().size();

    // 1235 cents leaves 35 cents of change. The control is asked for 35, then each hopper's
    // history is read and the status is cleared.
    EXPECT_EQ(pay(cents(1235)), cents(35));
    auto calls = controlCalls();
    EXPECT_TRUE(inOrder(calls, {"DispenseByAmount 35", "GetBinHistory 0", "GetBinHistory 3",
                                "ClearMachineStatus", "ClearSensorStatus"}))
        << joined(calls);
    auto log = linesSince(mark);
    EXPECT_TRUE(inOrder(log, {"Dispensing change $0.35", "Current total=$0.00", "Calling DispenseByAmount",
                              "Dev 7: Can ID 2 Host Cyc going from 12 to 1", "New total=$0.35",
                              "Calculated dispense=0.35", "Entering UpdateHostTotals."}))
        << joined(log);
    // Greedy: one quarter and one dime.
    EXPECT_EQ(column("dev_cycle_count"), (std::vector<long long>{0, 1, 1, 0}));
    EXPECT_EQ(column("host_cycle_count"), (std::vector<long long>{0, 1, 1, 0}));
    EXPECT_EQ(can(2).TermCycleCount, 1);
    EXPECT_EQ(can(3).TermCycleCount, 1);

    mark = lines().size();
    // 2140 leaves 40 = 25 + 10 + 5. The running total goes from 0.35 to 0.75, and the counts add
    // to {1, 2, 2, 0}.
    EXPECT_EQ(pay(cents(2140)), cents(40));
    log = linesSince(mark);
    EXPECT_TRUE(inOrder(log, {"Current total=$0.35", "New total=$0.75", "Calculated dispense=0.40"}))
        << joined(log);
    EXPECT_EQ(column("dev_cycle_count"), (std::vector<long long>{1, 2, 2, 0}));
}

TEST_F(CoinRunTest, WholeAmountPaysNothingAtAll) {
    scenario("hoppers=5,10,25,100");
    seedDatabase();
    start();
    forgetControlCalls();
    size_t mark = lines().size();
    // Whole amounts, zero and negative amounts leave nothing below the dollar. No control call or
    // trace line is made, and AmountAuth keeps 777.
    for (TMoney whole : {cents(1200), TMoney(0), cents(-1235)})
        EXPECT_EQ(pay(whole, 777), 777);
    EXPECT_TRUE(controlCalls().empty());
    EXPECT_TRUE(linesSince(mark).empty()) << joined(linesSince(mark));
}

TEST_F(CoinRunTest, WhatWasPaidIsWhatTheCountsShow) {
    struct Case {
        const char* name;
        std::string scenario;
        TMoney requested;
        TMoney paid;
        std::vector<long long> counts; // dev_cycle_count of cassettes 1..4 afterwards
        const char* call;              // what the control was asked
        const char* line;              // a line the payment traces
    };
    // Paid change follows the counts the control reports, not the amount asked. A short hopper
    // pays one quarter of 35. Empty hoppers or a failed dispense pay 0. The two half-cent cases
    // round half to even: 34 is 25 + 5 + 4 × 1, giving {4, 1, 0, 1}, and 36 is 25 + 10 + 1, giving
    // {1, 0, 1, 1}.
    const Case cases[] = {
        {"enough coins",
         "hoppers=5,10,25,100",
         cents(1235),
         cents(35),
         {0, 1, 1, 0},
         "DispenseByAmount 35",
         "Calculated dispense=0.35"},
        {"hopper running short",
         "hoppers=5,10,25,100\ncounts=0,0,1,100",
         cents(1235),
         cents(25),
         {0, 0, 1, 0},
         "DispenseByAmount 35",
         "DispenseByAmount returned 1"},
        {"every hopper empty",
         "hoppers=5,10,25,100\ncounts=0,0,0,0",
         cents(1235),
         0,
         {0, 0, 0, 0},
         "DispenseByAmount 35",
         "Calculated dispense=0.00"},
        // Counts that read 0 after the payment do not make the change count as paid.
        {"hardware fault",
         "hoppers=5,10,25,100\ndispense=fail",
         cents(1235),
         0,
         {0, 0, 0, 0},
         "DispenseByAmount 35",
         "DispenseByAmount returned 5"},
        {"half cent to the even cent below",
         "hoppers=1,5,10,25",
         123450,
         cents(34),
         {4, 1, 0, 1},
         "DispenseByAmount 34",
         "Calculated dispense=0.34"},
        {"half cent to the even cent above",
         "hoppers=1,5,10,25",
         123550,
         cents(36),
         {1, 0, 1, 1},
         "DispenseByAmount 36",
         "Calculated dispense=0.36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new engine and an empty database, so counts from one case do not carry
        // into the next.
        resetEngine();
        freshDatabase();
        scenario(c.scenario);
        seedDatabase();
        start();
        size_t mark = lines().size();
        EXPECT_EQ(pay(c.requested), c.paid);
        EXPECT_TRUE(contains(controlCalls(), c.call)) << joined(controlCalls());
        EXPECT_TRUE(contains(linesSince(mark), c.line)) << joined(linesSince(mark));
        EXPECT_EQ(column("dev_cycle_count"), c.counts);
    }
}

TEST_F(CoinRunTest, CountsThatMovedOutsideThePaymentAreBounded) {
    scenario("hoppers=5,10,25,100\nhistory=10,10,10,10");
    seedDatabase();
    start();
    // Counts that fell since the last reading give 0.00.
    can(4).TermCycleCount = 50;
    EXPECT_EQ(pay(cents(1235)), 0);
    // Counts that rose by far more than the change are recorded as no more than was asked for.
    for (int pos = 1; pos <= 4; ++pos)
        can(pos).TermCycleCount = 0;
    size_t mark = lines().size();
    // With stored counts at 0 and the control reporting 10 each, the rise far exceeds the change,
    // so only the 35 asked for is recorded.
    EXPECT_EQ(pay(cents(1235)), cents(35));
    EXPECT_TRUE(contains(linesSince(mark), "Calculated dispense=0.35"));
}

TEST_F(CoinRunTest, HopperThatCannotBeReadKeepsItsCounts) {
    // The configuration names a fifth hopper that the control does not have.
    scenario("hoppers=5,10,25,100\nconfig=TQ0100=5-10-25-100-50");
    seedDatabase();
    start();
    // The configuration's five denominations give five bins, although the control answers for four
    // hoppers.
    EXPECT_EQ(CoinBinCount(), 5);
    EXPECT_TRUE(contains(lines(), "GetBinHistory of hopper 4 returned 3; its count is not known."));
    // Cannister 5 is hopper index 4. Its counts are preset so the test can see the failed read
    // leave them alone.
    can(5).TermCycleCount = 9;
    can(5).SetHostCycleCount(9);
    EXPECT_EQ(pay(cents(1235)), cents(35));
    EXPECT_EQ(can(5).TermCycleCount, 9);
    EXPECT_EQ(can(5).HostCycleCount(), 9);
    EXPECT_TRUE(contains(lines(), "GetBinHistory of hopper 4 returned 3; its counts are kept."));
}

TEST_F(CoinRunTest, MissingControlPaysNothingAndIsOffline) {
    scenario("create=fail\ncreate_error=hopper bus not answering");
    seedDatabase();
    sql("update devices set online = 1 where dev_id = 7");
    start();
    // The dispenser object still exists without a control, so stored counts and wizard commands
    // keep working.
    TCoinXpress& d = coin();
    EXPECT_EQ(d.AXControl, nullptr);
    EXPECT_EQ(d.DeviceID, 7);
    auto log = lines();
    EXPECT_TRUE(inOrder(log, {"Setting up coin dispenser...",
                              "Dev 0: ***Error creating TQ0100 activex: hopper bus not answering",
                              "No coin-hopper control; the coin dispenser cannot pay change.",
                              "Entering LoadCashSat for device 7"}))
        << joined(log);
    // Setup cleared the online flag set above, because this dispenser cannot pay.
    EXPECT_EQ(value("select online from devices where dev_id = 7"), 0);
    EXPECT_EQ(can(2).AddCount, 2); // the stored counts are there for the host's commands

    size_t mark = lines().size();
    // With no control the payment returns 0 and overwrites the preset 777, and no host totals are
    // written.
    EXPECT_EQ(pay(cents(1235), 777), 0);
    log = linesSince(mark);
    EXPECT_TRUE(inOrder(log, {"Dispensing change $0.35", "No coin-hopper control; change not paid."}))
        << joined(log);
    EXPECT_FALSE(contains(log, "Entering UpdateHostTotals."));

    // State commands still answer, but the term-totals reset leaves the counts, since there is no
    // control to clear.
    EXPECT_EQ(wizard("COMMAND=<DOWN>"), "event=<state>dev_id=<7>state=<5>!");
    can(1).TermCycleCount = 4;
    EXPECT_EQ(wizard("COMMAND=<RESETTERMTOTS>"), "");
    EXPECT_EQ(can(1).TermCycleCount, 4);
    EXPECT_TRUE(contains(lines(), "No coin-hopper control; term totals not reset."));
}

TEST_F(CoinRunTest, WithoutADispenserChangeIsNotPaidAndStateCommandsFail) {
    scenario("hoppers=5,10,25,100");
    // No database is seeded, because the desktop run sets up no dispenser.
    start(false); // the desktop build never has a coin dispenser
    ASSERT_EQ(engine().CoinDispenser, nullptr);
    EXPECT_EQ(pay(cents(1235), 777), 0);
    EXPECT_TRUE(contains(lines(), "No coin dispenser; change not paid."));
    // State and totals commands reply FAILED. ADDCASH and unknown commands reply nothing, and
    // ADDCASH is traced as not carried out.
    EXPECT_EQ(wizard("COMMAND=<DOWN>"), "FAILED\r\n");
    EXPECT_EQ(wizard("COMMAND=<TOTALS>"), "FAILED\r\n");
    EXPECT_EQ(wizard("COMMAND=<ADDCASH>ADD1=<4>"), "");
    EXPECT_EQ(wizard("COMMAND=<OTHER>"), "");
    EXPECT_TRUE(contains(lines(), "No coin dispenser; ADDCASH not carried out."));
    // With no dispenser this call has nothing to update.
    CoinDispenserOffline(engine()); // nothing to mark
}

TEST_F(CoinRunTest, ServiceStopMarksTheDispenserOffline) {
    scenario("hoppers=5,10,25,100");
    seedDatabase();
    start();
    ASSERT_EQ(value("select online from devices where dev_id = 7"), 1);
    CoinDispenserOffline(engine());
    EXPECT_EQ(value("select online from devices where dev_id = 7"), 0);

    // A dispenser without a database device id marks nothing.
    coin().DeviceID = 0;
    // Device id 0 matches no dispenser row to update, so dev 0's seeded online = 1 is left as it
    // was.
    CoinDispenserOffline(engine());
    EXPECT_EQ(value("select online from devices where dev_id = 0"), 1);
}

TEST_F(CoinRunTest, RepeatedTicketOnTheNoEncoderDevicePaysItsChange) {
    scenario("hoppers=5,10,25,100");
    seedDatabase();
    // ForListener gives a port for the engine's TCP listener, which start() writes into the port
    // settings.
    const TestPort port = TestPort::ForListener();
    start(true, "Type=2\r\nCoinDevID=7\r\n", port);
    ASSERT_NE(engine().CoinDispenser, nullptr);
    forgetControlCalls();

    QTcpSocket host;
    host.connectToHost("127.0.0.1", static_cast<quint16>(port));
    ASSERT_TRUE(host.waitForConnected(3000));
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    const std::string encode = "ENCODE PAYMENT_NBR=<5512>AMOUNT=<12.35>DATE=<" + day + ">!";

    host.write(encode.c_str());
    std::string first = PumpReadUntil(host, "\r\n");
    ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u) << first << trace();
    // The reply starts with "SUCCESS " (8 characters), and the next 10 characters are taken as the
    // barcode.
    const std::string barcode = first.substr(8, 10);
    // A first encode of the ticket makes no control call, so no change is paid.
    EXPECT_TRUE(controlCalls().empty()); // a new ticket pays no change on this device

    host.write(encode.c_str());
    // The same ticket again is answered DUPLICATE with the same barcode, and its 35 cents of
    // change is dispensed.
    EXPECT_EQ(PumpReadUntil(host, "\r\n"), "DUPLICATE " + barcode + "\r\n");
    EXPECT_TRUE(contains(controlCalls(), "DispenseByAmount 35"));
    settle(); // the change is recorded after the reply

    // One quarter and one dime, as in the plain payment test.
    EXPECT_EQ(column("dev_cycle_count"), (std::vector<long long>{0, 1, 1, 0}));
    // The single transaction row carries dev 7, completed status and the 35 cents actually paid.
    QSqlQuery t = sql("select dev_id, tran_status, amt_auth from transactions");
    ASSERT_TRUE(t.next()) << trace();
    EXPECT_EQ(t.value(0).toInt(), 7);
    EXPECT_EQ(t.value(1).toInt(), TranCompleted);
    EXPECT_EQ(t.value(2).toLongLong(), cents(35));
    EXPECT_FALSE(t.next());
}
