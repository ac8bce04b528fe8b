// The site database under load, with the real programs: the same ticket at two engines at once, and a
// PostgreSQL server that goes away while hosts send and comes back.
#include "../service/ServiceRun.h"
#include "EnvGuard.h"
#include "HostRequests.h"
#include "KioskSeeds.h"
#include "Occurrences.h"
#include "PgCluster.h"
#include "PgKiosk.h"
#include "ProgramRun.h"
#include "SiteBackend.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace {

// Two no-encoder devices with one key on one database: the first is the desktop engine's (it
// prints), the second the service's.
std::string twoEngineSeed(int appPort, int hubPort, const std::string& host) {
    const std::string device = "Model=10\r\nATMKey=4929117703815562\r\n";
    return "[Settings]\r\nDevices=2\r\nDatabase Type=1\r\nMTHostName=" + host + "\r\n[Device1]\r\n" + device +
           "PrintFlag=1\r\n[Port1]\r\nType=tcp\r\nPort=" + std::to_string(appPort) + "\r\n[Device2]\r\n" +
           device + "PrintFlag=0\r\n[Port2]\r\nType=tcp\r\nPort=" + std::to_string(hubPort) + "\r\n";
}

class SiteDatabaseTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { backend.emplace(GetParam()); }
    void TearDown() override {
        backend.reset();
        QSqlDatabase::removeDatabase("site-e2e");
    }

    // Runs a statement on the site database, before any engine made it.
    bool execSite(const std::string& sql) {
        if (backend->Postgres()) // as the engines' user, who owns the tables
            return backend->Cluster().Sql("set role " + backend->Cluster().User() + "; " + sql), true;
        std::filesystem::create_directories(root.at("/var/lib/kiovahub"));
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "site-e2e");
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        if (!db.open())
            return false;
        QSqlQuery q(db);
        return q.exec(QString::fromStdString(sql));
    }

    // Rows of the cards table with this receipt number.
    int cardRows(const std::string& receipt) {
        if (backend->Postgres())
            return std::stoi(
                backend->Cluster().Sql("select count(*) from cards where receipt_nbr = '" + receipt + "'"));
        QSqlDatabase db = QSqlDatabase::contains("site-e2e")
                              ? QSqlDatabase::database("site-e2e")
                              : QSqlDatabase::addDatabase("QSQLITE", "site-e2e");
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        if (!db.open())
            return -1;
        QSqlQuery q(db);
        q.prepare("select count(*) from cards where receipt_nbr = ?");
        q.addBindValue(QString::fromStdString(receipt));
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }

    TestRoot root;
    std::optional<SiteBackend> backend;
};

// The commands README gives for a promoted server, as written: the indented psql lines of its section
// on a server with a standby.
std::vector<std::string> readmePromotedServerSteps() {
    const std::string readme = ReadWholeFile(SourceDir() + "/README.md");
    const auto from = readme.find("### The site database on a server with a standby");
    if (from == std::string::npos)
        return {};
    std::istringstream section(readme.substr(from, readme.find("\n## ", from) - from));
    std::vector<std::string> steps;
    for (std::string line; std::getline(section, line);)
        if (line.rfind("    psql ", 0) == 0)
            steps.push_back(line.substr(4));
    return steps;
}

} // namespace

// A copied ticket shown at two kiosks at the same moment is paid once: one SUCCESS, every other
// host DUPLICATE, one card. The site's cards table has lost its unique key on the card number: the
// engines' open makes it again.
TEST_P(SiteDatabaseTest, SameTicketAtTwoEnginesAtOnce) {
    const TestPort appPort = TestPort::ForListener(), hubPort = TestPort::ForListener();
    ASSERT_NE(appPort, hubPort);
    const std::string money = backend->Postgres() ? "numeric(12,2)" : "integer";
    const std::string when = backend->Postgres() ? "timestamp" : "text";
    ASSERT_TRUE(execSite("create table cards (bank_id_nbr " + money +
                         " not null, card_nbr varchar(12) not null, "
                         "dev_id integer, card_amt " +
                         money + ", avail_amt " + money +
                         ", card_status char(2), "
                         "issued_date " +
                         when + ", last_activity_date " + when + ", receipt_nbr varchar(10))"));
    root.writeSeed(twoEngineSeed(appPort, hubPort, backend->Host()));
    ProgramRun app("kiovaapp", root.path());
    ServiceRun hub(root.path());
    ASSERT_TRUE(WaitForFileText(root.at(kAppTrace), "Database open.", 30000)) << app.output();
    ASSERT_TRUE(WaitForFileText(root.at(kHubTrace), "Database open.", 30000)) << hub.err();
    const std::string traces = ReadWholeFile(root.at(kAppTrace)) + ReadWholeFile(root.at(kHubTrace));
    EXPECT_NE(traces.find("Created the unique index cards_pri on cards (card_nbr)."), std::string::npos)
        << traces;
    EXPECT_EQ(traces.find("***The cards table has no unique index"), std::string::npos) << traces;
    if (!backend->Postgres()) { // both engines write the one file through its write-ahead log
        EXPECT_NE(ReadWholeFile(root.at(kAppTrace)).find("Site database: journal_mode=wal synchronous=full"),
                  std::string::npos);
        EXPECT_NE(ReadWholeFile(root.at(kHubTrace)).find("Site database: journal_mode=wal synchronous=full"),
                  std::string::npos);
    }

    std::vector<std::unique_ptr<QTcpSocket>> hosts;
    for (int i = 0; i < 8; ++i) {
        hosts.push_back(ConnectWhenListening(i % 2 ? hubPort : appPort, 20000));
        ASSERT_TRUE(hosts.back());
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const int ticket = 700100 + round;
        const std::string request = EncodeOfToday(ticket);
        for (auto& h : hosts)
            h->write(request.data(), static_cast<qint64>(request.size()));
        for (auto& h : hosts)
            h->flush();
        std::map<std::string, int> words;
        std::string barcode;
        for (auto& h : hosts) {
            const std::string reply = ReceiveUntil(*h, "\r\n", 30000);
            const auto space = reply.find(' ');
            words[reply.substr(0, space)]++;
            if (space != std::string::npos)
                barcode = reply.substr(space + 1);
        }
        EXPECT_EQ(words["SUCCESS"], 1);
        EXPECT_EQ(words["DUPLICATE"], 7);
        EXPECT_EQ(cardRows(std::to_string(ticket).substr(0, 6)), 1);
    }

    SendText(*hosts[0], "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0) << app.output();
    hub.stop();
    EXPECT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
}

INSTANTIATE_TEST_SUITE_P(Backends, SiteDatabaseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PostgreSQL" : "SQLite";
                         });

// The server goes away while hosts send and comes back: every SUCCESS has its one card, hosts are
// answered FAILED meanwhile, and the engine serves again once the server is back.
TEST(SiteDatabaseOutage, ServerStoppedAndStartedWhileHostsSend) {
    PgKiosk kiosk;
    ProgramRun app("kiovaapp", kiosk.root.path());
    ASSERT_TRUE(WaitForFileText(kiosk.root.at(kAppTrace), "Database open.", 30000)) << app.output();
    std::vector<std::unique_ptr<QTcpSocket>> hosts;
    for (int i = 0; i < 4; ++i) {
        hosts.push_back(ConnectWhenListening(kiosk.port, 20000));
        ASSERT_TRUE(hosts.back());
    }

    int ticket = 500000;
    std::vector<int> paid;
    int failedWhileDown = 0;
    // One round: every host sends a ticket of its own at once; the replies are sorted out after.
    auto round = [&](bool down) {
        std::vector<int> tickets;
        for (auto& h : hosts) {
            tickets.push_back(++ticket);
            SendText(*h, EncodeOfToday(tickets.back()));
        }
        bool anySuccess = false;
        for (size_t i = 0; i < hosts.size(); ++i) {
            const std::string reply = ReceiveUntil(*hosts[i], "\r\n", 120000);
            if (reply.rfind("SUCCESS ", 0) == 0) {
                paid.push_back(tickets[i]);
                anySuccess = true;
            } else {
                EXPECT_EQ(reply, "FAILED\r\n");
                failedWhileDown += down ? 1 : 0;
            }
        }
        return anySuccess;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(round(false));
    kiosk.cluster.Stop();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(round(true));
    kiosk.cluster.Resume();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i)
        served = round(false);
    EXPECT_TRUE(served) << "not served again after the server came back";
    EXPECT_GT(failedWhileDown, 0);

    for (int t : paid)
        EXPECT_EQ(std::stoi(kiosk.cluster.Sql("select count(*) from cards where receipt_nbr = '" +
                                              std::to_string(t).substr(0, 6) + "'")),
                  1)
            << t;

    SendText(*hosts[0], "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0) << app.output();
}

// Started while the server is down, with a host sending all the time: a request that comes while the
// open attempts are under way waits for them; once the server is up, the tables are made and encodes
// are served.
TEST(SiteDatabaseOutage, StartedWhileTheServerIsDown) {
    PgKiosk kiosk;
    kiosk.cluster.Stop();
    ProgramRun app("kiovaapp", kiosk.root.path());
    auto host = ConnectWhenListening(kiosk.port, 20000);
    ASSERT_TRUE(host) << app.output();
    ASSERT_TRUE(WaitForFileText(kiosk.root.at(kAppTrace), "Exception opening db: ", 20000)) << app.output();
    // Sent while the start-up's open attempts are under way: it waits for them, at most 30 s.
    SendText(*host, EncodeOfToday(600001));
    kiosk.cluster.Resume();
    std::string reply = ReceiveUntil(*host, "\r\n", 60000);
    if (reply.rfind("SUCCESS ", 0) != 0) {
        EXPECT_EQ(reply, "FAILED\r\n");
    }
    EXPECT_TRUE(WaitForFileText(kiosk.root.at(kAppTrace),
                                "The database is being opened; the request waits for it.", 1000));
    for (int ticket = 600002; ticket < 600200 && reply.rfind("SUCCESS ", 0) != 0; ++ticket) {
        SendText(*host, EncodeOfToday(ticket));
        reply = ReceiveUntil(*host, "\r\n", 10000);
        if (reply.rfind("SUCCESS ", 0) != 0) {
            EXPECT_EQ(reply, "FAILED\r\n");
            WaitForFileText(kiosk.root.at(kAppTrace), "Database open.", 200); // paces the host, bounded
        }
    }
    EXPECT_EQ(reply.rfind("SUCCESS ", 0), 0u) << "never served after the server came up";
    EXPECT_EQ(std::stoi(kiosk.cluster.Sql("select count(*) from cards")), 1);

    SendText(*host, "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0) << app.output();
}

// What keeps the site database from opening is told on stderr (the journal), once per cause however
// often the open is tried again, naming the cause and what to do, and never a password: a password
// refused or missing, a database that is not there, a service entry or service file that is not
// there. The trace names the hosts the connection goes to: the service entry's, when it names them.
TEST(SiteDatabaseOpen, EachCauseIsToldOnceWithWhatToDo) {
    PgCluster cluster;
    cluster.Start();
    const std::string port = std::to_string(cluster.Port());
    const std::string pass = ReadWholeFile(cluster.PassFile());
    const std::string password = pass.substr(pass.rfind(':') + 1, pass.find('\n') - pass.rfind(':') - 1);
    ASSERT_FALSE(password.empty());
    const std::string entry = "[paylonix]\nport=" + port + "\nuser=kiova\nsslmode=disable\n";
    const std::string passLine = "127.0.0.1:" + port + ":*:kiova:" + password + "\n";
    const std::string wrong = "not-the-password-" + password.substr(0, 4);
    TestRoot root;
    struct Case {
        std::string name;
        std::string serviceFile;       // "" leaves no service file
        std::string passFile, mtHost;  // the .pgpass and MTHostName
        std::vector<std::string> told; // on stderr, each once ({} for none)
    };
    const auto at = [&](const std::string& name, const std::string& p) { return root.at("/" + name + p); };
    const std::vector<Case> cases = {
        {"right", entry + "dbname=kiova_site\n", passLine, "127.0.0.1", {}},
        {"password",
         entry + "dbname=kiova_site\n",
         "127.0.0.1:" + port + ":*:kiova:" + wrong + "\n",
         "127.0.0.1",
         {"kiovahub: the site database on 127.0.0.1 refused the password of user \"kiova\" (",
          "password authentication failed for user \"kiova\"",
          "). Correct the user's password in " + at("password", "/pgpass") +
              " (its line host:port:database:user:password, mode 0600). Until it opens, the ticket requests "
              "are answered FAILED; the engine keeps trying to open it."}},
        {"nopassword",
         entry + "dbname=kiova_site\n",
         "",
         "127.0.0.1",
         {"kiovahub: the site database on 127.0.0.1 asks for the password of user \"kiova\", and " +
              at("nopassword", "/pgpass") + " has none for it (",
          "). Add the line host:port:database:user:password to it, mode 0600."}},
        // The entry names its host: MTHostName only says that the database is PostgreSQL.
        {"database",
         entry + "host=127.0.0.1\ndbname=kiova_nowhere\n",
         passLine,
         "site-db.invalid",
         {"kiovahub: the site database \"kiova_nowhere\" does not exist on 127.0.0.1 (",
          "). Create it there (as the server's superuser: createdb --owner=kiova kiova_nowhere), or name the "
          "site's database in dbname of the entry [paylonix] in " +
              at("database", "/pg_service.conf") + "."}},
        {"entry",
         "[elsewhere]\nhost=127.0.0.1\ndbname=kiova_site\n",
         passLine,
         "127.0.0.1",
         {"kiovahub: there is no entry [paylonix] in the PostgreSQL service file " +
              at("entry", "/pg_service.conf") + " (",
          "). Add to it an entry [paylonix] that names the site's server (MTHostName 127.0.0.1): host, port, "
          "dbname and user."}},
        {"file",
         "",
         passLine,
         "127.0.0.1",
         {"kiovahub: the PostgreSQL service file " + at("file", "/pg_service.conf") + " is not there (",
          "). Write it with an entry [paylonix]"}},
    };

    std::vector<TestPort> ports;
    std::vector<std::unique_ptr<ProgramRun>> engines;
    for (const Case& c : cases) {
        ports.push_back(TestPort::ForListener());
        const std::string kiosk = root.at("/" + c.name);
        std::filesystem::create_directories(kiosk + "/run");
        std::filesystem::permissions(kiosk + "/run", std::filesystem::perms::owner_all);
        if (!c.serviceFile.empty())
            root.write("/" + c.name + "/pg_service.conf", c.serviceFile);
        root.write("/" + c.name + "/pgpass", c.passFile);
        std::filesystem::permissions(kiosk + "/pgpass", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
        root.write("/" + c.name + "/etc/kiovahub/kiovahub.INI",
                   TicketDeviceSeed(ports.back(), c.mtHost, false));
        // libpq's files are the case's alone, whatever this machine has in its own.
        EnvGuard service("PGSERVICEFILE", kiosk + "/pg_service.conf");
        EnvGuard passes("PGPASSFILE", kiosk + "/pgpass");
        EnvGuard sysconf("PGSYSCONFDIR", kiosk + "/etc/postgresql-common");
        engines.push_back(std::make_unique<ProgramRun>("kiovahub", kiosk));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ProgramRun& engine = *engines[i];
        const std::string trace = root.at("/" + c.name + kHubTrace);
        if (c.told.empty()) {
            ASSERT_TRUE(WaitForFileText(trace, "Database open.", 30000)) << engine.output();
        } else {
            // The start-up's three attempts and one of the timer's retries.
            bool retried = false;
            QElapsedTimer timer;
            timer.start();
            while (!retried && timer.elapsed() < 90000)
                retried = WaitForFileText(trace, "Attempting to open DB", 1000) &&
                          Count(ReadWholeFile(trace), "Exception opening db: ") >= 4;
            ASSERT_TRUE(retried) << ReadWholeFile(trace);
        }
        engine.stop();
        ASSERT_TRUE(engine.waitForExit(20000));
        EXPECT_EQ(engine.exitCode(), 0);
        const std::string out = engine.output();
        const std::string traced = ReadWholeFile(trace);
        if (c.told.empty())
            EXPECT_EQ(out.find("kiovahub: "), std::string::npos) << out;
        for (const std::string& told : c.told) {
            EXPECT_EQ(Count(out, told), 1u) << told << "\n" << out;
            EXPECT_NE(traced.find(told), std::string::npos) << told;
        }
        for (const std::string& secret : {password, wrong}) {
            EXPECT_EQ(out.find(secret), std::string::npos) << out;
            EXPECT_EQ(traced.find(secret), std::string::npos);
        }
        EXPECT_NE(traced.find("Connecting to middle tier on 127.0.0.1"), std::string::npos) << traced;
        EXPECT_EQ(traced.find("Connecting to middle tier on site-db.invalid"), std::string::npos) << traced;
    }
}

// The service killed while 8 hosts send tickets to the embedded database: every ticket it answered
// SUCCESS is stored once. A reply goes out only after its commit is synced to the write-ahead log,
// and whoever opens the file next recovers the log.
TEST(SiteDatabaseCrash, EveryAcknowledgedTicketSurvivesAKill) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed("[Settings]\r\nDevices=1\r\nDatabase "
                   "Type=1\r\nMTHostName=\r\n[Device1]\r\nModel=10\r\nPrintFlag=0\r\n"
                   "ATMKey=4929117703815562\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\n");
    std::vector<int> acknowledged;
    int ticket = 810000;
    {
        ServiceRun hub(root.path());
        ASSERT_TRUE(WaitForFileText(root.at(kHubTrace), "Database open.", 30000)) << hub.err();
        std::vector<std::unique_ptr<QTcpSocket>> hosts;
        for (int i = 0; i < 8; ++i) {
            hosts.push_back(ConnectWhenListening(port, 20000));
            ASSERT_TRUE(hosts.back());
        }
        // Each host's replies, as lines, and the tickets it sent, in order.
        std::vector<std::string> replies(hosts.size());
        std::vector<std::vector<int>> sent(hosts.size());
        auto sendRound = [&] {
            for (size_t i = 0; i < hosts.size(); ++i) {
                sent[i].push_back(++ticket);
                SendText(*hosts[i], EncodeOfToday(ticket));
            }
        };
        for (int round = 0; round < 5; ++round) {
            sendRound();
            for (size_t i = 0; i < hosts.size(); ++i)
                replies[i] += ReceiveUntil(*hosts[i], "\r\n", 30000);
        }
        // The kill lands while a round is being answered.
        sendRound();
        replies[0] += ReceiveUntil(*hosts[0], "\r\n", 30000);
        hub.kill();
        ASSERT_TRUE(hub.waitForExit(10000));
        EXPECT_EQ(hub.exitCode(), -1);
        for (size_t i = 0; i < hosts.size(); ++i) {
            replies[i] += ReceiveFor(*hosts[i], 5000); // ends when the connection closes
            size_t at = 0;
            for (size_t n = 0; n < sent[i].size(); ++n) {
                const size_t end = replies[i].find("\r\n", at);
                if (end == std::string::npos)
                    break;
                if (replies[i].compare(at, 8, "SUCCESS ") == 0)
                    acknowledged.push_back(sent[i][n]);
                at = end + 2;
            }
        }
    }
    ASSERT_GE(acknowledged.size(), 40u); // the five whole rounds at least

    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "site-crash");
    db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
    ASSERT_TRUE(db.open());
    {
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("pragma integrity_check") && q.next());
        EXPECT_EQ(q.value(0).toString().toStdString(), "ok");
        for (int t : acknowledged) {
            q.prepare("select count(*) from cards where receipt_nbr = ?");
            q.addBindValue(QString::number(t));
            ASSERT_TRUE(q.exec() && q.next());
            EXPECT_EQ(q.value(0).toInt(), 1) << t;
        }
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("site-crash");
}

// A site's server with a synchronous standby, both on loopback, and the engine on the service entry
// that names them (MTHostName names one host: the entry's list stands). Under load the standby stops,
// so that commits wait for it; the primary is killed while they wait, and the standby is promoted.
// Every reply comes within 31 s; no ticket answered SUCCESS is missing from the promoted server, none
// answered FAILED is there. The promoted server has the primary's synchronous_standby_names (set in
// postgresql.conf and with ALTER SYSTEM, both copied by the base backup); README's commands for a
// promoted server, run as written, clear it, and the engine then serves there without waiting for a
// standby.
TEST(SiteDatabaseFailover, PrimaryKilledWhileCommitsWaitForTheStandby) {
    PgCluster primary;
    primary.Start();
    PgCluster standby;
    standby.StartStandbyOf(primary);
    standby.Use();
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed(TicketDeviceSeed(port, primary.Host(), true));
    ProgramRun app("kiovaapp", root.path());
    ASSERT_TRUE(WaitForFileText(root.at(kAppTrace), "Database open.", 30000)) << app.output();
    std::vector<std::unique_ptr<QTcpSocket>> hosts;
    std::vector<QTcpSocket*> sockets;
    for (int i = 0; i < 8; ++i) {
        hosts.push_back(ConnectWhenListening(port, 20000));
        ASSERT_TRUE(hosts.back());
        sockets.push_back(hosts.back().get());
    }

    int ticket = 900000;
    std::vector<int> succeeded, failed;
    auto send = [&] {
        std::vector<int> tickets;
        for (auto& h : hosts) {
            tickets.push_back(++ticket);
            SendText(*h, EncodeOfToday(ticket));
        }
        return tickets;
    };
    // Returns how many succeeded; slowest: the longest wait for a reply since the steps ran.
    long long slowest = -1;
    bool stepsRun = false;
    auto collect = [&](const std::vector<int>& tickets) {
        const std::vector<TLineArrival> lines = ReceiveLineEach(sockets, 45000);
        for (const TLineArrival& line : lines)
            if (stepsRun)
                slowest = std::max(slowest, line.Ms);
        return SortTicketReplies(lines, tickets, succeeded, failed);
    };
    // Rounds of load (each printed receipt is work the engine finishes before it ends).
    auto load = [&](int rounds) {
        int ok = 0;
        for (int i = 0; i < rounds; ++i)
            ok += collect(send());
        return ok;
    };

    EXPECT_GT(load(25), 0);
    standby.Stop();
    const std::vector<int> waiting = send();
    // The commits wait for the standby, as the primary shows.
    bool seen = false;
    QElapsedTimer timer;
    timer.start();
    while (!seen && timer.elapsed() < 20000) {
        seen = primary.Sql("select count(*) from pg_stat_activity where wait_event = 'SyncRep'",
                           "postgres") != "0\n";
        if (!seen)
            QThread::msleep(50);
    }
    ASSERT_TRUE(seen) << "no commit waited for the standby";
    primary.Kill();
    standby.Resume();
    standby.Promote();
    EXPECT_EQ(standby.Sql("show synchronous_standby_names", "postgres"), "standby\n");
    const std::vector<std::string> steps = readmePromotedServerSteps();
    ASSERT_FALSE(steps.empty()) << "README gives no psql command for a promoted server";
    for (const std::string& step : steps) {
        try {
            standby.Shell(step);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // The reload is taken in by the server's processes soon after it returns.
    std::string setting = standby.Sql("show synchronous_standby_names", "postgres");
    for (timer.restart(); setting != "\n" && timer.elapsed() < 10000;) {
        QThread::msleep(50); // polls the server's setting, bounded
        setting = standby.Sql("show synchronous_standby_names", "postgres");
    }
    EXPECT_EQ(setting, "\n");
    collect(waiting);
    stepsRun = true;
    EXPECT_GT(load(25), 0) << "not served on the promoted server";
    // No commit waits for a standby: each reply comes long before a request's 30 s.
    EXPECT_GE(slowest, 0);
    EXPECT_LT(slowest, 15000) << "a reply on the promoted server waited " << slowest << " ms";

    // The promoted server's cards, each receipt number with its count.
    std::map<int, int> stored;
    std::istringstream rows(standby.Sql("select receipt_nbr, count(*) from cards group by receipt_nbr"));
    for (std::string row; std::getline(rows, row);)
        if (const auto bar = row.find('|'); bar != std::string::npos)
            stored[std::stoi(row.substr(0, bar))] = std::stoi(row.substr(bar + 1));
    for (int t : succeeded)
        EXPECT_EQ(stored[t], 1) << "ticket " << t << " answered SUCCESS";
    for (int t : failed)
        EXPECT_EQ(stored[t], 0) << "ticket " << t << " answered FAILED";
    EXPECT_TRUE(WaitForFileText(root.at(kAppTrace), "the write is read back", 1000))
        << "no write was caught by the kill";

    SendText(*hosts[0], "TERMINATE!");
    // The stop prints the receipts still queued, for up to 30 s (a sanitized build takes that long for
    // the hundreds this test queues): wait past that bound.
    EXPECT_TRUE(app.waitForExit(60000));
    EXPECT_EQ(app.exitCode(), 0) << app.output();
    standby.Unuse();
}
