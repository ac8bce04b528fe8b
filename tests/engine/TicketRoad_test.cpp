// Encoding and voiding tickets on the embedded database.
#include "EngineFixture.h"
#include "Gate.h"
#include "RecordingConnection.h"
#include "TestRoutes.h"
#include "devices/Encoders.h"
#include "engine/Startup.h"
#include "engine/commands/CommandProcessor.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/TranRecord.h"
#include "engine/tickets/TicketRoad.h"
#include "support/TovyUtils.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <limits>
#include <thread>

namespace {

// The card row of a card number, read straight from the embedded database file.
struct CardStatusRow {
    bool found = false;
    std::string status;
    TMoney cardAmt = 0, availAmt = 0;
};

} // namespace

class TicketRoadTest : public EngineFixture {
protected:
    // Starts the engine on one no-encoder ticket device with the embedded database.
    void start(const std::string& settings = "", const std::string& device = "") {
        seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n" + settings +
             "[Device1]\r\nModel=10\r\nPrintFlag=1\r\n"
             "PrinterName=Front\r\nATMKey=" +
             kDeviceKey + "\r\n" + device + "[Port1]\r\nType=none\r\n");
        routes().OpenPause = std::chrono::milliseconds(0);
        ASSERT_TRUE(Startup(engine(), false));
        settle();
        ASSERT_TRUE(engine().DBOpen) << trace();
        routes().PrintReceipt = [this](const TReceiptValues& v) { receipts.push_back(v); };
        routes().PayChange = [this](tTran& T) {
            changeAsked.push_back(T.AmountReq);
            T.AmountAuth = T.AmountReq % MoneyScale; // every coin paid
        };
    }
    void TearDown() override {
        routes().OpenPause.reset();
        QSqlDatabase::removeDatabase("ticket-test");
        EngineFixture::TearDown();
    }

    TEncoder& device() { return *engine().Device(0); }

    std::string encode(const std::string& ticket, double amount, const QDateTime& day = kTodayAtMidnight) {
        auto host = std::make_shared<RecordingConnection>();
        KvEncode(engine(), device(), ticket, host, MoneyOf(amount), day);
        settle();
        return host->sent;
    }
    std::string voidTicket(const std::string& ticket, double amount,
                           const QDateTime& day = kTodayAtMidnight) {
        auto host = std::make_shared<RecordingConnection>();
        VoidTicket(engine(), device(), ticket, MoneyOf(amount), day, host);
        settle();
        return host->sent;
    }

    QSqlQuery sql(const QString& statement) {
        QSqlDatabase db = QSqlDatabase::contains("ticket-test")
                              ? QSqlDatabase::database("ticket-test")
                              : QSqlDatabase::addDatabase("QSQLITE", "ticket-test");
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        db.open();
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(statement)) << statement.toStdString();
        return q;
    }
    int cardCount() {
        QSqlQuery q = sql("select count(*) from cards");
        q.next();
        return q.value(0).toInt();
    }
    CardStatusRow onlyCard() {
        CardStatusRow row;
        QSqlQuery q = sql("select card_status, card_amt, avail_amt from cards");
        if (q.next()) {
            row.found = true;
            row.status = q.value(0).toString().toStdString();
            row.cardAmt = q.value(1).toLongLong();
            row.availAmt = q.value(2).toLongLong();
        }
        return row;
    }

    std::vector<TReceiptValues> receipts;
    std::vector<TMoney> changeAsked;
};

TEST(EncodeAmounts, ChangeSettingsRoundingAndCarry) {
    struct Case {
        double amount;
        int setting, method, coin;
        double encoded, requested;
    };
    const Case cases[] = {
        {12.34, 0, rmUp, 1, 12.34, 12.34},
        {12.34, 1, rmUp, 1, 12.00, 12.00},
        {12.34, 2, rmNormal, 5, 12.35, 12.35},
        {12.34, 3, rmNormal, 5, 12.00, 0.35},
        {12.90, 2, rmUp, 25, 13.00, 13.00},
        {12.90, 3, rmUp, 25, 13.00, 0.00},
        {12.995, 0, rmUp, 1, 13.00, 13.00},
        {12.345, 0, rmUp, 1, 12.34, 12.34},
        {12.355, 0, rmUp, 1, 12.36, 12.36},
        {0.99, 1, rmUp, 1, 0, 0},
        {0.99, 3, rmDown, 25, 0, 0.75},
        {12.34, 2, rmDown, 10, 12.30, 12.30},
        {12.34, 7, rmUp, 1, 0, 0},
    };
    for (const auto& c : cases) {
        TEncodeAmounts a = WorkOutAmounts(MoneyOf(c.amount), c.setting, c.method, c.coin);
        EXPECT_EQ(a.Encoded, MoneyOf(c.encoded)) << c.amount << " setting " << c.setting;
        EXPECT_EQ(a.Requested, MoneyOf(c.requested)) << c.amount << " setting " << c.setting;
    }
}

// The ticket road's steps check the thread they run on: recording a change and the site database's
// statements belong to the database's threads, paying a change and taking a void in to the event
// thread.
TEST_F(TicketRoadTest, StepsOnTheWrongThreadAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    TCDDB db("");
    tTran T;
    EXPECT_DEATH(RecordChange(db, T, 0), "RecordChange.* runs only on a thread or lane of the site database");
    EXPECT_DEATH(db.LoadCard(T, false),
                 "TCDDB::LoadCard.* runs only on a thread or lane of the site database");
    EXPECT_DEATH(std::thread([&] { PayTicketChange(engine(), T); }).join(),
                 "PayTicketChange.* runs only on the event thread");
    EXPECT_DEATH(std::thread([&] {
                     VoidTicket(engine(), device(), "4711", MoneyOf(6), kTodayAtMidnight, nullptr);
                 }).join(),
                 "voidArrived.* runs only on the event thread");
}

TEST_F(TicketRoadTest, TicketLifeOnTheNoEncoderDevice) {
    start();
    std::string first = encode("5512", 12.34);
    ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u) << first << trace();
    std::string barcode = first.substr(8, 10);
    EXPECT_EQ(first, "SUCCESS " + barcode + "\r\n");
    EXPECT_EQ(encode("5512", 12.34), "DUPLICATE " + barcode + "\r\n");
    ASSERT_EQ(receipts.size(), 2u); // the device prints for the new ticket and for its repeat
    EXPECT_EQ(
        receipts[0],
        (TReceiptValues{
            {"BARCODE", barcode}, {"RECEIPT_NBR", "005512"}, {"AMT_REQ", "$12.34"}, {"PRINTER", "Front"}}));
    CardStatusRow card = onlyCard();
    EXPECT_EQ(card.status, "AC");
    EXPECT_EQ(card.cardAmt, MoneyOf(12.34));

    EXPECT_EQ(voidTicket("5512", 12.34), "SUCCESS\r\n");
    EXPECT_EQ(onlyCard().status, "VD");
    EXPECT_EQ(voidTicket("5512", 12.34), "SUCCESS\r\n");
    EXPECT_EQ(encode("5512", 12.34), "FAILED Duplicate receipt detected.\r\n");
    EXPECT_EQ(cardCount(), 1);

    // The barcode is the ticket's first two characters, four mixed digits and the check digits.
    std::string track;
    EncodeTicketTrack2("5512", kDeviceKey, MoneyOf(12.34), kTodayAtMidnight, track);
    EXPECT_EQ(barcode, track.substr(7, 2) + track.substr(28, 4) + track.substr(13, 4));
    EXPECT_FALSE(traced(kDeviceKey));
}

TEST_F(TicketRoadTest, RepeatAnsweredSuccessWhenDuplicatesAreNotSent) {
    start("SendDupes=0\r\n");
    std::string first = encode("77", 5);
    ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u) << first;
    EXPECT_EQ(encode("77", 5), first);
    // Like the first answer, the repeat's is traced cut: the barcode never reaches the trace.
    const std::string barcode = first.substr(8, 10);
    EXPECT_FALSE(traced(barcode)) << trace();
    EXPECT_TRUE(traced("Sending " + first.substr(0, 13) + "..."));
}

TEST_F(TicketRoadTest, ZeroAmountAndMissingKeyFail) {
    start("[Coin Settings]\r\nType=1\r\n");
    EXPECT_EQ(encode("1", 0.99), "FAILED Cannot encode 0 amount.\r\n");
    device().ATMKey.clear();
    EXPECT_EQ(encode("1", 5), "FAILED\r\n");
    EXPECT_EQ(voidTicket("1", 5), "FAILED\r\n");
    EXPECT_EQ(cardCount(), 0);
}

TEST_F(TicketRoadTest, KeyFromTheDatabaseRowOfTheDevice) {
    start("", "KeyDevID=7\r\n");
    EXPECT_EQ(encode("1", 5), "FAILED Could not read key from DB.");
    sql("insert into devices (dev_id, encryption_key, jpg_bank_code) values (7, '6543210987654321', 'BK1')");
    std::string reply = encode("1", 5);
    EXPECT_EQ(reply.rfind("SUCCESS ", 0), 0u) << reply;
    EXPECT_TRUE(device().KeyRead);
    EXPECT_EQ(device().ATMKey, "6543210987654321");
    EXPECT_EQ(device().SAIBankCode, "BK1");
}

TEST_F(TicketRoadTest, UnderSettingThreeARepeatNeverMatches) {
    start("[Coin Settings]\r\nType=3\r\nSmallCoinIndex=1\r\nRoundMethod=1\r\n");
    std::string first = encode("4242", 12.34);
    ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u) << first;
    EXPECT_EQ(onlyCard().cardAmt, MoneyOf(0.35)); // the record holds the coins
    EXPECT_EQ(encode("4242", 12.34), "FAILED Duplicate receipt detected.\r\n");
}

TEST_F(TicketRoadTest, RepeatWithCoinDispenserPaysAndRecordsChange) {
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\n");
    std::string first = encode("31", 7.25);
    ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u);
    EXPECT_TRUE(changeAsked.empty());
    EXPECT_EQ(encode("31", 7.25).rfind("DUPLICATE ", 0), 0u);
    ASSERT_EQ(changeAsked.size(), 1u);
    EXPECT_EQ(changeAsked[0], MoneyOf(7.25));
    QSqlQuery q = sql("select dev_id, tran_status, amt_auth from transactions");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 9);
    EXPECT_EQ(q.value(1).toInt(), 12);
    EXPECT_EQ(q.value(2).toLongLong(), MoneyOf(0.25));
}

TEST_F(TicketRoadTest, VoidOfUsedCards) {
    struct Case {
        double available;
        bool noPartialPay;
        std::string reply;
        std::string status;
    };
    const Case cases[] = {
        {19.50, false, "PARTIALPAY 0.50 of 20.00\r\n", "VD"},
        {19.50, true, "SUCCESS\r\n", "VD"},
        {18.00, true, "PARTIALPAY 2.00 of 20.00\r\n", "VD"},
        {0, false, "REJECTED\r\n", "AC"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        sql("delete from cards");
        engine().NoPartialPay = c.noPartialPay;
        ASSERT_EQ(encode("900", 20).rfind("SUCCESS ", 0), 0u);
        sql(QString("update cards set avail_amt = %1").arg(MoneyOf(c.available)));
        EXPECT_EQ(voidTicket("900", 20), c.reply);
        EXPECT_EQ(onlyCard().status, c.status);
    }
}

TEST_F(TicketRoadTest, VoidOfACardWithAnAmountOutOfRangeFails) {
    struct Case {
        const char* column;
        qlonglong value;
    };
    const Case cases[] = {
        {"card_amt", std::numeric_limits<qlonglong>::max()},
        {"card_amt", MaxStoredMoney + 1},
        {"avail_amt", std::numeric_limits<qlonglong>::min()},
        {"avail_amt", -MaxStoredMoney - 1},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + std::to_string(c.value));
        sql("delete from cards");
        ASSERT_EQ(encode("900", 20).rfind("SUCCESS ", 0), 0u);
        sql(QString("update cards set %1 = %2").arg(c.column).arg(c.value));
        EXPECT_EQ(voidTicket("900", 20), "FAILED\r\n");
        EXPECT_EQ(onlyCard().status, "AC"); // nothing written
    }
}

TEST_F(TicketRoadTest, VoidOfAnUnknownTicketOrWithoutDatabaseFails) {
    start();
    EXPECT_EQ(voidTicket("123", 4), "FAILED\r\n");
    engine().Database.reset();
    EXPECT_EQ(voidTicket("123", 4), "FAILED\r\n");
}

TEST_F(TicketRoadTest, UniqueReceiptRuleRefusesTheTicketAgainWithAnotherAmount) {
    start();
    ASSERT_EQ(encode("555", 10).rfind("SUCCESS ", 0), 0u);
    // Without the rule a card is found only by its full number, which depends on the amount.
    EXPECT_EQ(encode("555", 11).rfind("SUCCESS ", 0), 0u);
    sql("insert into auth_params (param_name, val1, active_flag) values ('unique_receipt', '30', 1)");
    engine().Database->Run([](TCDDB& db) { db.ReadUniqueReceiptRule(); }, std::chrono::seconds(60));
    EXPECT_EQ(encode("555", 12), "FAILED Duplicate receipt detected.\r\n");
}

TEST_F(TicketRoadTest, SecureBarcodes) {
    start("SecureBarcodes=1\r\n");
    std::string first = encode("8080", 3.5);
    ASSERT_EQ(first.size(), 20u) << first;
    std::string barcode = first.substr(8, 10);
    EXPECT_EQ(barcode, SecureBarcodeHash("0080800000", MoneyOf(3.5), kTodayAtMidnight));
    EXPECT_EQ(encode("8080", 3.5), "DUPLICATE " + barcode + "\r\n");
    EXPECT_EQ(voidTicket("8080", 3.5), "SUCCESS\r\n");
    EXPECT_EQ(onlyCard().status, "VD");

    // Without a database there is no value code to write on a card.
    engine().Database.reset();
    EXPECT_EQ(encode("8081", 3.5), "FAILED\r\n");
}

TEST_F(TicketRoadTest, HostCommandsReachTheTicketRoad) {
    start();
    auto host = std::make_shared<RecordingConnection>();
    TInStr buffer;
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    buffer.strData = "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<" + day + ">!";
    ProcessInput(engine(), host, buffer, 0);
    settle();
    ASSERT_EQ(host->sent.rfind("SUCCESS ", 0), 0u) << host->sent;
    buffer.strData = "VOID PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<" + day + ">!";
    ProcessInput(engine(), host, buffer, 0);
    settle();
    EXPECT_EQ(host->sent.substr(20), "SUCCESS\r\n");
}

TEST_F(TicketRoadTest, VoidWhoseCardWriteFailsIsAFailure) {
    start();
    ASSERT_EQ(encode("321", 6).rfind("SUCCESS ", 0), 0u);
    sql("create trigger refuse_void before update on cards when new.card_status = 'VD' "
        "begin select raise(abort, 'refused'); end");
    EXPECT_EQ(voidTicket("321", 6), "FAILED\r\n");
    EXPECT_EQ(onlyCard().status, "AC");
}

TEST_F(TicketRoadTest, VoidWhoseNumbersCannotBeBuiltIsAFailure) {
    start();
    // A ticket number whose last six characters are not digits makes no value code.
    EXPECT_EQ(voidTicket("12AB56", 6), "FAILED\r\n");
    EXPECT_EQ(encode("12AB56", 6), "FAILED\r\n");
    EXPECT_TRUE(traced("Could not encode track: "));
    EXPECT_EQ(cardCount(), 0);
}

// A lookup the database refuses is no answer at all: taking it for "no card" re-activated a voided
// ticket and paid it again.
TEST_F(TicketRoadTest, LookupThatFailsAnswersFailedAndWritesNothing) {
    start();
    std::string first = encode("5150", 9.5);
    ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u) << first;
    ASSERT_EQ(voidTicket("5150", 9.5), "SUCCESS\r\n");
    // The lookup reads bank_code; the card update would not.
    sql("alter table cards rename column bank_code to bank_code_gone");
    EXPECT_EQ(encode("5150", 9.5), "FAILED\r\n");
    EXPECT_EQ(voidTicket("5150", 9.5), "FAILED\r\n");
    CardStatusRow card = onlyCard();
    EXPECT_EQ(card.status, "VD");
    EXPECT_EQ(card.availAmt, MoneyOf(9.5));
    EXPECT_EQ(cardCount(), 1);
    EXPECT_TRUE(traced("Exception in LoadCard: "));
}

// The key step after the database opens raises (the site's devices table has no dev_group): the
// encode is still answered.
TEST_F(TicketRoadTest, KeyStepThatRaisesAnswersKeyFailure) {
    start("", "KeyDevID=7\r\n");
    sql("drop table devices");
    sql("create table devices (dev_id integer primary key, encryption_key varchar(32), jpg_bank_code "
        "varchar(10), "
        "online integer)");
    sql("insert into devices (dev_id, encryption_key, jpg_bank_code) values (7, '6543210987654321', 'BK1')");
    EXPECT_EQ(encode("1", 5), "FAILED Could not read key from DB.");
    EXPECT_TRUE(traced("***Exception in AfterDBOpen: "));
    EXPECT_EQ(cardCount(), 0);
}

TEST_F(TicketRoadTest, ValueCodeWithAnEditedTicketNumberIsRefused) {
    start();
    std::string track;
    EncodeTicketTrack2("5512", kDeviceKey, MoneyOf(12.34), kTodayAtMidnight, track);
    std::string edited = track;
    edited[12] = edited[12] == '9' ? '0' : static_cast<char>(edited[12] + 1);
    auto host = std::make_shared<RecordingConnection>();
    TInStr buffer;
    buffer.strData = edited;
    ProcessInput(engine(), host, buffer, 0);
    settle();
    EXPECT_EQ(host->sent, "FAILED\r\n");
    EXPECT_EQ(cardCount(), 0);

    buffer.strData = track;
    ProcessInput(engine(), host, buffer, 0);
    settle();
    EXPECT_EQ(host->sent.substr(8, 8), "SUCCESS ") << host->sent;
    EXPECT_EQ(cardCount(), 1);
}

namespace {

// A host connection wired as the engine wires its own: a command in the road holds the rest of the
// input back, and the rest goes on once the command is answered.
struct WiredHost {
    explicit WiredHost(TEngineState& engine, int device = 0) : engine(engine), device(device) {
        conn->OnReleased = [this] { ResumeInput(this->engine, conn, buffer, this->device, "test host"); };
    }
    ~WiredHost() { conn->OnReleased = nullptr; }
    void send(const std::string& text) { TakeInput(engine, conn, buffer, device, text, "test host", false); }

    TEngineState& engine;
    std::shared_ptr<RecordingConnection> conn = std::make_shared<RecordingConnection>();
    TInStr buffer;
    int device;
};

std::string dayText(const QDateTime& day) {
    return day.toString("yyyy-MM-dd").toStdString();
}

// The replies a host got, one per line end.
std::vector<std::string> replies(const std::string& sent) {
    std::vector<std::string> lines;
    std::size_t from = 0, end;
    while ((end = sent.find("\r\n", from)) != std::string::npos) {
        lines.push_back(sent.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

} // namespace

// The replies of one connection come in the order of its commands, also when the first command's
// database work is still under way as the second is taken.
TEST_F(TicketRoadTest, RepliesComeInCommandOrder) {
    start();
    WiredHost host(engine());
    const std::string day = dayText(kTodayAtMidnight);
    host.send("ENCODE PAYMENT_NBR=<4711>AMOUNT=<12.34>DATE=<" + day +
              ">!ENCODE PAYMENT_NBR=<4712>AMOUNT=<abc>!"
              "VOID PAYMENT_NBR=<999999>AMOUNT=<3>DATE=<" +
              day + ">!ENCODE PAYMENT_NBR=<4711>AMOUNT=<12.34>DATE=<" + day + ">!");
    settle();
    const auto got = replies(host.conn->sent);
    ASSERT_EQ(got.size(), 4u) << host.conn->sent;
    EXPECT_EQ(got[0].rfind("SUCCESS ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "FAILED");
    EXPECT_EQ(got[2], "FAILED");
    EXPECT_EQ(got[3], "DUPLICATE " + got[0].substr(8));
    EXPECT_TRUE(host.buffer.strData.empty());
}

// A host that connects as soon as the port is open meets the database's first open under way: its
// request waits for the open instead of being refused.
TEST_F(TicketRoadTest, RequestDuringTheFirstOpenWaitsForIt) {
    seed(
        std::string(
            "[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\nATMKey=") +
        kDeviceKey + "\r\n[Port1]\r\nType=none\r\n");
    routes().OpenPause = std::chrono::milliseconds(0);
    // The open's end reaches the event thread only through its queue, which nothing runs until
    // settle(): the request certainly comes while the open is under way.
    ASSERT_TRUE(Startup(engine(), false));
    ASSERT_TRUE(engine().DBOpening);
    routes().PrintReceipt = [this](const TReceiptValues& v) { receipts.push_back(v); };
    WiredHost host(engine());
    host.send("ENCODE PAYMENT_NBR=<31337>AMOUNT=<5>DATE=<" + dayText(kTodayAtMidnight) + ">!");
    settle();
    EXPECT_TRUE(engine().DBOpen) << trace();
    EXPECT_EQ(host.conn->sent.rfind("SUCCESS ", 0), 0u) << host.conn->sent << trace();
    EXPECT_EQ(cardCount(), 1);
    EXPECT_TRUE(traced("The database is being opened; the request waits for it."));
}

// A repeat with change paid by the coin dispenser records the payment before it is answered, so that
// a void right behind it finds what was paid.
TEST_F(TicketRoadTest, VoidRightAfterARepeatWithChangeSeesThePayment) {
    start("[Coin Settings]\r\nType=2\r\nCoinDevID=9\r\nSmallCoinIndex=1\r\nRoundMethod=0\r\n");
    const std::string day = dayText(kTodayAtMidnight);
    const std::string encodeText = "ENCODE PAYMENT_NBR=<8123>AMOUNT=<12.34>DATE=<" + day + ">!";
    ASSERT_EQ(encode("8123", 12.34).rfind("SUCCESS ", 0), 0u);
    WiredHost host(engine());
    host.send(encodeText + "VOID PAYMENT_NBR=<8123>AMOUNT=<12.35>DATE=<" + day + ">!");
    settle();
    const auto got = replies(host.conn->sent);
    ASSERT_EQ(got.size(), 2u) << host.conn->sent << trace();
    EXPECT_EQ(got[0].rfind("DUPLICATE ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "PARTIALPAY 0.35 of 12.35");
    EXPECT_EQ(onlyCard().status, "VD");
}

// A commit group that cannot commit sent nothing, and its trace tells of nothing sent: each
// "Sending ..." line stands for a reply the host got. (The site's cards table gets a row of a deferred
// check with every new card, which breaks at the commit: in a group and alone alike.)
TEST_F(TicketRoadTest, AGroupThatDidNotCommitTracesNoReplyItDidNotSend) {
    start();
    ASSERT_TRUE(engine().Database->Run(
        [](TCDDB& db) {
            QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
            for (const char* s : {"pragma foreign_keys = on", "create table parent (id integer primary key)",
                                  "create table child (id integer references parent (id) deferrable "
                                  "initially deferred)",
                                  "create trigger broken after insert on cards begin insert into child "
                                  "values (99); end"})
                ASSERT_TRUE(q.exec(s)) << s;
        },
        std::chrono::seconds(60)));
    // The database thread is held until the requests are queued behind it, so that they form a group.
    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE(engine().Database->Post([gate](TCDDB&) { gate->pass(); }));
    std::vector<std::shared_ptr<RecordingConnection>> hosts;
    for (const char* ticket : {"6101", "6102", "6103"}) {
        hosts.push_back(std::make_shared<RecordingConnection>());
        KvEncode(engine(), device(), ticket, hosts.back(), MoneyOf(4.25), kTodayAtMidnight);
    }
    gate->open();
    settle();
    EXPECT_TRUE(traced("A commit group of 3 requests did not commit; each runs again alone.")) << trace();
    // However the requests fared alone, the trace tells of the replies the hosts got, and of no other.
    int successes = 0;
    for (const auto& host : hosts) {
        ASSERT_FALSE(host->sent.empty());
        successes += host->sent.rfind("SUCCESS ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(cardCount(), successes);
    const std::string lines = trace();
    int traced = 0;
    for (std::size_t at = 0; (at = lines.find("Sending SUCCESS", at)) != std::string::npos; ++at)
        ++traced;
    EXPECT_EQ(traced, successes) << lines;
}

// A ticket command's 30 s count from when its bytes were read from the host, also when it waited behind
// the host's earlier commands: one whose time has gone (but for the second its answer needs) is
// answered FAILED without running, and a VOID that comes too late leaves its ticket as it is.
TEST_F(TicketRoadTest, CommandsAreBoundFromWhenTheirBytesWereRead) {
    start();
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    auto readAgo = [&](const std::string& command, std::chrono::milliseconds age) {
        auto host = std::make_shared<RecordingConnection>();
        TInStr buffer;
        buffer.Append(command, TArrivalClock::now() - age);
        ProcessInput(engine(), host, buffer, 0);
        settle();
        return host->sent;
    };
    auto encodeOf = [&](int ticket) {
        return "ENCODE PAYMENT_NBR=<" + std::to_string(ticket) + ">AMOUNT=<12.34>DATE=<" + day + ">!";
    };
    using std::chrono::milliseconds;
    struct Case {
        int ticket;
        milliseconds age;
        bool runs;
    };
    const Case cases[] = {{701, milliseconds(0), true},
                          {702, milliseconds(20000), true},
                          {703, milliseconds(29500), false},
                          {704, milliseconds(31000), false}};
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticket);
        const std::string reply = readAgo(encodeOf(c.ticket), c.age);
        if (c.runs) {
            EXPECT_EQ(reply.rfind("SUCCESS ", 0), 0u) << reply;
            ++stored;
        } else {
            EXPECT_EQ(reply, "FAILED\r\n");
        }
        EXPECT_EQ(cardCount(), stored);
    }
    EXPECT_TRUE(traced("The request's 30 s from its arrival have passed; sending FAILED."));

    const std::string voidOf = "VOID PAYMENT_NBR=<701>AMOUNT=<12.34>DATE=<" + day + ">!";
    EXPECT_EQ(readAgo(voidOf, milliseconds(31000)), "FAILED\r\n");
    QSqlQuery active = sql("select count(*) from cards where card_status = 'AC'");
    ASSERT_TRUE(active.next());
    EXPECT_EQ(active.value(0).toInt(), 2);
    EXPECT_EQ(readAgo(voidOf, milliseconds(0)), "SUCCESS\r\n");
}

// Readers, scanners and the camera issue no tickets: ENCODE, VOID and a ticket's track are answered
// FAILED and nothing is stored, with the site database open and the device holding a key.
TEST_F(TicketRoadTest, DevicesThatIssueNoTicketsRefuseTicketCommands) {
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    std::string track;
    EncodeTicketTrack2("5512", kDeviceKey, MoneyOf(12.34), kTodayAtMidnight, track);
    const std::string encode = "ENCODE PAYMENT_NBR=<5512>AMOUNT=<12.34>DATE=<" + day + ">!";
    const std::string voidIt = "VOID PAYMENT_NBR=<5512>AMOUNT=<12.34>DATE=<" + day + ">!";
    for (int model : {3, 5, 6, 12, 13}) {
        SCOPED_TRACE("model " + std::to_string(model));
        resetEngine();
        seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=" + std::to_string(model) +
             "\r\nATMKey=" + kDeviceKey + "\r\n[Port1]\r\nType=none\r\n");
        routes().OpenPause = std::chrono::milliseconds(0);
        ASSERT_TRUE(Startup(engine(), false));
        settle();
        ASSERT_TRUE(engine().DBOpen) << trace();
        ASSERT_TRUE(engine().Device(0));
        for (const std::string& input : {encode, track, voidIt, encode}) {
            auto host = std::make_shared<RecordingConnection>();
            TInStr buffer;
            buffer.strData = input;
            ProcessInput(engine(), host, buffer, 0);
            settle();
            if (model == 13) // the camera grabs a frame for every input and closes after its reply
                EXPECT_EQ(host->sent.find("SUCCESS"), std::string::npos) << host->sent;
            else
                EXPECT_EQ(host->sent, "FAILED\r\n");
        }
        EXPECT_EQ(cardCount(), 0);
        EXPECT_TRUE(traced("The device issues no tickets"));
    }
}
