// The trace, the settings store and the site database hold the kiosk's history and its payments, and
// the service and the desktop users of the kiosk's group share them: whatever the umask, they are
// created for their owner and group (who may both write them) and closed to others.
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

// A umask for the length of a test: by default one that would let every file be read by everyone.
class OpenUmask {
public:
    explicit OpenUmask(mode_t mask = 0) : old(::umask(mask)) {}
    ~OpenUmask() { ::umask(old); }

private:
    mode_t old;
};

}  // namespace

TEST(FileModes, TraceFilesAreForOwnerAndGroupOnly) {
    for (mode_t mask : {0, 077}) {
        SCOPED_TRACE(mask);
        TestRoot root;
        OpenUmask umask(mask);
        const std::string trace = Locations::TraceFile("Kiovahub.txt");
        StartTrace(trace, "");
        TraceWrite("a line");
        EXPECT_EQ(ModeOf(Locations::TraceDir()), 0770u);
        EXPECT_EQ(ModeOf(trace), 0660u);
        EXPECT_EQ(ModeOf(trace + ".ofs"), 0660u);
    }
}

TEST(FileModes, SettingsStoreIsForOwnerAndGroupOnly) {
    for (mode_t mask : {0, 077}) {
        SCOPED_TRACE(mask);
        TestRoot root;
        OpenUmask umask(mask);
        TSettingsStore store;
        store.Open(Locations::SettingsDb());
        store.WriteString("Settings", "Devices", "1");
        EXPECT_EQ(ModeOf(root.at("/var/lib/kiovahub")), 0770u);
        EXPECT_EQ(ModeOf(Locations::SettingsDb()), 0660u);
    }
}

TEST(FileModes, WhatIsMadeInASetGroupFolderKeepsItsGroup) {
    TestRoot root;
    OpenUmask umask(077);
    // As installed: the shared folder is set-group-ID; a folder made in it keeps the bit.
    Locations::MakePath(root.at("/var/spool/kiovahub"), Locations::SharedDirMode);
    ASSERT_EQ(::chmod(root.at("/var/spool/kiovahub").c_str(), 02770), 0);
    ASSERT_TRUE(Locations::MakePath(Locations::ReceiptSpoolDir(), Locations::SharedDirMode));
    EXPECT_EQ(ModeOf(Locations::ReceiptSpoolDir()), 02770u);
    // Missing parents are made as "mkdir -p" makes them.
    ASSERT_TRUE(Locations::MakePath(root.at("/a/b/c/"), 0750));
    EXPECT_EQ(ModeOf(root.at("/a")), 0700u);
    EXPECT_EQ(ModeOf(root.at("/a/b")), 0700u);
    EXPECT_EQ(ModeOf(root.at("/a/b/c")), 0750u);
    // An existing folder is left as it is.
    ASSERT_EQ(::chmod(root.at("/a/b/c").c_str(), 0755), 0);
    ASSERT_TRUE(Locations::MakePath(root.at("/a/b/c"), 0750));
    EXPECT_EQ(ModeOf(root.at("/a/b/c")), 0755u);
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
        EXPECT_EQ(ModeOf(site), 0660u);

        // A write in progress has its journal beside the file.
        QSqlDatabase peek = QSqlDatabase::addDatabase("QSQLITE", "peek");
        peek.setDatabaseName(QString::fromStdString(site));
        ASSERT_TRUE(peek.open()) << peek.lastError().text().toStdString();
        {
            QSqlQuery q(peek);
            ASSERT_TRUE(q.exec("BEGIN IMMEDIATE"));
            ASSERT_TRUE(q.exec("CREATE TABLE scratch (x INTEGER)"));
            ASSERT_TRUE(q.exec("INSERT INTO scratch VALUES (1)"));
            EXPECT_EQ(ModeOf(site + "-journal"), 0660u);
            ASSERT_TRUE(q.exec("COMMIT"));
        }
        peek.close();
    }
    QSqlDatabase::removeDatabase("peek");
    EXPECT_EQ(ModeOf(site), 0660u);
}
