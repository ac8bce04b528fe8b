// The trace and the site database hold the kiosk's history and its payments: whatever the umask,
// they are created readable by their owner and group only.
#include "DBFuncs.h"
#include "Locations.h"
#include "SettingsStore.h"
#include "TestRoot.h"
#include "TraceStuff.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

unsigned ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// A umask that would let every file be read by everyone, for the length of a test.
class OpenUmask {
public:
    OpenUmask() : old(::umask(0)) {}
    ~OpenUmask() { ::umask(old); }

private:
    mode_t old;
};

}  // namespace

TEST(FileModes, TraceFilesAreForOwnerAndGroupOnly) {
    TestRoot root;
    OpenUmask umask;
    const std::string trace = Locations::TraceFile("Kiovahub.txt");
    StartTrace(trace, "");
    TraceWrite("a line");
    EXPECT_EQ(ModeOf(trace), 0640u);
    EXPECT_EQ(ModeOf(trace + ".ofs"), 0640u);
}

TEST(FileModes, SiteDatabaseAndItsJournalAreForOwnerAndGroupOnly) {
    TestRoot root;
    OpenUmask umask;
    StartTrace(root.at("/trace.txt"), "");
    const std::string site = Locations::SiteDb();
    {
        TCDDB db("");
        TSettingsStore store;
        ASSERT_TRUE(db.OpenDatabase(store));
        EXPECT_EQ(ModeOf(site), 0640u);

        // A write in progress has its journal beside the file.
        QSqlDatabase peek = QSqlDatabase::addDatabase("QSQLITE", "peek");
        peek.setDatabaseName(QString::fromStdString(site));
        ASSERT_TRUE(peek.open()) << peek.lastError().text().toStdString();
        {
            QSqlQuery q(peek);
            ASSERT_TRUE(q.exec("BEGIN IMMEDIATE"));
            ASSERT_TRUE(q.exec("CREATE TABLE scratch (x INTEGER)"));
            ASSERT_TRUE(q.exec("INSERT INTO scratch VALUES (1)"));
            EXPECT_EQ(ModeOf(site + "-journal"), 0640u);
            ASSERT_TRUE(q.exec("COMMIT"));
        }
        peek.close();
    }
    QSqlDatabase::removeDatabase("peek");
    EXPECT_EQ(ModeOf(site), 0640u);
}
