/*
 * Exercises the TIS380 card reader against a simulated driver library. Each test writes a scenario
 * file; the simulator follows it and logs every call it receives, and Sim() returns the log lines
 * added since its previous call. Opening takes a lock that the reader keeps until CloseDevice.
 * OnOtherThread lets the tests show that a failed open releases the lock and that a held lock
 * refuses any other open at once. Further tests cover encoding with clamped timeouts and a track
 * length limit, status and result codes turned into EEncoderError messages, fetching and keeping
 * tracks, listing instances, an absent or incomplete library, and start-up building the reader
 * from seeded settings and trying it once.
 */
#include "../engine/TestRoutes.h"
#include "EnvGuard.h"
#include "TestRoot.h"
#include "devices/IS380.h"
#include "engine/Startup.h"
#include "engine/state/EngineState.h"
#include "imports/MCPAPI.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// Collects what a reader logs through its open and close callback.
struct LogCollector {
    // The mutex guards lines because the callback may run on the thread that OnOtherThread starts.
    std::mutex m;
    Lines lines;
    TLogFunction fn() {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(s);
        };
    }
    // Returns everything logged so far and leaves the list empty, so each check sees only the
    // lines since the previous take.
    Lines take() {
        std::lock_guard<std::mutex> g(m);
        Lines out;
        out.swap(lines);
        return out;
    }
};

// Returns the message of an EEncoderError, or "" when f returns normally. Any other exception
// propagates and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EEncoderError& e) {
        return e.what();
    }
    return "";
}

// Runs f on a thread of its own and waits for it; a call that blocks shows up as a failure, not a hang.
template <class F> auto OnOtherThread(F f) {
    // launch::async forces a new thread. After 20 seconds without a result the run aborts, because
    // the destructor of a future from std::async would otherwise block on the hung thread forever.
    auto fut = std::async(std::launch::async, std::move(f));
    if (fut.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the call on the other thread did not return";
        std::abort();
    }
    return fut.get();
}

// A private root, the simulator as the driver library and a scenario that each test writes; the
// simulator's call log is read back.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unloading before and after each test keeps a library loaded under one test's environment
        // from serving the next.
        UnloadMcpApi();
        StartTrace(Locations::TraceFile("is380.txt"), "");
        // Even an empty scenario sets the log line, so every call of every test is logged.
        Scenario("");
    }
    void TearDown() override { UnloadMcpApi(); }

    void Scenario(const std::string& text) {
        // The log path is appended to every scenario, so changing the scenario mid-test keeps
        // logging to the same file.
        root.write("/etc/mcpapi.scenario", text + "\nlog=" + logPath + "\n");
    }

    // The simulator's calls since the last call of Sim().
    Lines Sim() {
        std::istringstream in(ReadWholeFile(logPath));
        Lines out;
        std::string line;
        int n = 0;
        // seen is the number of lines already returned, and only lines past it are collected. A
        // log that gets shorter would return nothing new.
        while (std::getline(in, line))
            if (n++ >= seen)
                out.push_back(line);
        seen = n;
        return out;
    }

    std::string Trace() const { return ReadWholeFile(TraceFileName()); }

    // An open reader on the first simulated instance.
    std::unique_ptr<TIS380> Opened(const std::string& name = "IS380-1") {
        auto r = std::make_unique<TIS380>();
        r->InstanceName = name;
        r->OpenInstance();
        // The open's own calls are discarded here, so the caller's first Sim() shows only what
        // follows.
        Sim();
        return r;
    }

    TestRoot root;
    // root is declared before logPath, so it exists when at() is called here.
    std::string logPath = root.at("/mcpapi.log");
    int seen = 0;
    // For the fixture's lifetime, the drivers variable names the simulator's directory and the
    // scenario variable names this root's scenario file.
    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenario{"KIOVAHUB_MCPAPI_SCENARIO", root.at("/etc/mcpapi.scenario")};
};

} // namespace

TEST_F(ReaderTest, OpenFindsTheInstanceLightsTheLampAndCloseUndoesIt) {
    Scenario("instances=Front,IS380-1,Back");
    LogCollector log;
    TIS380 r;
    EXPECT_TRUE(McpApiLoaded());
    r.InstanceName = "IS380-1";
    r.OpenInstance(log.fn());
    EXPECT_EQ(log.take(), Lines{"Acquired lock."});
    // Enumeration stops at the matching name, so Back is never enumerated. The open follows, then
    // a lamp call.
    EXPECT_EQ(Sim(), (Lines{"enum Front", "enum IS380-1", "open IS380-1", "lamp 2 0"}));

    r.CloseDevice(log.fn());
    // Close works in this order: lamp off, encode data cleared, the library's close, then the lock
    // released.
    EXPECT_EQ(log.take(), (Lines{"Turning off LED...", "Clearing Encode Data...", "Calling MCPClose...",
                                 "Releasing Lock...", "Lock released; done."}));
    EXPECT_EQ(Sim(), (Lines{"lamp 0 0", "close IS380-1"}));

    // Closed: a second close does nothing, and the operations that need an open reader answer false.
    r.CloseDevice(log.fn());
    EXPECT_TRUE(log.take().empty());
    EXPECT_FALSE(r.CheckEncoding());
    EXPECT_FALSE(r.CheckInserted());
    EXPECT_FALSE(r.AllTheWayIn());
    // On a closed reader SetLED sends nothing, and the checks above return false without calling
    // the library.
    r.SetLED(TMcpLEDClr::Red, false);
    EXPECT_TRUE(Sim().empty());

    // The instance is free again for a reopen.
    r.OpenInstance();
    // Reopening after close succeeds, so close freed both the lock and the instance.
    r.CloseDevice();
}

TEST_F(ReaderTest, UnknownInstanceIsRefusedAndTheLockFreed) {
    Scenario("instances=Front,Back");
    LogCollector log;
    TIS380 r;
    r.InstanceName = "front"; // names compare exactly
    EXPECT_EQ(ErrorOf([&] { r.OpenInstance(log.fn()); }), "IS380:Could not find instance front");
    // The failed open still released its lock, and logged the release.
    EXPECT_EQ(log.take(), (Lines{"Acquired lock.", "Releasing lock...", "Lock Released."}));
    // With no match, enumeration runs through to its end marker and no open is sent.
    EXPECT_EQ(Sim(), (Lines{"enum Front", "enum Back", "enum end"}));

    // Another thread can take the reader now.
    r.InstanceName = "Front";
    OnOtherThread([&] {
        r.OpenInstance();
        r.CloseDevice();
    });
    // The other thread enumerates only up to Front and then completes a full open and close.
    EXPECT_EQ(Sim(), (Lines{"enum Front", "open Front", "lamp 2 0", "lamp 0 0", "close Front"}));
}

TEST_F(ReaderTest, SecondOpenFailsAtOnceOnAnyThreadUntilTheHolderCloses) {
    auto r = Opened();
    LogCollector log;
    // Another thread does not wait for the holder (which only closes after it returned).
    std::string other = OnOtherThread([&] { return ErrorOf([&] { r->OpenInstance(log.fn()); }); });
    // The other thread is refused at once instead of waiting, and the refusal is logged through
    // its callback.
    EXPECT_EQ(other, "IS380:Could not acquire lock.");
    EXPECT_EQ(log.take(), Lines{"Could not acquire lock."});
    // Nor does the holder take it twice.
    EXPECT_EQ(ErrorOf([&] { r->OpenInstance(); }), "IS380:Could not acquire lock.");
    // Neither refusal, from the other thread or from the holder itself, reached the library.
    EXPECT_TRUE(Sim().empty());
    // A close from a thread that does not hold the reader leaves the running request alone, and says so.
    EXPECT_EQ(Trace().find("close from a thread that does not hold the reader"), std::string::npos);
    // The trace was checked for the message first, so finding it afterwards proves this close
    // wrote it.
    OnOtherThread([&] { r->CloseDevice(log.fn()); });
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(Sim().empty());
    EXPECT_NE(Trace().find("IS380: close from a thread that does not hold the reader; nothing closed."),
              std::string::npos)
        << Trace();

    // The first open is intact: the holder still drives the reader, then closes it once.
    EXPECT_FALSE(r->CheckInserted());
    r->CloseDevice();
    // The status read comes from CheckInserted. A single lamp-off and close follow, showing the
    // foreign close sent nothing.
    EXPECT_EQ(Sim(), (Lines{"status 0x00", "lamp 0 0", "close IS380-1"}));
    // After the holder's close, another thread can open.
    OnOtherThread([&] {
        r->OpenInstance();
        r->CloseDevice();
    });
}

TEST_F(ReaderTest, ErrorBetweenOpenAndCloseKeepsTheLockUntilClose) {
    auto r = Opened();
    // The scenario changes while the reader is open. The error on the status read is thrown, but
    // the lock stays with the holder until CloseDevice.
    Scenario("status_status=31");
    EXPECT_EQ(ErrorOf([&] { r->CheckInserted(); }), "In CheckInserted, MCPGet returned with error 31");
    EXPECT_EQ(OnOtherThread([&] { return ErrorOf([&] { r->OpenInstance(); }); }),
              "IS380:Could not acquire lock.");
    r->CloseDevice();
    Scenario("");
    OnOtherThread([&] {
        r->OpenInstance();
        r->CloseDevice();
    });
}

TEST_F(ReaderTest, InstanceOpenElsewhereIsReportedAndTheLockFreed) {
    auto first = Opened();
    LogCollector log;
    TIS380 second;
    second.InstanceName = "IS380-1";
    EXPECT_EQ(ErrorOf([&] { second.OpenInstance(log.fn()); }), "IS380:Could not open instance IS380-1");
    EXPECT_EQ(log.take(), (Lines{"Acquired lock.", "Releasing lock...", "Lock Released."}));
    // The second reader's open reaches the library, which answers busy for an instance already
    // open. The lock released here is the second reader's own.
    EXPECT_EQ(Sim(), (Lines{"enum IS380-1", "open IS380-1 busy"}));
    first->CloseDevice();
    second.OpenInstance(); // its own lock was freed by the failed open
    second.CloseDevice();
}

TEST_F(ReaderTest, OpenWithAResultCodeClosesTheInstanceAgain) {
    Scenario("enum_result=7");
    TIS380 r;
    r.InstanceName = "IS380-1";
    // The result code arrives after the library's open succeeded, so the reader closes the
    // instance again before throwing.
    EXPECT_EQ(ErrorOf([&] { r.OpenInstance(); }), "IS380:in Open, MCPSet returned with resultcode 7");
    EXPECT_EQ(Sim(), (Lines{"enum IS380-1", "open IS380-1", "close IS380-1"}));
    Scenario("");
    r.OpenInstance(); // neither the instance nor the lock was left taken
    r.CloseDevice();
}

TEST_F(ReaderTest, DestroyingAnOpenReaderClosesIt) {
    // Destroying an open reader sends the same lamp-off and close as CloseDevice.
    Opened().reset();
    EXPECT_EQ(Sim(), (Lines{"lamp 0 0", "close IS380-1"}));
    TIS380 never; // a reader that was never opened closes nothing
    // Closing a reader that was never opened sends nothing and throws nothing.
    never.CloseDevice();
    Opened()->CloseDevice();
}

TEST_F(ReaderTest, EncodeSendsRetriesClampedTimeoutAndTheBareTrack) {
    struct Case {
        int timeout;
        std::string track;
        int sentTimeout;
        std::string written;
    };
    // Timeouts above 60 become 60, 0 and -5 become 15, and 25 and 60 are sent unchanged; Timeout()
    // reads back the sent value. A leading ';' and a trailing '?' are stripped, each on its own.
    // The count sent is the bare length plus 2: ";123456789?" sends 9 characters with count 11,
    // and ";?" sends none with count 2.
    const Case cases[] = {
        {90, ";123456789?", 60, "track2 11 123456789"},
        {60, "1234", 60, "track2 6 1234"},
        {25, ";1234", 25, "track2 6 1234"},
        {0, "12?", 15, "track2 4 12"},
        {-5, ";?", 15, "track2 2 "},
    };
    auto r = Opened();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        r->SetRetries(2);
        r->SetTimeout(c.timeout);
        r->SetTrack2(c.track);
        r->EncodeTrack2();
        EXPECT_EQ(r->Timeout(), c.sentTimeout);
        // Every encode sends retries, timeout, the track and the encode command, in that order,
        // then a lamp call.
        EXPECT_EQ(Sim(), (Lines{"retries 2", "timeout " + std::to_string(c.sentTimeout), c.written, "encode",
                                "lamp 2 50"}));
        EXPECT_EQ(r->EncodeResult(), TMCPEncodeResult::Success);
        // Calls made while reading the result are drained, so the next case's Sim() starts clean.
        Sim();
    }
    r->CloseDevice();
    // Track data never reaches the trace.
    EXPECT_EQ(Trace().find("123456789"), std::string::npos);
}

TEST_F(ReaderTest, EncodeOutcomeAfterBusyPolling) {
    struct Case {
        std::string scenario;
        int busyReads;
        TMCPEncodeResult result;
    };
    // busy=n makes the simulator report an encode in progress n times, and encode=fail turns the
    // outcome into Failed. The count is capped at 100 so a reader that never finishes cannot loop
    // forever.
    const Case cases[] = {
        {"busy=3", 3, TMCPEncodeResult::Success},
        {"busy=0", 0, TMCPEncodeResult::Success},
        {"busy=2\nencode=fail", 2, TMCPEncodeResult::Failed},
        {"encode=fail", 0, TMCPEncodeResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Scenario(c.scenario);
        auto r = Opened();
        r->SetTrack2(";1234567890123456=0001?");
        r->EncodeTrack2();
        int busy = 0;
        // Each call of Encoding() is one status read, so busy counts the in-progress answers
        // before the first false.
        while (r->Encoding() && busy < 100)
            ++busy;
        EXPECT_EQ(busy, c.busyReads);
        EXPECT_EQ(r->EncodeResult(), c.result);
        r->CloseDevice();
    }
}

TEST_F(ReaderTest, LibraryStatusAndResultCodesBecomeTheirMessages) {
    struct Case {
        std::string scenario;
        std::string op;
        std::string message; // "" = no error
    };
    // Each message names the step that failed: "error" for a failing library call, "resultcode"
    // for a nonzero result. encode_result=4 is the exception: it is traced with "...continuing"
    // instead of being thrown. AllTheWayIn reports its errors under the CheckInserted name.
    const Case cases[] = {
        {"retries_status=5", "encode", "When setting retries, MCPSet returned with error 5"},
        {"retries_result=9", "encode", "When setting retries, resultcode=9"},
        {"timeout_status=5", "encode", "When setting timeout, MCPSet returned with error 5"},
        {"timeout_result=9", "encode", "When setting timeout, resultcode=9"},
        {"track2_status=5", "encode", "When setting track2, MCPCall returned with error 5"},
        {"track2_result=9", "encode", "When setting track2, MCPCall returned with resultcode 9"},
        {"encode_status=5", "encode", "When setting encode mode, MCPSet returned with error 5"},
        {"encode_result=4", "encode", ""},
        {"status_status=5", "encoding", "In CheckEncoding, MCPGet returned with error 5"},
        {"status_result=9", "encoding", "In CheckEncoding, MCPGet returned with resultcode 9"},
        {"status_status=5", "result", "In GetEncodeResult, MCPGet returned with error 5"},
        {"status_result=9", "result", "In GetEncodeResult, MCPGet returned with resultcode 9"},
        {"status_status=5", "inserted", "In CheckInserted, MCPGet returned with error 5"},
        {"status_result=9", "inserted", "In CheckInserted, MCPGet returned with resultcode 9"},
        {"status_status=5", "allin", "In CheckInserted, MCPGet returned with error 5"},
        {"status_result=9", "allin", "In CheckInserted, MCPGet returned with resultcode 9"},
        {"enableread_status=5", "read", "In EnableRead, MCPSet returned with error 5"},
        {"enableread_result=9", "read", "In EnableRead, MCPSet returned with resultcode 9"},
        {"autoconsume_status=5", "read", "When setting autoconsume, MCPSet returned with error 5"},
        {"autoconsume_result=9", "read", "When setting autoconsume, MCPSet returned with resultcode 9"},
        // The lamp, the eject and the track fetch ignore what the library says.
        {"lamp_status=5", "lamp", ""},
        {"eject_status=5", "eject", ""},
        {"fetch_status=5", "track", ""},
    };
    auto r = Opened();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + " " + c.op);
        // The reader stays open across all cases, and only the scenario changes.
        Scenario(c.scenario);
        const std::string error = ErrorOf([&] {
            if (c.op == "encode") {
                r->SetTrack2("1234");
                r->EncodeTrack2();
            } else if (c.op == "encoding") {
                r->CheckEncoding();
            } else if (c.op == "result") {
                r->GetEncodeResult();
            } else if (c.op == "inserted") {
                r->CheckInserted();
            } else if (c.op == "allin") {
                r->AllTheWayIn();
            } else if (c.op == "read") {
                r->ReadTrack2();
            } else if (c.op == "lamp") {
                r->SetLED(TMcpLEDClr::Red, true);
            } else if (c.op == "eject") {
                r->EjectCard();
            } else if (c.op == "track") {
                // Reading Track2() fetches from the library, and the fetch's failing status is not
                // thrown.
                r->Track2();
            }
        });
        EXPECT_EQ(error, c.message);
    }
    EXPECT_NE(Trace().find("When setting encode mode, MCPSet returned with resultcode 4...continuing"),
              std::string::npos);
    Scenario("");
    r->CloseDevice();
}

TEST_F(ReaderTest, EncodeOnAClosedReaderFails) {
    TIS380 r;
    r.SetTrack2("1234");
    // The reader's settings go first; the library refuses them without an open instance.
    EXPECT_EQ(ErrorOf([&] { r.EncodeTrack2(); }), "When setting retries, MCPSet returned with error 6");
    EXPECT_EQ(ErrorOf([&] { r.GetEncodeResult(); }), "In GetEncodeResult, MCPGet returned with error 6");
}

TEST_F(ReaderTest, OversizedTrackIsRefusedBeforeItReachesTheLibrary) {
    auto r = Opened();
    // Track 2 holds 37 characters between its sentinels.
    for (const std::string& track :
         {std::string(5000, '1'), std::string(38, '1'), ";" + std::string(38, '2') + "?"}) {
        // A ';' start is one of the two sentinels. "bare" subtracts 2 only then: 5000 and 38 are
        // reported as given, and ";" plus 38 characters plus "?" is reported as 38.
        SCOPED_TRACE(track.size());
        r->SetTrack2(track);
        const std::size_t bare = track.size() - (track[0] == ';' ? 2 : 0);
        EXPECT_EQ(ErrorOf([&] { r->EncodeTrack2(); }),
                  "When setting track2, the track of " + std::to_string(bare) + " characters is too long");
        // The refusal comes before any library call, so not even retries or timeout are sent.
        EXPECT_EQ(Sim(), Lines{});
    }
    // 37 characters, the limit, pass. The track line is the third call, after retries and timeout,
    // with count 39.
    const std::string longest = std::string(36, '3') + "4";
    r->SetTrack2(";" + longest + "?");
    r->EncodeTrack2();
    const Lines sent = Sim();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[2], "track2 39 " + longest);
    r->CloseDevice();
}

TEST_F(ReaderTest, AShortTrackReplyIsNoRead) {
    // The library writes the reply's first 8 bytes: lengths of 19, 0, 0 and three characters of text;
    // the rest of a track would be zero bytes, or bytes of an earlier request.
    Scenario("card=in\ntrack1=%B1234567890123456^\nfetch_length=8");
    auto r = Opened();
    r->SetTrack2(";9876543210987654321=2512?");
    r->EncodeTrack2();
    r->ReadTrack2();
    r->FetchTracks();
    // A reply shorter than its own lengths counts as no read, so all three tracks are empty. Track
    // 2 does not come back as the track written by the encode just before either.
    EXPECT_EQ(r->Track1(), "");
    EXPECT_EQ(r->Track2(), "");
    EXPECT_EQ(r->Track3(), "");
    // The whole reply is a read.
    Scenario("card=in\ntrack1=%B1234567890123456^\ntrack3=%0 78701?\nfetch_length=300");
    r->FetchTracks();
    // Track 2 is not set in this scenario, so a full reply is read even without it.
    EXPECT_EQ(r->Track1(), "%B1234567890123456^");
    EXPECT_EQ(r->Track3(), "%0 78701?");
    // Written up to the last byte of track 3 and no further: still whole.
    Scenario("card=in\ntrack1=%B1^\ntrack3=%0?\nfetch_length=" + std::to_string(5 + 4 + 3));
    // A fetch length of 12 ends exactly on track 3's last byte, and the reply is whole.
    r->FetchTracks();
    EXPECT_EQ(r->Track1(), "%B1^");
    EXPECT_EQ(r->Track3(), "%0?");
    // One byte less is a short reply again.
    Scenario("card=in\ntrack1=%B1^\ntrack3=%0?\nfetch_length=" + std::to_string(5 + 4 + 2));
    // A length of 11 cuts one byte of track 3. The whole reply is then dropped instead of being
    // truncated, so track 1 is empty too.
    r->FetchTracks();
    EXPECT_EQ(r->Track1(), "");
    EXPECT_EQ(r->Track3(), "");
    r->CloseDevice();
}

TEST_F(ReaderTest, CardPositionsAndEject) {
    struct Case {
        std::string scenario;
        bool inserted, allIn, insertedAfterEject, allInAfterEject;
    };
    // CardInserted is true for a partial or full insert, and AllTheWayIn only for a full one. With
    // eject=stays the card still shows as inserted after the eject, but not fully in.
    const Case cases[] = {
        {"card=absent", false, false, false, false},
        {"card=partial", true, false, false, false},
        {"card=in", true, true, false, false},
        {"card=in\neject=stays", true, true, true, false},
    };
    auto r = Opened();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Scenario(c.scenario);
        EXPECT_EQ(r->CardInserted(), c.inserted);
        EXPECT_EQ(r->AllTheWayIn(), c.allIn);
        r->EjectCard();
        EXPECT_EQ(r->CardInserted(), c.insertedAfterEject);
        EXPECT_EQ(r->AllTheWayIn(), c.allInAfterEject);
    }
    r->CloseDevice();
    Sim();
    // Sent also without an open instance; the library's refusal is ignored.
    r->EjectCard();
    EXPECT_EQ(Sim(), Lines{"eject invalid handle"});
}

TEST_F(ReaderTest, ReadsTheThreeTracksAndKeepsThemWhenNoneAreGiven) {
    Scenario("card=in\ntrack1=%B4111111111111111^DOE/JOHN^2512?\ntrack2=;4111111111111111=2512?\ntrack3=");
    auto r = Opened();
    r->ReadTrack2();
    // ReadTrack2 sets the lamp, enables reading and turns on autoconsume, in that order. The
    // tracks come from later fetches made by the getters.
    EXPECT_EQ(Sim(), (Lines{"lamp 2 0", "enableread", "autoconsume"}));
    EXPECT_EQ(r->Track1(), "%B4111111111111111^DOE/JOHN^2512?");
    EXPECT_EQ(r->Track2(), ";4111111111111111=2512?");
    EXPECT_EQ(r->Track3(), "");

    // Lengths 0, 5, 0.
    Scenario("card=in\ntrack2=12345");
    // Changing the scenario is enough for new values: each getter fetches again from the reader.
    EXPECT_EQ(r->Track1(), "");
    EXPECT_EQ(r->Track2(), "12345");
    EXPECT_EQ(r->Track3(), "");

    // No card, or a failed fetch: the tracks stay as they were (never taken from a stale buffer).
    for (const char* sc : {"card=absent", "card=in\ntracks=none", "card=in\ntrack2=99999\nfetch_status=5"}) {
        // SetTrack2 supplies the value kept when the fetch yields nothing. The earlier empty track
        // 1 is kept the same way.
        SCOPED_TRACE(sc);
        Scenario(sc);
        r->SetTrack2("kept");
        EXPECT_EQ(r->Track2(), "kept");
        EXPECT_EQ(r->Track1(), "");
    }
    // A fetch that fails after an encode and a status read: the buffer still holds the written track
    // and a status byte without 0x02, and none of it may come back as tracks.
    Scenario("card=in\nfetch_status=5");
    // The encode fills the buffer that the failing fetch then leaves alone. The status read behind
    // CardInserted adds to it.
    r->SetTrack2(";123456789?");
    r->EncodeTrack2();
    EXPECT_TRUE(r->CardInserted());
    EXPECT_EQ(r->Track1(), "");
    EXPECT_EQ(r->Track3(), "");
    EXPECT_EQ(r->Track2(), ";123456789?");
    r->CloseDevice();

    // Reading was not enabled on this session: nothing to fetch.
    Scenario("card=in\ntrack2=12345");
    // A new session without ReadTrack2 does not fetch, even though the card and track data are
    // present.
    auto again = Opened();
    again->SetTrack2("written");
    EXPECT_EQ(again->Track2(), "written");
    again->CloseDevice();
}

TEST_F(ReaderTest, ListsInstancesWithoutOpening) {
    // Names are trimmed of the spaces around them, and the output's old contents are replaced.
    Scenario("instances=Front, Back ,Side");
    TIS380 lister;
    auto r = Opened("Back"); // listing needs neither the lock nor an open instance
    std::vector<std::string> list{"stale"};
    lister.ListDevices(list);
    EXPECT_EQ(list, (std::vector<std::string>{"Front", "Back", "Side"}));
    Scenario("instances=");
    lister.ListDevices(list);
    // An empty instance list leaves the output empty.
    EXPECT_TRUE(list.empty());
    Scenario("instances=Front,Back,Side");
    r->CloseDevice();
}

TEST_F(ReaderTest, OpenFirstDeviceTakesTheFirstInstance) {
    Scenario("instances=Side,Front");
    TIS380 r;
    // The first name in enumeration order is taken and stored in InstanceName, so no later name is
    // enumerated.
    ASSERT_TRUE(r.OpenFirstDevice());
    EXPECT_EQ(r.InstanceName, "Side");
    EXPECT_EQ(Sim(), (Lines{"enum Side", "open Side", "lamp 2 0"}));
    r.CloseDevice();

    // Nothing to open: False, and the lock is not left held.
    Scenario("instances=");
    EXPECT_FALSE(r.OpenFirstDevice());
    // A lock still held by the first call would make the other thread's call throw, and the throw
    // would fail the test. Returning false shows the lock was freed.
    EXPECT_FALSE(OnOtherThread([&] { return r.OpenFirstDevice(); }));

    Scenario("instances=Side\nenum_result=3");
    // Unlike OpenInstance's messages, this one has no "IS380:" prefix.
    EXPECT_EQ(ErrorOf([&] { r.OpenFirstDevice(); }), "in Open, MCPSet returned with resultcode 3");
    Sim();
    Scenario("instances=Side");
    // The failed open left the lock free, so another thread can open and close.
    EXPECT_TRUE(OnOtherThread([&] {
        bool ok = r.OpenFirstDevice();
        r.CloseDevice();
        return ok;
    }));
    EXPECT_EQ(Sim(), (Lines{"enum Side", "open Side", "lamp 2 0", "lamp 0 0", "close Side"}));
}

TEST_F(ReaderTest, MissingLibraryFailsEveryCallUntilItIsThere) {
    EnvGuard empty("KIOVAHUB_DRIVERS", root.at("/nodrivers"));
    // The variable now names a directory without the library, so loading fails.
    EXPECT_FALSE(LoadMcpApi());
    EXPECT_FALSE(McpApiLoaded());
    EXPECT_EQ(Trace().find("driver library"), std::string::npos); // no message for a library not installed

    TIS380 r; // made all the same
    r.InstanceName = "IS380-1";
    LogCollector log;
    const std::string open = ErrorOf([&] { r.OpenInstance(log.fn()); });
    // rfind from position 0 checks that the message starts with this text, whatever detail follows
    // it.
    EXPECT_EQ(open.rfind("IS380:Driver library libmcpapi.so is not loaded", 0), 0u) << open;
    // The lock is taken before the library is found absent, and it is released on the way out.
    EXPECT_EQ(log.take(), (Lines{"Acquired lock.", "Releasing lock...", "Lock Released."}));
    for (auto op : std::vector<std::function<void()>>{[&] { r.EncodeTrack2(); }, [&] { r.EjectCard(); },
                                                      [&] { r.ReadTrack2(); }, [&] { r.GetEncodeResult(); },
                                                      [&] { r.Track1(); }, [&] { r.OpenFirstDevice(); },
                                                      [&] {
                                                          std::vector<std::string> l;
                                                          r.ListDevices(l);
                                                      }}) {
        // Each of these operations throws some EEncoderError while the library is absent.
        EXPECT_NE(ErrorOf(op), "");
    }
    // CheckInserted answers false instead of throwing.
    EXPECT_FALSE(r.CheckInserted());
    r.CloseDevice();

    // Installed later: the next load takes it, and the same reader works.
    EnvGuard sim("KIOVAHUB_DRIVERS", SimDir());
    // Pointing the variable back at the simulator lets the next load succeed, with no new reader
    // needed.
    EXPECT_TRUE(LoadMcpApi());
    r.OpenInstance();
    r.CloseDevice();
    EXPECT_EQ(Sim(), (Lines{"enum IS380-1", "open IS380-1", "lamp 2 0", "lamp 0 0", "close IS380-1"}));
}

TEST_F(ReaderTest, LibraryWithoutAnEntryPointIsNotUsed) {
    EnvGuard broken("KIOVAHUB_DRIVERS", SimDir() + "/mcpapi-nowait");
    EXPECT_FALSE(LoadMcpApi());
    EXPECT_FALSE(McpApiLoaded());
    // The load error names the entry point the library lacks, and the trace reports that the
    // library is not used.
    EXPECT_NE(McpApiLoadError().find("McpWait"), std::string::npos) << McpApiLoadError();
    EXPECT_NE(Trace().find("Card reader driver library not used: "), std::string::npos);
    TIS380 r;
    r.InstanceName = "IS380-1";
    const std::string open = ErrorOf([&] { r.OpenInstance(); });
    // An open then fails with the same load error.
    EXPECT_NE(open.find("McpWait"), std::string::npos) << open;
    EXPECT_TRUE(Sim().empty()); // nothing of that library was called
}

// --- start-up ---

class ReaderStartupTest : public ReaderTest {
protected:
    void TearDown() override {
        // The engine is dropped before the base TearDown unloads the library.
        engine.Drop();
        ReaderTest::TearDown();
    }
    void Seed(const std::string& device) {
        // Seeds one device of model 1 without a port. The caller supplies the device's own keys
        // and any [Mag1] section, which are inserted after the Model line.
        root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=1\r\n" + device +
                       "[Port1]\r\nType=none\r\n");
    }
    TTestEngine engine;
};

TEST_F(ReaderStartupTest, ServiceCreatesTheReaderAndTriesItOnce) {
    Scenario("instances=Front,Lane2\ncard=in");
    Seed("Timeout=25\r\n[Mag1]\r\nInstance=Lane2\r\n");
    ASSERT_TRUE(Startup(engine.State(), true));
    ASSERT_EQ(engine.State().DeviceCount(), 1);
    auto* r = dynamic_cast<TIS380*>(engine.State().Device(0));
    // The single device built at start-up must be a TIS380.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->InstanceName, "Lane2");
    EXPECT_EQ(r->Timeout(), 25);
    // The trial open is followed by an eject, and then by the lamp-off and close.
    EXPECT_EQ(Sim(), (Lines{"enum Front", "enum Lane2", "open Lane2", "lamp 2 0", "eject", "lamp 0 0",
                            "close Lane2"}));
    const std::string trace = Trace();
    std::size_t at = 0;
    // These messages must appear in this order, since each search starts where the previous one
    // matched.
    for (const char* line : {"Opening IS-380 instance Lane2", "Acquired lock.", "Turning off LED...",
                             "Calling MCPClose...", "Lock released; done."}) {
        SCOPED_TRACE(line);
        at = trace.find(line, at);
        ASSERT_NE(at, std::string::npos);
    }
    // Closed again: a worker thread can take it.
    OnOtherThread([&] {
        r->OpenInstance();
        r->CloseDevice();
    });
}

TEST_F(ReaderStartupTest, FailedTrialOpenIsTracedAndTheReaderKept) {
    Scenario("instances=Front");
    Seed("[Mag1]\r\nInstance=Lane9\r\n");
    ASSERT_TRUE(Startup(engine.State(), true));
    ASSERT_EQ(engine.State().DeviceCount(), 1);
    auto* r = dynamic_cast<TIS380*>(engine.State().Device(0));
    ASSERT_NE(r, nullptr);
    // Without a Timeout key in the seed, the reader's timeout is 15.
    EXPECT_EQ(r->Timeout(), 15);
    const std::string trace = Trace();
    EXPECT_NE(trace.find("Opening IS-380 instance Lane9"), std::string::npos);
    EXPECT_NE(trace.find("IS380:Could not find instance Lane9"), std::string::npos);
    // The failed trial is traced as its message, not as an exception report, and start-up still
    // succeeds with the reader kept.
    EXPECT_EQ(trace.find("***Exception"), std::string::npos);
    // Pointing the kept reader at an existing instance and opening it from another thread shows
    // the failed trial left its lock free.
    r->InstanceName = "Front";
    OnOtherThread([&] {
        r->OpenInstance();
        r->CloseDevice();
    });
}

TEST_F(ReaderStartupTest, ReaderWithoutTheLibraryIsKept) {
    EnvGuard empty("KIOVAHUB_DRIVERS", root.at("/nodrivers"));
    Seed("[Mag1]\r\nInstance=IS380-1\r\n");
    ASSERT_TRUE(Startup(engine.State(), true));
    ASSERT_EQ(engine.State().DeviceCount(), 1);
    // The reader is still built and kept without the library.
    EXPECT_NE(dynamic_cast<TIS380*>(engine.State().Device(0)), nullptr);
    // The load failure reaches the trace.
    EXPECT_NE(Trace().find("IS380:Driver library libmcpapi.so is not loaded"), std::string::npos);
}
