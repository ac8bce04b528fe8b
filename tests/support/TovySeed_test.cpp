/*
 * Tests how CopyToRegistry seeds a TSettingsStore from an INI file exactly once. If the caller has
 * not opened the store, the call opens it in a folder named by the application key. It then copies
 * every section and value in file order inside a transaction of its own, and writes
 * Settings/CopiedFromIni last as the marker that stops any later copy. Each test makes a fresh
 * TestRoot, writes a seed file and runs the copy. It checks the values through the store's Read
 * calls and, where the stored form matters, through SettingsTestDb, which reads the database rows
 * directly. The last test covers GetTempDir, which gives a folder path only while that folder is
 * private.
 */
#include "support/TovySeed.h"

#include "EnvGuard.h"
#include "SettingsTestDb.h"
#include "TestRoot.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>

namespace {

// Packs the parser's edge cases into one file: CRLF line ends, a comment line and an indented one,
// a value that holds '=', blanks around a name and its value, a blank line, a line with no '=',
// blanks inside the brackets of a section name, an empty value, and an INI-side CopiedFromIni=0
// that the marker must override.
const char* const SiteIni = "; seed file of the test kiosk\r\n"
                            "[Settings]\r\n"
                            "Devices=3\r\n"
                            "Flag=1\r\n"
                            "Bool=True\r\n"
                            "A=x=y\r\n"
                            "CopiedFromIni=0\r\n"
                            "  Spaced  =  value with blanks  \r\n"
                            "\r\n"
                            "NoEqualsSign\r\n"
                            "[ Device1 ]\r\n"
                            "ATMKey=1234567890123456\r\n"
                            "Name=Front door\r\n"
                            "   ; indented comment\r\n"
                            "[SMTP]\r\n"
                            "Password=hunter2hunter2\r\n"
                            "GmailPassword=\r\n"
                            "Login=kiosk\r\n";

} // namespace

TEST(Seeding, CopiesTheIniFileOnce) {
    TestRoot root;
    root.writeSeed(SiteIni);
    TSettingsStore reg;
    // The store is still closed, so the copy opens the database itself. The INI name is relative,
    // so it resolves to the seed file that TestRoot wrote at Locations::SeedIni().
    CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);

    ASSERT_TRUE(reg.IsOpen());
    EXPECT_EQ(reg.FileName(), root.at("/var/lib/kiovahub/settings.db"));
    EXPECT_TRUE(reg.ReadBool("Settings", "CopiedFromIni", false));
    EXPECT_EQ(reg.ReadInteger("Settings", "Devices", 0), 3);
    EXPECT_TRUE(reg.ReadBool("Settings", "Flag", false));
    // "True" is not an integer: it reads as the caller's default, but stays there as text.
    EXPECT_FALSE(reg.ReadBool("Settings", "Bool", false));
    EXPECT_TRUE(reg.ReadBool("Settings", "Bool", true));
    EXPECT_EQ(reg.ReadInteger("Settings", "Bool", 7), 7);
    EXPECT_EQ(reg.ReadString("Settings", "Bool", ""), "True");
    // Only the first '=' splits the name from the value, so the rest of the line, '=' included,
    // becomes the value.
    EXPECT_EQ(reg.ReadString("Settings", "A", ""), "x=y");
    // Blanks on both sides of the name and of the value are trimmed, so the key is found as Spaced
    // and its value has no outer blanks.
    EXPECT_EQ(reg.ReadString("Settings", "Spaced", ""), "value with blanks");
    // A line with no '=' is skipped; it is not stored with an empty value.
    EXPECT_FALSE(reg.ValueExists("Settings", "NoEqualsSign"));
    EXPECT_EQ(reg.ReadString("Device1", "Name", ""), "Front door");
    EXPECT_EQ(reg.ReadString("SMTP", "Login", ""), "kiosk");
    // An empty value after '=' is stored as the empty string, so the caller's default is not
    // returned.
    EXPECT_EQ(reg.ReadString("SMTP", "GmailPassword", "dflt"), "");

    // File order, the marker written last.
    EXPECT_EQ(reg.ReadSections(), (std::vector<std::string>{"Settings", "Device1", "SMTP"}));
    // CopiedFromIni closes this list even though the INI had it fourth: the file's own
    // CopiedFromIni=0 does not keep its place in file order, and the marker comes after every
    // copied value.
    EXPECT_EQ(reg.ReadSection("Settings"),
              (std::vector<std::string>{"Devices", "Flag", "Bool", "A", "Spaced", "CopiedFromIni"}));
    EXPECT_EQ(reg.ReadSection("SMTP"), (std::vector<std::string>{"Password", "GmailPassword", "Login"}));

    // Secrets from the INI file are held protected from the start.
    SettingsTestDb raw(Locations::SettingsDb());
    EXPECT_EQ(raw.stored("Settings", "CopiedFromIni"), "1");
    EXPECT_EQ(raw.stored("Settings", "Devices"), "3");
    for (auto [section, ident, plain] : {std::tuple{"Device1", "ATMKey", "1234567890123456"},
                                         std::tuple{"SMTP", "Password", "hunter2hunter2"}}) {
        // These are the stored rows, not values read through the store: each protected value must
        // start with enc1: and must not hold the plain text, while ReadString through the store
        // still returns the plain value.
        std::string text = raw.stored(section, ident).value_or("");
        EXPECT_EQ(text.rfind("enc1:", 0), 0u) << text;
        EXPECT_EQ(text.find(plain), std::string::npos);
        EXPECT_EQ(reg.ReadString(section, ident, ""), plain);
    }
}

TEST(Seeding, SeededStoreIsLeftUntouched) {
    TestRoot root;
    {
        TSettingsStore reg;
        reg.Open(Locations::SettingsDb());
        reg.WriteBool("Settings", "CopiedFromIni", true);
        reg.WriteString("Settings", "Devices", "1");
    }
    // The store already carries the marker, so this seed file, with a changed value, a new value
    // and a new section, is ignored entirely.
    root.writeSeed("[Settings]\nDevices=3\nNew=1\n[Other]\nX=1\n");
    TSettingsStore reg;
    CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
    EXPECT_EQ(reg.ReadInteger("Settings", "Devices", 0), 1);
    EXPECT_FALSE(reg.ValueExists("Settings", "New"));
    EXPECT_EQ(reg.ReadSections(), std::vector<std::string>{"Settings"});
}

TEST(Seeding, LaterStartsAndChangesAreKept) {
    TestRoot root;
    root.writeSeed("[Settings]\nDevices=3\n");
    {
        TSettingsStore reg;
        CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
        // A change made after seeding must survive the next start: the marker stops the second
        // copy from overwriting it with Devices=9.
        reg.WriteString("Settings", "Devices", "5"); // the configuration tool's change
    }
    root.writeSeed("[Settings]\nDevices=9\n");
    TSettingsStore reg;
    CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
    EXPECT_EQ(reg.ReadInteger("Settings", "Devices", 0), 5);
}

TEST(Seeding, IniCopiedFromIniIsNotCopied) {
    TestRoot root;
    root.writeSeed("[Settings]\nCopiedFromIni=0\nDevices=2\n[Device1]\nCopiedFromIni=0\n");
    {
        TSettingsStore reg;
        CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
        EXPECT_TRUE(reg.ReadBool("Settings", "CopiedFromIni", false));
        // In Device1 the same name is ordinary data and is copied as written; only
        // Settings/CopiedFromIni is replaced by the marker.
        EXPECT_EQ(reg.ReadString("Device1", "CopiedFromIni", ""), "0"); // only the marker is ours
    }
    root.writeSeed("[Settings]\nDevices=7\n");
    TSettingsStore reg;
    CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
    EXPECT_EQ(reg.ReadInteger("Settings", "Devices", 0), 2); // not seeded a second time
}

TEST(Seeding, MissingOrEmptyIniStillSetsTheMarker) {
    // A missing seed file and an empty one both count as a finished copy: the marker is set, and
    // nothing else is.
    for (bool empty : {false, true}) {
        TestRoot root;
        if (empty)
            root.writeSeed("");
        TSettingsStore reg;
        CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
        EXPECT_TRUE(reg.ReadBool("Settings", "CopiedFromIni", false)) << empty;
        EXPECT_EQ(reg.ReadSection("Settings"), std::vector<std::string>{"CopiedFromIni"});

        // A seed file put in place afterwards is never read.
        root.writeSeed("[Settings]\nDevices=3\n");
        TSettingsStore again;
        CopyToRegistry("kiovahub.INI", "kiovahub", again, false);
        EXPECT_FALSE(again.ValueExists("Settings", "Devices")) << empty;
    }
}

TEST(Seeding, CutOffCopyLeavesNothingAndIsDoneAgain) {
    TestRoot root;
    root.writeSeed("[Settings]\nDevices=3\n[Device1]\nName=Front\nBoom=1\nAfter=2\n");
    {
        // The store fails halfway through the copy.
        TSettingsStore reg;
        reg.Open(Locations::SettingsDb());
        // The trigger aborts the insert of ident Boom, which comes after Devices and Name, so the
        // failure hits after some rows are already written inside the copy's transaction.
        SettingsTestDb(Locations::SettingsDb())
            .exec("CREATE TRIGGER cut BEFORE INSERT ON settings WHEN NEW.ident = 'Boom'"
                  " BEGIN SELECT RAISE(ABORT, 'power cut'); END");
        EXPECT_THROW(CopyToRegistry("kiovahub.INI", "kiovahub", reg, false), ESettingsError);
    }
    {
        SettingsTestDb raw(Locations::SettingsDb());
        // Zero rows shows that the whole copy ran in one transaction and was rolled back. Because
        // the marker is absent too, the next call copies again from the start.
        EXPECT_EQ(raw.rows(), 0); // neither the values before the failure nor the marker
        raw.exec("DROP TRIGGER cut");
    }
    TSettingsStore reg;
    CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
    EXPECT_TRUE(reg.ReadBool("Settings", "CopiedFromIni", false));
    EXPECT_EQ(reg.ReadInteger("Settings", "Devices", 0), 3);
    EXPECT_EQ(reg.ReadSection("Device1"), (std::vector<std::string>{"Name", "Boom", "After"}));
}

TEST(Seeding, OpenStoreInATransactionOfItsOwnIsRefused) {
    // The seeding's transaction is its own: a caller's open transaction is not silently joined.
    TestRoot root;
    root.writeSeed("[Settings]\nDevices=3\n");
    TSettingsStore reg;
    reg.Open(Locations::SettingsDb());
    // An open transaction makes the copy throw instead of nesting inside it; after Rollback, the
    // same store seeds normally.
    reg.BeginTransaction();
    EXPECT_THROW(CopyToRegistry("kiovahub.INI", "kiovahub", reg, false), ESettingsError);
    reg.Rollback();
    CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
    EXPECT_EQ(reg.ReadInteger("Settings", "Devices", 0), 3);
}

TEST(Seeding, UnreadableIniDoesNotMarkTheStore) {
    TestRoot root;
    ::mkdir(root.at("/etc").c_str(), 0755);
    ::mkdir(root.at("/etc/kiovahub").c_str(), 0755);
    // A directory sits at the seed path, so the path exists but cannot be read as a file. The copy
    // throws after opening the store and leaves the marker unset, so a later start can retry.
    ASSERT_EQ(::mkdir(Locations::SeedIni().c_str(), 0755), 0); // there, but not a readable file
    TSettingsStore reg;
    EXPECT_THROW(CopyToRegistry("kiovahub.INI", "kiovahub", reg, false), ESettingsError);
    ASSERT_TRUE(reg.IsOpen());
    EXPECT_FALSE(reg.ReadBool("Settings", "CopiedFromIni", false));
}

TEST(Seeding, IniFileLookupAndLineEndings) {
    TestRoot root;
    root.write("/srv/site.ini",
               "[Settings]\nDevices=4\nCtl=\x02 control \x1f\n[Coin Settings]\nType = 2\nLast=no line end");
    TSettingsStore reg;
    CopyToRegistry(root.at("/srv/site.ini"), "kiovahub", reg, false);
    EXPECT_EQ(reg.ReadInteger("Settings", "Devices", 0), 4);
    EXPECT_EQ(reg.ReadString("Settings", "Ctl", ""), "control"); // control characters trim like blanks
    // Section and value names are matched without regard to case, and the blanks around '=' in
    // Type = 2 are trimmed.
    EXPECT_EQ(reg.ReadInteger("coin settings", "type", 0), 2);
    // The last line has no line end and is still read.
    EXPECT_EQ(reg.ReadString("Coin Settings", "Last", ""), "no line end");
}

TEST(Seeding, AnIniThatIsNotUtf8IsReadAsWindows1252) {
    struct Case {
        const char* name;
        std::string file;
        std::string stored; // UTF-8
    } cases[] = {
        {"Windows-1252", "[Device1]\r\nNiceName=Caf\xE9 \x80 \x93ok\x94\r\n",
         "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cok\xE2\x80\x9D"},
        {"UTF-8", "[Device1]\r\nNiceName=Caf\xC3\xA9 \xE2\x82\xAC\r\n", "Caf\xC3\xA9 \xE2\x82\xAC"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF[Device1]\r\nNiceName=zo\xC3\xAB\r\n", "zo\xC3\xAB"},
    };
    // Bytes that are not valid UTF-8 are taken as Windows-1252 and converted to UTF-8. Valid UTF-8
    // is kept as it is, and a leading byte order mark is dropped before the first section.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        root.writeSeed(c.file);
        TSettingsStore reg;
        CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
        EXPECT_EQ(reg.ReadString("Device1", "NiceName", ""), c.stored);
    }
}

TEST(Seeding, StoreLocationFollowsTheApplicationKey) {
    TestRoot root;
    {
        TSettingsStore reg;
        // The folder name is the key in lower case, so KiovaHub and kiovahub share one store.
        // Passing true as the last argument moves the store under HOME's .local/share.
        CopyToRegistry("kiovahub.INI", "KiovaHub", reg, false);
        EXPECT_EQ(reg.FileName(), root.at("/var/lib/kiovahub/settings.db"));
    }
    {
        TSettingsStore reg;
        CopyToRegistry("kiovahub.INI", "other", reg, false);
        EXPECT_EQ(reg.FileName(), root.at("/var/lib/other/settings.db"));
    }
    {
        const EnvGuard home("HOME", root.at("/home/tech"));
        TSettingsStore reg;
        CopyToRegistry("kiovahub.INI", "kiovahub", reg, true);
        EXPECT_EQ(reg.FileName(), root.at("/home/tech/.local/share/kiovahub/settings.db"));
    }
    // An empty key, or one that could leave the folder or nest into another, is refused with
    // ESettingsError.
    for (const char* bad : {"", "..", "../etc", "a/b"}) {
        TSettingsStore reg;
        EXPECT_THROW(CopyToRegistry("kiovahub.INI", bad, reg, false), ESettingsError) << bad;
    }
    {
        // A store the caller opened already is used as it is.
        TSettingsStore reg;
        reg.Open(root.at("/elsewhere/s.db"));
        CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
        EXPECT_EQ(reg.FileName(), root.at("/elsewhere/s.db"));
        EXPECT_TRUE(reg.ReadBool("Settings", "CopiedFromIni", false));
    }
}

TEST(Seeding, WritesNoTrace) {
    TestRoot root;
    StartTrace(Locations::TraceFile("seedtest.txt"), "");
    const std::string before = ReadWholeFile(Locations::TraceFile("seedtest.txt"));
    // The trace already holds what StartTrace wrote, so an unchanged file shows that seeding,
    // secrets included, added nothing to it.
    ASSERT_FALSE(before.empty());
    root.writeSeed(SiteIni);
    TSettingsStore reg;
    CopyToRegistry("kiovahub.INI", "kiovahub", reg, false);
    EXPECT_EQ(ReadWholeFile(Locations::TraceFile("seedtest.txt")), before);
}

TEST(TempDir, PrivateFolderEndingWithSlash) {
    TestRoot root;
    std::string dir = GetTempDir();
    ASSERT_EQ(dir, root.at("/run/kiovahub/"));
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The folder exists after the call with mode 0700, and the returned path ends in a slash, so
    // file names can be appended directly.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    root.write("/run/kiovahub/sigresult.txt", "ok");
    EXPECT_EQ(ReadWholeFile(dir + "sigresult.txt"), "ok");

    ::chmod(dir.c_str(), 0755); // no longer private: no folder
    // Once the mode is widened, GetTempDir returns an empty string instead of the folder.
    EXPECT_EQ(GetTempDir(), "");
}
