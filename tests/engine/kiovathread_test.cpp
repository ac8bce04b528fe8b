// The card-writing worker against test card writers, a recording host connection and the embedded
// database, with the event loop pumped while the worker waits for it.
#include "EnvGuard.h"
#include "engine/tickets/kiovathread.h"

#include "EngineFixture.h"
#include "RecordingConnection.h"
#include "StepLog.h"
#include "TestRoot.h"
#include "TestRoutes.h"
#include "devices/Encoders.h"
#include "devices/IS380.h"
#include "engine/Startup.h"
#include "engine/commands/CommandProcessor.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/TranRecord.h"
#include "support/EventThread.h"
#include "support/TovyTicket.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The track text handed to every writer. It is 37 characters, which is the length the worker
// traces in "Encoding track 2: 37 characters". Its first six characters match newCard's Bin and
// the next ten match its default Cardholder. The tests check that the text itself never appears in
// the trace.
const char* kTrack = "1111010055129931=09072846105939217458";

// A card writer that records how the worker drives it. Subclasses script the write's progress.
class TestWriter : public TEncoder {
public:
    // A timeout of 5 leaves the polling writers ample room. StuckWriter and LateStatusWriter lower
    // it to one second in their own constructors, which run after this one.
    TestWriter() { SetTimeout(5); }

    // The worker thread calls this. It records what was written, the retry count and the thread at
    // the moment of the write. This lets tests check that the worker set retries to 2 beforehand
    // and wrote off the event thread.
    void EncodeTrack2() override {
        {
            // Written() reads this string from the test thread while the worker may be writing it,
            // so both sides take the lock.
            std::lock_guard<std::mutex> guard(lock);
            written = MyTrack2;
        }
        retriesAtWrite = Retries();
        writtenOnEventThread = OnEventThread();
        ++encodes;
        // This hook lets a test act at the exact moment of the write. Tests use it to meet another
        // worker, to close the host connection or to log a step.
        if (onWrite)
            onWrite();
    }
    // Each call counts as one poll and passes the running count to StillEncoding; true means the
    // write is still in progress. For example, SlowWriter(3) answers busy on polls 1 to 3 and done
    // on poll 4, which is why the slow case expects at least four polls.
    bool CheckEncoding() override {
        ++polls;
        return StillEncoding(polls.load());
    }
    // This defers to Result() so subclasses can choose the outcome without redoing the
    // bookkeeping.
    TMCPEncodeResult GetEncodeResult() override { return Result(); }
    // Only counted. The tests expect exactly one close per run, on success and failure alike.
    void CloseDevice() override { ++closes; }

    std::string Written() {
        std::lock_guard<std::mutex> guard(lock);
        return written;
    }

    std::function<void()> onWrite; // runs on the worker inside EncodeTrack2
    // These are atomics because the worker updates them while the test thread may read them. Tests
    // normally read them only after waitForWorker has returned.
    std::atomic<int> encodes{0}, polls{0}, closes{0}, retriesAtWrite{0};
    std::atomic<bool> writtenOnEventThread{false};

protected:
    // By default the writer is never busy, so the first poll already ends the wait.
    virtual bool StillEncoding(int poll) { return false; }
    virtual TMCPEncodeResult Result() { return TMCPEncodeResult::Success; }

private:
    std::mutex lock;
    std::string written;
};

// Writes at once.
class InstantWriter : public TestWriter {};

// Reports encoding for a few polls, then success.
class SlowWriter : public TestWriter {
public:
    explicit SlowWriter(int busy) : busy(busy) {}

protected:
    // With busy = 2, polls 1 and 2 report busy and poll 3 reports done.
    bool StillEncoding(int poll) override { return poll <= busy; }

private:
    int busy;
};

// Finishes at once with a failed write.
class FailingWriter : public TestWriter {
protected:
    TMCPEncodeResult Result() override { return TMCPEncodeResult::Failed; }
};

// Never finishes within its Timeout of one second.
class StuckWriter : public TestWriter {
public:
    StuckWriter() { SetTimeout(1); }

protected:
    // The writer is always busy, so only the worker's one-second Timeout can end the wait.
    bool StillEncoding(int) override { return true; }
    TMCPEncodeResult Result() override { return TMCPEncodeResult::Success; }
};

// Raises inside the write.
class ThrowingWriter : public TestWriter {
public:
    // The base call runs first, so the write is recorded and counted before the exception. The
    // worker must then turn the exception into a single FAILED reply and trace "***Error: Write
    // head jammed.".
    void EncodeTrack2() override {
        TestWriter::EncodeTrack2();
        throw EEncoderError("Write head jammed.");
    }
};

// Finishes within its Timeout, but the status read that says so comes back after the Timeout.
class LateStatusWriter : public TestWriter {
public:
    LateStatusWriter() { SetTimeout(1); }

protected:
    // The first poll reports busy. The second sleeps 1.2 s, which is past the one-second Timeout,
    // and then reports done. The worker must trust that finished status rather than call the write
    // timed out because the clock ran out during the read.
    bool StillEncoding(int poll) override {
        if (poll == 1)
            return true;
        std::this_thread::sleep_for(1200ms);
        return false;
    }
};

// A card reader of a class of its own that takes the driver-card role: it records how the worker
// opens, lights, ejects and closes it.
class RoleReader : public TestWriter, public TDriverCardReader {
public:
    // The write is logged as a step, so its place among open, eject, lamp and close is checked in
    // one sequence.
    RoleReader() {
        onWrite = [this] { step("write"); };
    }
    // Returning itself here is how the worker finds the driver-card role. The worker asks the
    // device for the role instead of testing its class.
    TDriverCardReader* AsDriverCardReader() override { return this; }
    void OpenInstance() override { step("open"); }
    void OpenForRead() override { step("open for read"); }
    // The card always counts as fully inserted, so the worker never waits for it.
    bool AllTheWayIn() override { return true; }
    void FetchTracks() override { step("fetch"); }
    // Each call is logged as "lamp <colour as number>", with " flashing" appended when set. The
    // expected sequence uses only steady colours 2 and then 0.
    void SetLED(TMcpLEDClr Color, bool Flashing) override {
        step("lamp " + std::to_string(static_cast<int>(Color)) + (Flashing ? " flashing" : ""));
    }
    void EjectCard() override { step("eject"); }
    // The base call keeps the close counter in step with the logged "close" step, so both checks
    // see the same close.
    void CloseDevice() override {
        TestWriter::CloseDevice();
        step("close");
    }

    std::vector<std::string> Steps() const { return steps.All(); }

private:
    void step(const std::string& s) { steps.Add(s); }
    TStepLog steps;
};

// A new card's transaction record as the ticket road hands it over.
tTran newCard(double amount, const std::string& cardNumber = "0055129931") {
    // Only the amount and the card number vary per test. The device id 3 and the bank code "BK1"
    // are what onlyCard later expects to find stored. AmountReq goes through MoneyOf, so it is in
    // the engine's money units.
    tTran T;
    T.DeviceID = 3;
    T.Cardholder = cardNumber;
    T.AmountAuth = 0;
    T.TypeCode = TranEncodeRequest;
    T.Bin = "111101";
    T.IssuedDate = kTodayAtMidnight;
    T.SAIBankCode = "BK1";
    T.AmountReq = MoneyOf(amount);
    return T;
}

// Whether the lines occur in text in this order (each after the previous one).
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
    // Each search starts just past the previous match, so the lines must appear in the given order
    // and must not overlap. Other text may lie between them.
    std::size_t at = 0;
    for (const auto& line : lines) {
        std::size_t found = text.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "\"" << line << "\" missing after offset " << at << " in\n"
                   << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// `found` stays false when the table is empty. The other fields mirror the columns that onlyCard
// selects, with amounts kept in money units.
struct CardRow {
    bool found = false;
    std::string number, status, bankCode;
    TMoney cardAmt = 0, availAmt = 0;
    int devId = 0;
};

// This mirrors the transactions columns read by onlyTran. `found` stays false when no transaction
// row exists.
struct TranRow {
    bool found = false;
    int status = 0, errorCode = 0, devId = 0;
    TMoney amtReq = 0, amtAuth = 0;
    std::string cardNumber;
};

} // namespace

// Each test owns its engine, its recording host connection and a side connection to the same
// SQLite file. The fake change route records every call into the fields at the end of the class.
class KiovaThreadTest : public EngineFixture {
protected:
    // Starts the engine with the embedded database; the one configured device is not used by the
    // worker tests, which bring their own writers.
    void start(const std::string& settings = "") {
        // The extra settings text is placed before [Device1], so a test can add whole sections
        // such as [Coin Settings]. The one device has Model 10, the shared kDeviceKey and a port
        // of type none.
        seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n" + settings +
             "[Device1]\r\nModel=10\r\nPrintFlag=1\r\nATMKey=" + kDeviceKey + "\r\n[Port1]\r\nType=none\r\n");
        // There is no pause when a device is opened. TearDown resets the value so it does not
        // carry over into later tests.
        routes().OpenPause = std::chrono::milliseconds(0);
        ASSERT_TRUE(Startup(engine(), false));
        // Startup's queued work is allowed to finish before DBOpen is checked.
        settle();
        ASSERT_TRUE(engine().DBOpen) << trace();
        // This stands in for the coin dispenser and must be called on the event thread. It logs
        // the amount asked for and what the host had been sent so far, which proves the reply went
        // out first. When changeFails is set it throws. When changePaid is 0 or more and the
        // amount has cents, it pays changePaid. For example, 12.35 with changePaid 0.35 gives
        // AmountAuth 0.35, while 12.00 pays nothing.
        routes().PayChange = [this](tTran& T) {
            ASSERT_TRUE(OnEventThread());
            changeAsked.push_back(T.AmountReq);
            sentBeforeChange.push_back(host->sent);
            if (changeFails)
                throw std::runtime_error("hopper jammed");
            if (changePaid >= 0 && T.AmountReq % MoneyScale != 0)
                T.AmountAuth = changePaid;
        };
    }
    void TearDown() override {
        routes().OpenPause.reset();
        // The side connection is removed by name, so the next test can add it again for its own
        // database file.
        QSqlDatabase::removeDatabase("writer-test");
        EngineFixture::TearDown();
    }

    // Runs the event loop until the worker has ended, then delivers what it queued.
    void waitForWorker(std::uint64_t id) {
        // An id of 0 means Create started no worker, and there would be no terminating line to
        // wait for.
        ASSERT_NE(id, 0u);
        // The worker's last trace line carries its id. Matching ": <id>: " keeps one worker's end
        // from being mistaken for another's.
        const std::string done = ": " + std::to_string(id) + ": Thread terminating.";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!traced(done)) {
            if (std::chrono::steady_clock::now() > deadline)
                FAIL() << "worker " << id << " did not end\n" << trace();
            // The events must be pumped because the worker hands its reply, database work and
            // change payment to the event thread. Without pumping, it would wait forever and never
            // trace its end.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(5ms);
        }
        // One more pass delivers what the worker queued just before it ended. settle then lets the
        // engine's own work drain.
        QCoreApplication::processEvents();
        settle();
    }
    std::string workerLine(std::uint64_t id, const std::string& msg) const {
        // The trailing CRLF makes the match a whole trace line, so a message cannot match as the
        // prefix of a longer one.
        return ": " + std::to_string(id) + ": " + msg + "\r\n";
    }

    // Writes kTrack with the writer and waits for the worker.
    std::uint64_t run(TEncoder& writer, bool dup, const tTran* T, const THostConnectionPtr& socket) {
        // The worker's id comes back from Create. The two-writer test shows it equals the worker's
        // system thread id.
        std::uint64_t id = TKiovaThread::Create(engine(), writer, kTrack, socket, dup, T);
        waitForWorker(id);
        return id;
    }
    std::uint64_t run(TEncoder& writer, bool dup, const tTran* T) { return run(writer, dup, T, host); }

    QSqlQuery sql(const QString& statement) {
        // This connection, under its own name, opens the engine's SQLite file without touching the
        // engine's connection. It is created on first use and reused after that.
        QSqlDatabase db = QSqlDatabase::contains("writer-test")
                              ? QSqlDatabase::database("writer-test")
                              : QSqlDatabase::addDatabase("QSQLITE", "writer-test");
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        db.open();
        QSqlQuery q(db);
        // A statement that fails, such as a broken trigger, fails the test here instead of
        // producing silent empty results.
        EXPECT_TRUE(q.exec(statement)) << statement.toStdString();
        return q;
    }
    int count(const QString& table) {
        QSqlQuery q = sql("select count(*) from " + table);
        q.next();
        return q.value(0).toInt();
    }
    // Reads at most one row and flags any second row. It returns found = false when the cards
    // table is empty.
    CardRow onlyCard() {
        CardRow row;
        QSqlQuery q = sql("select card_nbr, card_status, bank_code, card_amt, avail_amt, dev_id from cards");
        if (q.next()) {
            row.found = true;
            row.number = q.value(0).toString().toStdString();
            row.status = q.value(1).toString().toStdString();
            row.bankCode = q.value(2).toString().toStdString();
            row.cardAmt = q.value(3).toLongLong();
            row.availAmt = q.value(4).toLongLong();
            row.devId = q.value(5).toInt();
        }
        EXPECT_FALSE(q.next()) << "more than one card row";
        return row;
    }
    // Same pattern as onlyCard, over the transactions table.
    TranRow onlyTran() {
        TranRow row;
        QSqlQuery q =
            sql("select tran_status, error_code, dev_id, amt_req, amt_auth, card_nbr from transactions");
        if (q.next()) {
            row.found = true;
            row.status = q.value(0).toInt();
            row.errorCode = q.value(1).toInt();
            row.devId = q.value(2).toInt();
            row.amtReq = q.value(3).toLongLong();
            row.amtAuth = q.value(4).toLongLong();
            row.cardNumber = q.value(5).toString().toStdString();
        }
        EXPECT_FALSE(q.next()) << "more than one transaction row";
        return row;
    }

    // Tests that check a reply replace this before each case, so `sent` holds only that case's
    // reply.
    std::shared_ptr<RecordingConnection> host = std::make_shared<RecordingConnection>();
    std::vector<TMoney> changeAsked;
    std::vector<std::string> sentBeforeChange;
    // The fake dispenser pays this amount only when the amount asked for has cents.
    TMoney changePaid = -1; // what the coin double pays; -1 pays nothing
    // When set, the fake dispenser throws after the reply has gone out.
    bool changeFails = false;
};

TEST_F(KiovaThreadTest, NewCardIsWrittenStoredAndAnsweredSuccess) {
    start();
    InstantWriter instant;
    SlowWriter slow(3);
    struct Case {
        const char* name;
        TestWriter& writer;
        int minPolls;
    };
    // The instant writer needs only one poll. SlowWriter(3) reports busy three times, so it needs
    // at least four.
    const Case cases[] = {{"instant", instant, 1}, {"slow", slow, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is emptied so onlyCard sees only this case's row.
        sql("delete from cards");
        host = std::make_shared<RecordingConnection>();
        std::uint64_t id;
        {
            // The worker keeps its own copy: the caller's record is changed and freed at once.
            tTran T = newCard(12.34);
            id = TKiovaThread::Create(engine(), c.writer, kTrack, host, false, &T);
            // These changes come after Create has returned. The stored row must still show 12.34
            // and 0055129931.
            T.AmountReq = MoneyOf(99);
            T.Cardholder = "0000000000";
        }
        waitForWorker(id);

        EXPECT_EQ(host->sent, "SUCCESS\r\n");
        CardRow card = onlyCard();
        ASSERT_TRUE(card.found);
        EXPECT_EQ(card.number, "0055129931");
        EXPECT_EQ(card.status, "AC");
        EXPECT_EQ(card.bankCode, "BK1");
        EXPECT_EQ(card.devId, 3);
        EXPECT_EQ(card.cardAmt, MoneyOf(12.34));
        EXPECT_EQ(card.availAmt, MoneyOf(12.34));

        EXPECT_EQ(c.writer.Written(), kTrack);
        // The worker sets two retries before writing. The reader test sees the same value as
        // "retries 2" in the simulator log.
        EXPECT_EQ(c.writer.retriesAtWrite.load(), 2);
        EXPECT_FALSE(c.writer.writtenOnEventThread.load());
        EXPECT_GE(c.writer.polls.load(), c.minPolls);
        // The writer is closed exactly once, after the reply.
        EXPECT_EQ(c.writer.closes.load(), 1);
        EXPECT_TRUE(traced(workerLine(id, "Encoding track 2: 37 characters")));
        EXPECT_TRUE(traced(workerLine(id, "Sending SUCCESS")));
        EXPECT_TRUE(traced(workerLine(id, "Good encode.")));
    }
    // Create traces whether it was given a transaction record; here it was.
    EXPECT_TRUE(traced("Entered TKiovaThread.Create; Assigned(T)=True\r\n"));
    EXPECT_TRUE(traced("Entering WriteCard...\r\n"));
    // The worker traces only the track's length, never its text.
    EXPECT_FALSE(traced(kTrack));
    EXPECT_EQ(count("transactions"), 0); // no change setting 2: no change, no transaction
    EXPECT_TRUE(changeAsked.empty());
}

TEST_F(KiovaThreadTest, WithoutTransactionNothingIsStored) {
    // Coin settings are present, yet without a transaction the dispenser is never asked.
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\n");
    struct Case {
        bool dup;
        std::string reply;
    };
    // With no transaction, the dup flag alone picks the reply: true answers DUPLICATE and false
    // answers SUCCESS.
    for (const Case& c : {Case{true, "DUPLICATE\r\n"}, Case{false, "SUCCESS\r\n"}}) {
        SCOPED_TRACE(c.reply);
        InstantWriter writer;
        host = std::make_shared<RecordingConnection>();
        std::uint64_t id = run(writer, c.dup, nullptr);
        EXPECT_EQ(host->sent, c.reply);
        EXPECT_EQ(writer.encodes.load(), 1); // the card is written again
        // The trace line names the reply without its trailing CRLF, for example "Sending
        // DUPLICATE".
        EXPECT_TRUE(traced(workerLine(id, "Sending " + c.reply.substr(0, c.reply.size() - 2))));
    }
    EXPECT_TRUE(traced("Entered TKiovaThread.Create; Assigned(T)=False\r\n"));
    EXPECT_FALSE(traced("Entering WriteCard..."));
    EXPECT_EQ(count("cards"), 0);
    EXPECT_EQ(count("transactions"), 0);
    EXPECT_TRUE(changeAsked.empty());
}

TEST_F(KiovaThreadTest, TwoWritersAtOnceNameTheirLinesByTheirSystemThreadIds) {
    start();
    InstantWriter first, second;
    std::mutex lock;
    std::condition_variable met;
    pid_t seen[2] = {0, 0};
    int arrived = 0;
    // Each write holds its worker until both run, so the two threads live at the same time.
    auto meet = [&](int i) {
        std::unique_lock<std::mutex> g(lock);
        seen[i] = ::gettid();
        ++arrived;
        met.notify_all();
        // The wait is bounded at 30 s, so a worker that never meets its twin cannot hang the test.
        // The ASSERT on `arrived` below reports that case instead.
        met.wait_for(g, 30s, [&] { return arrived == 2; });
    };
    first.onWrite = [&] { meet(0); };
    second.onWrite = [&] { meet(1); };
    const std::uint64_t a = TKiovaThread::Create(engine(), first, kTrack, host, false, nullptr);
    const std::uint64_t b = TKiovaThread::Create(engine(), second, kTrack, host, false, nullptr);
    waitForWorker(a);
    waitForWorker(b);
    {
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(arrived, 2) << trace();
    }
    // The ids Create returned equal the system thread ids seen inside each write, so the two
    // workers' trace lines stay apart.
    EXPECT_EQ(a, static_cast<std::uint64_t>(seen[0]));
    EXPECT_EQ(b, static_cast<std::uint64_t>(seen[1]));
    EXPECT_NE(a, b);
    for (std::uint64_t id : {a, b})
        EXPECT_TRUE(traced(workerLine(id, "Encoding track 2: 37 characters"))) << trace();
}

TEST_F(KiovaThreadTest, WriteThatDidNotSucceedIsAnsweredFailedAndNotStored) {
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\n");
    // A payment is set up here, so any change request would show. The empty changeAsked at the end
    // proves that no failure pays change.
    changePaid = MoneyOf(0.34);
    FailingWriter failing;
    StuckWriter stuck;
    ThrowingWriter throwing;
    struct Case {
        const char* name;
        TestWriter& writer;
        const char* traceLine;
    };
    // Three ways to fail: a failed result, a timeout and an exception. Each has the trace line
    // that names it.
    const Case cases[] = {{"failed", failing, "Bad encode."},
                          {"timed out", stuck, "Encode timed out."},
                          {"raised", throwing, "***Error: Write head jammed."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_shared<RecordingConnection>();
        tTran T = newCard(12.34);
        std::uint64_t id = run(c.writer, false, &T);
        EXPECT_EQ(host->sent, "FAILED\r\n"); // once, whatever went wrong
        EXPECT_TRUE(traced(workerLine(id, c.traceLine))) << trace();
        // The writer is closed even when the write failed, timed out or threw.
        EXPECT_EQ(c.writer.closes.load(), 1);
    }
    EXPECT_FALSE(traced("Good encode."));
    // "Entering WriteCard..." is the step that stores the card. None of the failures reaches it,
    // so both tables stay empty.
    EXPECT_FALSE(traced("Entering WriteCard..."));
    EXPECT_EQ(count("cards"), 0);
    EXPECT_EQ(count("transactions"), 0);
    EXPECT_TRUE(changeAsked.empty());
}

TEST_F(KiovaThreadTest, FinishedWriteWhoseLastStatusCameLateIsNotATimeout) {
    start();
    LateStatusWriter writer;
    tTran T = newCard(5);
    // LateStatusWriter finishes on its second poll, after the one-second Timeout has passed. The
    // worker still treats the write as good.
    std::uint64_t id = run(writer, false, &T);
    EXPECT_EQ(host->sent, "SUCCESS\r\n");
    EXPECT_TRUE(onlyCard().found);
    EXPECT_FALSE(traced(workerLine(id, "Encode timed out.")));
}

TEST_F(KiovaThreadTest, ChangeIsPaidAfterTheReplyAndRecorded) {
    struct Case {
        double amount;
        double paid; // -1: the dispenser pays nothing
        bool recorded;
        int status, errorCode;
        double available;
    };
    // Available amount = card amount minus change paid. Full change: 12.35 − 0.35 = 12.00, with
    // status 12. Part of the change: 12.35 − 0.10 = 12.25, with status 13 and error 604. The route
    // is asked even for 12.00, but it pays nothing, so no transaction is stored.
    const Case cases[] = {
        {12.35, 0.35, true, 12, 0, 12.00},   // every coin paid
        {12.35, 0.10, true, 13, 604, 12.25}, // change paid in part
        {12.00, -1, false, 0, 0, 12.00},     // no cents: nothing paid, nothing recorded
    };
    // CoinDevID=9 becomes the dev_id of every stored transaction.
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        SCOPED_TRACE(c.paid);
        sql("delete from cards");
        sql("delete from transactions");
        changeAsked.clear();
        sentBeforeChange.clear();
        // -1 makes the route leave AmountAuth untouched.
        changePaid = c.paid < 0 ? -1 : MoneyOf(c.paid);
        host = std::make_shared<RecordingConnection>();
        InstantWriter writer;
        tTran T = newCard(c.amount);
        run(writer, false, &T);

        EXPECT_EQ(host->sent, "SUCCESS\r\n");
        // Change is asked for exactly once, for the whole requested amount, on success only.
        ASSERT_EQ(changeAsked, std::vector<TMoney>{MoneyOf(c.amount)});
        EXPECT_EQ(sentBeforeChange[0], "SUCCESS\r\n"); // the host was answered before the coins
        TranRow tran = onlyTran();
        EXPECT_EQ(tran.found, c.recorded);
        if (c.recorded) {
            EXPECT_EQ(tran.status, c.status);
            EXPECT_EQ(tran.errorCode, c.errorCode);
            EXPECT_EQ(tran.devId, 9);
            EXPECT_EQ(tran.amtReq, MoneyOf(c.amount));
            // The stored authorized amount is what the dispenser reported paying.
            EXPECT_EQ(tran.amtAuth, MoneyOf(c.paid));
            EXPECT_EQ(tran.cardNumber, "0055129931");
        }
        CardRow card = onlyCard();
        EXPECT_EQ(card.status, "AC");
        EXPECT_EQ(card.cardAmt, MoneyOf(c.amount));
        EXPECT_EQ(card.availAmt, MoneyOf(c.available));
    }
}

TEST_F(KiovaThreadTest, CardRowThatCannotBeStoredIsAFailureAndPaysNoChange) {
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\n");
    changePaid = MoneyOf(0.35);
    // The trigger aborts every insert into cards, so storing the card fails after a good write.
    sql("create trigger refuse_card before insert on cards begin select raise(abort, 'refused'); end");
    InstantWriter writer;
    tTran T = newCard(12.35);
    std::uint64_t id = run(writer, false, &T);
    // Storing the card comes before the reply, so the failure still reaches the host as FAILED and
    // no change is paid.
    EXPECT_EQ(host->sent, "FAILED\r\n");
    EXPECT_EQ(writer.encodes.load(), 1);
    EXPECT_TRUE(traced(workerLine(id, "Good encode."))); // the card was written, just not recorded
    EXPECT_TRUE(changeAsked.empty());
    EXPECT_EQ(count("cards"), 0);
    EXPECT_EQ(count("transactions"), 0);
}

TEST_F(KiovaThreadTest, FailureAfterTheReplyIsNotAnsweredAgain) {
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\n");
    // The route throws only after the SUCCESS reply has gone out.
    changeFails = true;
    InstantWriter writer;
    tTran T = newCard(12.35);
    std::uint64_t id = run(writer, false, &T);
    EXPECT_EQ(host->sent, "SUCCESS\r\n");
    EXPECT_TRUE(traced(workerLine(id, "***Error: hopper jammed")));
    // The host already had its answer, so the error is traced and not answered a second time.
    EXPECT_FALSE(traced(workerLine(id, "Sending FAILED")));
    EXPECT_EQ(writer.closes.load(), 1);
    // The card row keeps its full amount because the failed payment recorded nothing.
    EXPECT_EQ(onlyCard().availAmt, MoneyOf(12.35)); // the card stays as written, nothing recorded as paid
}

TEST_F(KiovaThreadTest, ClosedOrMissingConnectionDropsTheReplyOnly) {
    start();
    // The host goes away while the card is being written; the worker holds the only handle.
    {
        SlowWriter writer(2);
        // The weak pointer observes whether the worker released its handle once it ended.
        std::weak_ptr<RecordingConnection> gone = host;
        RecordingConnection* conn = host.get();
        // The connection closes in the middle of the write, after the worker has already taken it.
        writer.onWrite = [conn] { conn->MarkClosed(); };
        tTran T = newCard(7, "0000011111");
        // Moving `host` in leaves the worker with the only strong handle, and leaves the fixture's
        // host null.
        std::uint64_t id = TKiovaThread::Create(engine(), writer, kTrack, std::move(host), false, &T);
        waitForWorker(id);
        EXPECT_TRUE(gone.expired()); // the worker let go of the connection
        // Nothing went out, so the trace tells of no reply.
        EXPECT_FALSE(traced(workerLine(id, "Sending SUCCESS")));
        EXPECT_TRUE(traced(workerLine(id, "Good encode.")));
    }
    // No connection at all: nothing is sent, the card is stored all the same.
    {
        InstantWriter writer;
        tTran T = newCard(8, "0000022222");
        // An explicit null connection: the worker has nowhere to reply but still stores the card.
        std::uint64_t id = run(writer, false, &T, nullptr);
        EXPECT_FALSE(traced(workerLine(id, "Sending SUCCESS")));
        EXPECT_TRUE(traced(workerLine(id, "Good encode.")));
    }
    // Both cards are stored, under their distinct numbers 0000011111 and 0000022222.
    EXPECT_EQ(count("cards"), 2);
}

TEST_F(KiovaThreadTest, EncodeCommandRunsTheWholeRoadOnACardWriter) {
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\n");
    // Change of 0.34 leaves 12.00 available on a 12.34 card, as checked below.
    changePaid = MoneyOf(0.34);
    // The configured device becomes a card writer with the same key.
    auto owned = std::make_unique<SlowWriter>(2);
    // A plain reference is kept because ownership of the writer moves into DeviceList on the next
    // lines.
    SlowWriter& writer = *owned;
    // The shared key ties the ENCODE command's ticket to this device.
    writer.ATMKey = kDeviceKey;
    engine().DeviceList[0] = std::move(owned);

    // Today's date, matching the DATE tag format and the kTodayAtMidnight issue date used below.
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    auto encode = [&]() {
        // Each call gets a fresh connection, so `sent` holds only this command's reply.
        host = std::make_shared<RecordingConnection>();
        TInStr buffer;
        buffer.strData = "ENCODE PAYMENT_NBR=<5512>AMOUNT=<12.34>DATE=<" + day + ">!";
        ProcessInput(engine(), host, buffer, 0);
        // The comment names the path: the lookup runs on the database thread, and that thread then
        // hands the write to a worker.
        settle(); // the lookup runs on the database thread, which then hands the write to a worker
        const std::string text = trace();
        const std::regex created("Thread (\\d+) created\\.");
        std::uint64_t id = 0;
        // The loop keeps the last "Thread N created." in the trace. On the second call that is the
        // new worker, not the one from the first call.
        for (std::sregex_iterator it(text.begin(), text.end(), created), end; it != end; ++it)
            id = std::stoull((*it)[1]);
        waitForWorker(id);
        return host->sent;
    };

    EXPECT_EQ(encode(), "SUCCESS\r\n") << trace();
    std::string track;
    // The expected track is built from the same ticket number, key, amount and date as the
    // command.
    EncodeTicketTrack2("5512", kDeviceKey, MoneyOf(12.34), kTodayAtMidnight, track);
    // The writer receives the encoded track without its first and last characters.
    const std::string code = track.substr(1, track.size() - 2);
    EXPECT_EQ(writer.Written(), code);
    CardRow card = onlyCard();
    // The stored card number is the ten characters after the first six of the written text.
    EXPECT_EQ(card.number, code.substr(6, 10));
    EXPECT_EQ(card.cardAmt, MoneyOf(12.34));
    EXPECT_EQ(card.availAmt, MoneyOf(12.00));
    EXPECT_EQ(onlyTran().amtAuth, MoneyOf(0.34));
    ASSERT_EQ(changeAsked.size(), 1u);

    // The same ticket again: the card is written anew and answered as a duplicate, nothing stored.
    EXPECT_EQ(encode(), "DUPLICATE\r\n");
    // The duplicate ticket was still written, making two writes in all.
    EXPECT_EQ(writer.encodes.load(), 2);
    EXPECT_EQ(count("cards"), 1);
    EXPECT_EQ(count("transactions"), 1);
    // No second change request was made for the duplicate.
    EXPECT_EQ(changeAsked.size(), 1u);
    // The written text appears nowhere in the trace, on either run.
    EXPECT_FALSE(traced(code));
}

// What the worker does with the library's reader it does with any device that takes the reader's
// role: the device, not its class, decides.
TEST_F(KiovaThreadTest, AnyDeviceThatTakesTheDriverCardRoleIsOpenedLitAndClosed) {
    start();
    RoleReader reader;
    tTran T = newCard(12.34);
    const std::uint64_t id = run(reader, false, &T);
    EXPECT_EQ(host->sent, "SUCCESS\r\n");
    // The expected order is: open, eject before the write, write, lamp 2, lamp 0, eject again,
    // close. The worker never asks this reader to open for read or to fetch tracks.
    EXPECT_EQ(reader.Steps(),
              (std::vector<std::string>{"open", "eject", "write", "lamp 2", "lamp 0", "eject", "close"}));
    EXPECT_EQ(reader.closes.load(), 1);
    EXPECT_TRUE(InOrder(trace(), {workerLine(id, "Opening device"), workerLine(id, "Good encode."),
                                  workerLine(id, "Closing device.")}));
}

// The driver-library reader on the simulated library, whose log shows every request it received.
class KiovaThreadReaderTest : public KiovaThreadTest {
protected:
    void SetUp() override {
        KiovaThreadTest::SetUp();
        // The test needs a built simulator library in SimDir, which the driver search below is
        // pointed at.
        ASSERT_TRUE(std::filesystem::exists(SimDir() + "/libmcpapi.so"))
            << "build the mcpapi simulator first";
        // The engine starts in SetUp, so every reader test shares the same configuration.
        start();
        reader = std::make_unique<TIS380>();
        reader->InstanceName = "IS380-1";
        // The reader's timeout shows up in the simulator log as "timeout 5".
        reader->SetTimeout(5);
    }
    void TearDown() override {
        // The reader is destroyed before the engine is torn down.
        reader.reset();
        KiovaThreadTest::TearDown();
    }
    void scenario(const std::string& text) {
        // Each scenario ends with the path of the simulator's request log, so requests() can read
        // back everything the reader asked of it.
        root.write("/etc/mcpapi.scenario", text + "log=" + simLog() + "\n");
    }
    std::string simLog() const { return root.at("/var/log/mcpapi.log"); }
    std::string requests() const { return ReadWholeFile(simLog()); }

    // These point the driver search at the simulator directory and the scenario variable at this
    // test's scenario file.
    EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    EnvGuard scenarioFile{"KIOVAHUB_MCPAPI_SCENARIO", root.at("/etc/mcpapi.scenario")};
    std::unique_ptr<TIS380> reader;
};

TEST_F(KiovaThreadReaderTest, GoodWriteIsEjectedAndTheReaderClosed) {
    // A card in the slot, an ejected card that gets taken, and two busy reports before the write
    // ends.
    scenario("card=in\neject=taken\nbusy=2\n");
    tTran T = newCard(12.34);
    std::uint64_t id = run(*reader, false, &T);
    EXPECT_EQ(host->sent, "SUCCESS\r\n");
    EXPECT_TRUE(onlyCard().found);
    EXPECT_TRUE(InOrder(trace(), {workerLine(id, "Opening device"), workerLine(id, "Ejecting card."),
                                  workerLine(id, "Waiting for removal..."),
                                  workerLine(id, "Encoding track 2: 37 characters"), "Entering WriteCard...",
                                  workerLine(id, "Good encode."), workerLine(id, "Ejecting card."),
                                  workerLine(id, "Closing device."), workerLine(id, "Thread terminating.")}));
    // Written on the event thread when the reply goes out.
    EXPECT_TRUE(traced(workerLine(id, "Sending SUCCESS")));
    // The reader's requests to the simulator, in order: open, eject, settings, the track, encode,
    // status polls, lamp 2 then lamp 0, eject and close.
    EXPECT_TRUE(
        InOrder(requests(), {"open IS380-1\n", "eject\n", "retries 2\n", "timeout 5\n",
                             "track2 39 " + std::string(kTrack) + "\n", "encode\n", "status 0x20\n",
                             "status 0x00\n", "lamp 2 0\n", "lamp 0 0\n", "eject\n", "close IS380-1\n"}));
    EXPECT_FALSE(traced(kTrack));
}

TEST_F(KiovaThreadReaderTest, TimedOutWriteKeepsTheCardAndShowsRed) {
    // busy=-1 paired with a one-second timeout makes the write time out.
    scenario("card=in\neject=taken\nbusy=-1\n");
    reader->SetTimeout(1);
    tTran T = newCard(12.34);
    std::uint64_t id = run(*reader, false, &T);
    EXPECT_EQ(host->sent, "FAILED\r\n");
    EXPECT_EQ(count("cards"), 0);
    // The reply's line is written when the reply goes out, on the event thread.
    EXPECT_TRUE(traced(workerLine(id, "Sending FAILED")));
    EXPECT_TRUE(InOrder(trace(), {workerLine(id, "Encode timed out."), workerLine(id, "Back from nap."),
                                  workerLine(id, "LED off."), workerLine(id, "Closing device.")}));
    std::string log = requests();
    // The search starts at "encode" because an eject before the write is expected. Only an eject
    // after the write would mean the card left the reader.
    std::size_t encode = log.find("encode\n");
    ASSERT_NE(encode, std::string::npos);
    // After the timeout, lamp 1 then lamp 0 come before the close, as the red of the test's name
    // suggests.
    EXPECT_TRUE(InOrder(log.substr(encode), {"lamp 1 0\n", "lamp 0 0\n", "close IS380-1\n"}));
    EXPECT_EQ(log.find("eject\n", encode), std::string::npos); // the card stays in the reader
}

TEST_F(KiovaThreadReaderTest, ReaderHeldByAnotherRequestIsRefusedAndLeftOpen) {
    scenario("card=absent\n");
    // The test thread opens the reader first, so the worker's own open cannot get the lock.
    reader->OpenInstance(); // this thread holds the reader
    std::uint64_t id = run(*reader, false, nullptr);
    EXPECT_EQ(host->sent, "FAILED\r\n");
    EXPECT_TRUE(traced(workerLine(id, "***Error: IS380:Could not acquire lock.")));
    EXPECT_TRUE(traced(workerLine(id, "Sending FAILED")));
    // The worker never opened the reader, so it must not close the test's hold.
    EXPECT_FALSE(traced(workerLine(id, "Closing device.")));
    EXPECT_FALSE(traced(workerLine(id, "Encoding track 2: 37 characters")));
    EXPECT_EQ(requests().find("close"), std::string::npos);
    // Closing the test's own hold does reach the simulator, which shows the earlier absence of
    // "close" was real.
    reader->CloseDevice();
    EXPECT_NE(requests().find("close IS380-1\n"), std::string::npos);
}
