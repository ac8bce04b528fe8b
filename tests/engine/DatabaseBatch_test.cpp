// Group commit on the embedded site database: ticket requests queued side by side commit in one
// transaction, nothing of a group goes out before it is on disk, a request that fails is rolled back
// alone, and a group that cannot commit runs every request again alone.
#include "Gate.h"
#include "TestRoot.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseBatch.h"
#include "engine/sitedb/DatabaseJob.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/sitedb/TranRecord.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Statements on the database thread's own connection.
void exec(TCDDB& db, const QString& sql) {
    QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
    if (!q.exec(sql))
        throw EDBError(q.lastError().text().toStdString());
}

} // namespace

class DatabaseBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTrace(root.at("/trace.txt"), "");
        database = std::make_unique<TDatabaseThread>("");
        ASSERT_TRUE(database->Run(
            [](TCDDB& db) {
                TSettingsStore store;
                ASSERT_TRUE(db.OpenDatabase(store));
                exec(db, "create table t (n integer primary key, who text)");
            },
            60s));
    }
    void TearDown() override { EXPECT_TRUE(database->Stop(TDatabaseThread::StopWait)); }

    // Rows of t, read on a connection of the test's own: what is on disk.
    std::vector<int> committed() {
        std::vector<int> rows;
        {
            QSqlDatabase c = QSqlDatabase::addDatabase("QSQLITE", "reader");
            c.setDatabaseName(QString::fromStdString(Locations::SiteDb()));
            EXPECT_TRUE(c.open());
            QSqlQuery q(c);
            EXPECT_TRUE(q.exec("select n from t order by n"));
            while (q.next())
                rows.push_back(q.value(0).toInt());
        }
        QSqlDatabase::removeDatabase("reader");
        return rows;
    }

    // Holds the thread until the requests to be grouped are queued behind it.
    std::shared_ptr<Gate> holdThread() {
        auto gate = std::make_shared<Gate>();
        auto reached = std::make_shared<std::promise<void>>();
        std::future<void> at = reached->get_future();
        database->Post([gate, reached](TCDDB&) {
            reached->set_value();
            gate->pass();
        });
        EXPECT_EQ(at.wait_for(60s), std::future_status::ready);
        return gate;
    }
    void drain() {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (database->Pending() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(database->Pending(), 0u);
    }
    std::string trace() { return ReadWholeFile(root.at("/trace.txt")); }

    TestRoot root;
    std::unique_ptr<TDatabaseThread> database;
    std::mutex lock;
    std::vector<std::string> sent; // what the requests sent out, in order
};

// Requests queued together commit together: each one's reply goes out only once every row of the
// group is on disk, in the order the requests came.
TEST_F(DatabaseBatchTest, RequestsQueuedTogetherGoOutAfterTheirCommit) {
    auto gate = holdThread();
    for (int n = 1; n <= 5; ++n)
        database->PostFor("k" + std::to_string(n), [this, n](TCDDB& db) {
            EXPECT_TRUE(InCommitGroup());
            exec(db, QString("insert into t (n) values (%1)").arg(n));
            AfterCommit([this, n] {
                const auto rows = committed();
                std::lock_guard<std::mutex> l(lock);
                sent.push_back(std::to_string(n) + (rows.size() == 5 ? " on disk" : " not on disk"));
            });
        });
    gate->open();
    drain();
    EXPECT_EQ(sent,
              (std::vector<std::string>{"1 on disk", "2 on disk", "3 on disk", "4 on disk", "5 on disk"}));
}

// A request that gives itself up (or whose statement fails) is rolled back alone: the others commit,
// and it runs again alone afterwards, with those of its key that came after it, in order.
TEST_F(DatabaseBatchTest, FailedRequestIsRolledBackAloneAndRunsAgainAlone) {
    auto gate = holdThread();
    auto tries = std::make_shared<std::vector<std::string>>();
    auto post = [&](const std::string& key, int n, bool giveUpInGroup) {
        database->PostFor(key, [this, tries, n, giveUpInGroup](TCDDB& db) {
            const bool grouped = InCommitGroup();
            tries->push_back(std::to_string(n) + (grouped ? " grouped" : " alone"));
            exec(db, QString("insert into t (n) values (%1)").arg(n));
            if (giveUpInGroup)
                RunAloneIfInGroup();
            AfterCommit([this, n] {
                std::lock_guard<std::mutex> l(lock);
                sent.push_back(std::to_string(n));
            });
        });
    };
    post("a", 1, false);
    post("b", 2, true); // its insert is rolled back with its savepoint
    post("c", 3, false);
    post("b", 4, false); // after 2 on the same key: it waits for 2
    gate->open();
    drain();
    EXPECT_EQ(*tries,
              (std::vector<std::string>{"1 grouped", "2 grouped", "3 grouped", "2 alone", "4 alone"}));
    EXPECT_EQ(sent, (std::vector<std::string>{"1", "3", "2", "4"}));
    EXPECT_EQ(committed(), (std::vector<int>{1, 2, 3, 4}));
}

// A group whose commit fails sends nothing of it; every request runs again alone, from its inputs.
TEST_F(DatabaseBatchTest, GroupThatCannotCommitRunsEveryRequestAgainAlone) {
    // A deferred check is made at the commit: a row that breaks it makes the whole group's commit fail.
    ASSERT_TRUE(database->Run(
        [](TCDDB& db) {
            exec(db, "pragma foreign_keys = on");
            exec(db, "create table parent (id integer primary key)");
            exec(db, "create table child (id integer references parent (id) deferrable initially deferred)");
        },
        60s));
    auto gate = holdThread();
    for (int n = 1; n <= 3; ++n)
        database->PostFor("k" + std::to_string(n), [this, n](TCDDB& db) {
            exec(db, QString("insert into t (n, who) values (%1, '%2')")
                         .arg(n)
                         .arg(InCommitGroup() ? "group" : "alone"));
            if (n == 2)
                exec(db, "insert into child (id) values (99)"); // no parent 99: fails at the commit
            AfterCommit([this, n] {
                std::lock_guard<std::mutex> l(lock);
                sent.push_back(std::to_string(n));
            });
        });
    gate->open();
    drain();
    // Alone, the second request's child row fails at once (its row of t, a statement of its own, stays)
    // and it sends nothing; nothing was sent of the group.
    EXPECT_EQ(sent, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(committed(), (std::vector<int>{1, 2, 3}));
    EXPECT_NE(trace().find("A commit group of 3 requests did not commit; each runs again alone."),
              std::string::npos)
        << trace();
    std::vector<std::string> who;
    ASSERT_TRUE(database->Run(
        [&](TCDDB& db) {
            QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
            q.exec("select who from t order by n");
            while (q.next())
                who.push_back(q.value(0).toString().toStdString());
        },
        60s));
    EXPECT_EQ(who, (std::vector<std::string>{"alone", "alone", "alone"}));
}

// Another program holds the file (a transaction that took it whole, on a rollback journal, so that
// neither a read nor the connection's own opening statements get through) while ticket requests come:
// the group of them cannot begin, and the requests run again alone. Each waits for the file until its
// bound, and no longer, at every statement, those that open the connection again included: each is
// answered by its deadline.
TEST_F(DatabaseBatchTest, ARequestWaitsForTheFileUntilItsBoundAndNoLonger) {
    ASSERT_TRUE(database->Run([](TCDDB& db) { db.Close(); }, 60s)); // the file opens again under the lock
    QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
    holder.setDatabaseName(QString::fromStdString(Locations::SiteDb()));
    ASSERT_TRUE(holder.open());
    {
        QSqlQuery q(holder);
        ASSERT_TRUE(q.exec("pragma journal_mode = delete") && q.next());
        ASSERT_EQ(q.value(0).toString(), "delete");
        ASSERT_TRUE(q.exec("begin exclusive"));
        ASSERT_TRUE(q.exec("insert into t (n) values (100)"));
    }

    using Clock = TJobDeadline::Clock;
    struct Answer {
        std::string how;
        Clock::time_point at;
    };
    auto answers = std::make_shared<std::vector<Answer>>(3);
    auto gate = holdThread();
    const Clock::time_point start = Clock::now();
    std::vector<Clock::time_point> deadlines;
    for (int i = 0; i < 3; ++i) {
        deadlines.push_back(start + std::chrono::milliseconds(3000 + 1000 * i));
        auto answered = [this, answers, i](const std::string& how) {
            std::lock_guard<std::mutex> l(lock);
            (*answers)[i] = {how, Clock::now()};
        };
        database->PostFor(
            "k" + std::to_string(i),
            [answered](TCDDB& db) {
                tTran t;
                t.Cardholder = "1234567890";
                answered(db.LoadCard(t, false) == TLookup::Failed ? "failed" : "ran");
            },
            TJobDeadline{deadlines.back(), [answered] { answered("too late"); }, true});
    }
    gate->open();
    drain();
    {
        QSqlQuery q(holder);
        EXPECT_TRUE(q.exec("rollback"));
    }
    holder.close();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase("holder");

    auto ms = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Answer& a = (*answers)[i];
        // The first has its bound when the group gives up: answered unrun, or run in what is left.
        if (i == 0)
            EXPECT_TRUE(a.how == "too late" || a.how == "failed") << a.how << "\n" << trace();
        else
            EXPECT_EQ(a.how, "failed") << trace();
        // Never past the deadline (the machine's load given a second); the requests that ran waited
        // until their bound, a second before it.
        EXPECT_LE(ms(a.at), ms(deadlines[i]) + 1000) << trace();
        if (i > 0)
            EXPECT_GE(ms(a.at), ms(deadlines[i] - RunMargin) - 2 * BusySlackMs - 50) << trace();
    }
    EXPECT_NE(trace().find("Exception in a commit group (begin immediate)"), std::string::npos) << trace();
}
