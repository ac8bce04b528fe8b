// The trace, the settings store and the site database hold the kiosk's history and its payments, and
// the service and the desktop users of the kiosk's group share them: whatever the umask, they are
// created for their owner and group (who may both write them) and closed to others.
#include "DatabaseThreadStandIn.h"
#include "TestRoot.h"
#include "engine/sitedb/DBFuncs.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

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

TEST(FileModes, SiteDatabaseMadeByTheEngineIsForOwnerAndGroupOnly) {
    TestRoot root;
    OpenUmask umask;
    StartTrace(root.at("/trace.txt"), "");
    const std::string site = Locations::SiteDb();
    {
        const DatabaseThreadStandIn asTheEngine; // the test drives the engine's connection itself
        TCDDB db("");
        TSettingsStore store;
        ASSERT_TRUE(db.OpenDatabase(store));
        EXPECT_EQ(ModeOf(site), 0660u);
        EXPECT_EQ(ModeOf(site + "-wal"), 0660u);
        EXPECT_EQ(ModeOf(site + "-shm"), 0660u);
    }
    EXPECT_EQ(ModeOf(site), 0660u);
}

// The write-ahead log and its index take the mode and owner of the site database file, whatever the
// umask: the installation decides those of the file, and the engine never changes them.
TEST(FileModes, SiteDatabaseLogFilesFollowTheDatabaseFile) {
    struct Case {
        const char* name;
        unsigned mode;
        bool otherOwner; // a user and group of the installation's, not ours (needs root)
        mode_t umask;
    } const cases[] = {
        {"shared with the group", 0660, false, 0},
        {"group may read, umask closed", 0640, false, 077},
        {"owner only, umask open", 0600, false, 0},
        {"another owner and group", 0640, true, 022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can hand a file to another user\n", c.name);
            continue;
        }
        TestRoot root;
        StartTrace(root.at("/trace.txt"), "");
        OpenUmask umask(c.umask);
        const std::string site = Locations::SiteDb();
        ASSERT_TRUE(Locations::MakePath(root.at("/var/lib/kiovahub/")));
        const int fd = ::open(site.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::fchown(fd, 4321, 4322), 0);
        }
        ::close(fd);
        struct stat file;
        ASSERT_EQ(::stat(site.c_str(), &file), 0);
        {
            const DatabaseThreadStandIn asTheEngine;
            TCDDB db("");
            TSettingsStore store;
            ASSERT_TRUE(db.OpenDatabase(store)) << ReadWholeFile(root.at("/trace.txt"));
            EXPECT_EQ(db.JournalSettings(), "journal_mode=wal synchronous=full");
            for (const char* log : {"-wal", "-shm"}) {
                SCOPED_TRACE(log);
                struct stat st;
                ASSERT_EQ(::stat((site + log).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, c.mode);
                EXPECT_EQ(st.st_uid, file.st_uid);
                EXPECT_EQ(st.st_gid, file.st_gid);
            }
        }
        struct stat after;
        ASSERT_EQ(::stat(site.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, file.st_uid);
        EXPECT_EQ(after.st_gid, file.st_gid);
    }
}
