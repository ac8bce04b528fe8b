/*
 * Drives the shared object's periodic TimerProc against a hand-moved clock to check its timed
 * work: a heartbeat, the database refresh after idling, retries of a database that will not open,
 * and reopening a dead serial line. Each test seeds settings, runs Startup, then alternates
 * clock.advance with TimerProc and counts trace lines with countOf. SetUp installs the clock and
 * zeroes OpenPause before any test runs, and TearDown clears it before the fixture's own teardown.
 * Calls to settle() after a tick let the engine finish work the tick started before the trace or
 * DBOpen is checked.
 */
#include "EngineFixture.h"
#include "RecordingConnection.h"
#include "devices/Encoders.h"
#include "engine/SharedObject.h"
#include "engine/Startup.h"
#include "engine/tickets/TicketRoad.h"

#include <filesystem>
#include <stdexcept>

namespace {

// A clock that the test moves by hand.
struct ManualClock {
    // A fixed start, so every elapsed time in the tests is counted from a known instant.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(8, 0, 0));
    void install(TTestEngine& engine) {
        // The lambda reads now on every call, so each later advance is seen by the engine without
        // reinstalling.
        engine.SetClock([this]() { return now; });
    }
    void advance(int seconds) { now = now.addSecs(seconds); }
};

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    // Searching again from pos + 1 counts overlapping matches and always moves forward, so the
    // loop ends.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// A serial host line whose port never opens.
class DeadLine : public THostLine {
public:
    bool Open() const override { return false; }
    void OpenLine() override {
        ++attempts;
        // Each call is counted before throwing, so the test can tell how many reopen attempts were
        // made even though none succeed.
        throw std::runtime_error("No such device");
    }
    int Port() const override { return 4; }
    int attempts = 0;
};

} // namespace

class TimerProcTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        clock.install(testEngine);
        // Cleared in TearDown so the zero pause does not carry over into other tests.
        routes().OpenPause = std::chrono::milliseconds(0);
    }
    void TearDown() override {
        routes().OpenPause.reset();
        EngineFixture::TearDown();
    }
    ManualClock clock;
};

TEST_F(TimerProcTest, HeartbeatEveryFiveMinutesWithoutInput) {
    seed("[Settings]\r\nDevices=0\r\n");
    Startup(engine(), false);
    TSharedObject& shared = *engine().Shared;

    // Counted from startup: at 299 s no heartbeat, at 301 s one, at 451 s (150 s after it) still
    // one, at 602 s (301 s after it) a second.
    clock.advance(299);
    shared.TimerProc();
    EXPECT_EQ(countOf(trace(), "Heartbeat"), 0);
    clock.advance(2);
    shared.TimerProc();
    EXPECT_EQ(countOf(trace(), "Heartbeat"), 1);
    clock.advance(150);
    shared.TimerProc();
    EXPECT_EQ(countOf(trace(), "Heartbeat"), 1);
    clock.advance(151);
    shared.TimerProc();
    EXPECT_EQ(countOf(trace(), "Heartbeat"), 2);
}

TEST_F(TimerProcTest, DatabaseRefreshedAfterHalfAnHourIdle) {
    seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n"
         "[Port1]\r\nType=none\r\n");
    ASSERT_TRUE(Startup(engine(), false));
    settle();
    ASSERT_TRUE(engine().DBOpen) << trace();
    TSharedObject& shared = *engine().Shared;

    // 1700 s idle is too soon; after LastDBTime moves to 1700 s, 3400 s is only 1700 s idle, and
    // 3501 s (1801 s idle) triggers the refresh.
    clock.advance(1700);
    shared.TimerProc();
    EXPECT_FALSE(traced("Refreshing database"));
    engine().LastDBTime = clock.now; // an encode used the database: the refresh moves on
    clock.advance(1700);
    shared.TimerProc();
    EXPECT_FALSE(traced("Refreshing database"));
    clock.advance(101);
    shared.TimerProc();
    settle();
    EXPECT_TRUE(traced("Refreshing database"));
    EXPECT_TRUE(engine().DBOpen);
    EXPECT_EQ(engine().LastDBTime, clock.now);
}

TEST_F(TimerProcTest, DatabaseThatWillNotOpenIsRetriedEveryFiveSeconds) {
    // A folder where the database file should be: it cannot be opened until the folder goes.
    std::filesystem::create_directories(root.at("/var/lib/kiovahub/site.db"));
    seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n"
         "[Port1]\r\nType=none\r\n");
    ASSERT_TRUE(Startup(engine(), false));
    settle();
    ASSERT_FALSE(engine().DBOpen);
    TSharedObject& shared = *engine().Shared;

    // The failed open at startup sets the timer: at 5 s there is no retry yet, at 6 s one attempt,
    // and 6 s later a second that opens it.
    clock.advance(5);
    shared.TimerProc();
    EXPECT_EQ(countOf(trace(), "Attempting to open DB"), 0);
    clock.advance(1);
    shared.TimerProc();
    settle();
    EXPECT_EQ(countOf(trace(), "Attempting to open DB"), 1);
    EXPECT_FALSE(engine().DBOpen);

    std::filesystem::remove_all(root.at("/var/lib/kiovahub/site.db"));
    clock.advance(6);
    shared.TimerProc();
    settle();
    EXPECT_EQ(countOf(trace(), "Attempting to open DB"), 2);
    EXPECT_TRUE(engine().DBOpen);
    clock.advance(6);
    shared.TimerProc();
    // Once the database is open, further ticks make no more attempts.
    EXPECT_EQ(countOf(trace(), "Attempting to open DB"), 2);
}

// Hosts that keep sending while the database is down must not hold off its retry; once it opens, its
// tables are made and the next encode is served.
TEST_F(TimerProcTest, DatabaseRetryRunsWhileHostsKeepSending) {
    std::filesystem::create_directories(root.at("/var/lib/kiovahub/site.db"));
    seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=10\r\n"
         "ATMKey=1234567890123456\r\n[Port1]\r\nType=none\r\n");
    ASSERT_TRUE(Startup(engine(), true));
    settle();
    ASSERT_FALSE(engine().DBOpen);
    TSharedObject& shared = *engine().Shared;
    auto encode = [&] {
        auto host = std::make_shared<RecordingConnection>();
        KvEncode(engine(), *engine().Device(0), "4711", host, 5 * MoneyScale,
                 QDateTime(engine().Now().date(), QTime(0, 0)));
        settle();
        return host->sent;
    };

    for (int second = 0; second < 7; ++second) {
        // While the database is closed, every encode is answered FAILED.
        EXPECT_EQ(encode(), "FAILED\r\n");
        clock.advance(1);
        shared.TimerProc();
        settle();
    }
    // Seven encodes over seven seconds still yield exactly one retry, at the 6 s mark.
    EXPECT_EQ(countOf(trace(), "Attempting to open DB"), 1);

    std::filesystem::remove_all(root.at("/var/lib/kiovahub/site.db"));
    std::string reply;
    for (int second = 0; second < 10 && !engine().DBOpen; ++second) {
        reply = encode();
        clock.advance(1);
        shared.TimerProc();
        settle();
    }
    ASSERT_TRUE(engine().DBOpen) << trace();
    EXPECT_TRUE(traced("Entering CheckCardsTable"));
    // rfind with position 0 returns 0 only when the reply starts with "SUCCESS ".
    EXPECT_EQ(encode().rfind("SUCCESS ", 0), 0u) << trace();
}

TEST_F(TimerProcTest, FailingSerialLineRetriedEveryTickTracedOncePerMinute) {
    seed("[Settings]\r\nDevices=0\r\n");
    Startup(engine(), false);
    TEngineState& engine = this->engine();
    // The null device and the empty port entry sit at index 0, which the trace names as device 0
    // on COM4.
    engine.DeviceList.push_back(nullptr);
    engine.PortList.emplace_back();
    auto line = std::make_unique<DeadLine>();
    DeadLine* dead = line.get();
    engine.PortList.back().Line = std::move(line);

    for (int tick = 0; tick < 10; ++tick) {
        engine.Shared->TimerProc();
        clock.advance(1);
    }
    // Every tick retries the line, but only the first attempt in the ten seconds is traced.
    EXPECT_EQ(dead->attempts, 10);
    EXPECT_EQ(countOf(trace(), "Trying to reopen COM4 for device 0"), 1);
    EXPECT_EQ(countOf(trace(), "Could not open COM4:No such device"), 1);

    // 60 s more makes a second traced attempt, which also traces "Opening port COM4" a second
    // time.
    clock.advance(60);
    engine.Shared->TimerProc();
    EXPECT_EQ(dead->attempts, 11);
    EXPECT_EQ(countOf(trace(), "Trying to reopen COM4 for device 0"), 2);
    EXPECT_EQ(countOf(trace(), "Opening port COM4"), 2);
}
