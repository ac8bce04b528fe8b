/*
 * Tests the settings store. Each fixture test opens a TSettingsStore on the settings file inside a
 * fresh TestRoot and works through the store's API. SettingsTestDb reads and writes the file's raw
 * text directly, to see what actually lands on disk. Sections and idents match without case,
 * integers and booleans are kept as text, and transactions are checked across two stores on one
 * file. Values under secret keys are stored through SecretBox with a machine key made on first
 * use, and the later tests damage the stored text or the key file and expect empty reads or raised
 * errors.
 */
#include "support/SettingsStore.h"

#include "SettingsTestDb.h"
#include "TestRoot.h"
#include "support/Locations.h"
#include "support/SecretBox.h"
#include "support/TraceStuff.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class StoreTest : public ::testing::Test {
protected:
    // Locations::SettingsDb is read after the fixture's TestRoot exists, so the file opened is the
    // one inside it, as the first test checks.
    void SetUp() override { store.Open(Locations::SettingsDb()); }

    std::optional<std::string> stored(const std::string& section, const std::string& ident) {
        // A new direct connection per call reads the committed text in the file, without the
        // store's decoding of secrets.
        return SettingsTestDb(Locations::SettingsDb()).stored(section, ident);
    }

    // root is declared before store, so the store is destroyed first and closes its file before
    // the test root is destroyed.
    TestRoot root;
    TSettingsStore store;
};

} // namespace

TEST_F(StoreTest, OpenMakesTheFileAndItsFolder) {
    EXPECT_TRUE(store.IsOpen());
    // The store made the whole folder path inside the test root.
    EXPECT_EQ(store.FileName(), root.at("/var/lib/kiovahub/settings.db"));
    struct stat st;
    EXPECT_EQ(::stat(store.FileName().c_str(), &st), 0);
}

TEST_F(StoreTest, SectionAndIdentComparedWithoutCase) {
    store.WriteString("Settings", "Devices", "3");
    EXPECT_EQ(store.ReadString("SETTINGS", "devices", "x"), "3");
    store.WriteString("settings", "DEVICES", "4");
    EXPECT_EQ(store.ReadString("Settings", "Devices", "x"), "4");
    // One value, still under the spelling it was first written with.
    EXPECT_EQ(store.ReadSection("sEtTiNgS"), std::vector<std::string>{"Devices"});
    EXPECT_EQ(store.ReadSections(), std::vector<std::string>{"Settings"});
    EXPECT_TRUE(store.ValueExists("SETTINGS", "devices"));
    // DeleteKey also matches without case.
    store.DeleteKey("SETTINGS", "DeViCeS");
    EXPECT_FALSE(store.ValueExists("Settings", "Devices"));
}

TEST_F(StoreTest, MissingValueGivesTheDefault) {
    EXPECT_EQ(store.ReadString("Settings", "Nothing", "dflt"), "dflt");
    EXPECT_EQ(store.ReadInteger("Settings", "Nothing", 17), 17);
    EXPECT_TRUE(store.ReadBool("Settings", "Nothing", true));
    EXPECT_FALSE(store.ReadBool("Settings", "Nothing", false));
    // An empty stored value is a value, not a missing one.
    store.WriteString("Settings", "Empty", "");
    EXPECT_EQ(store.ReadString("Settings", "Empty", "dflt"), "");
}

TEST_F(StoreTest, IntegersAndBooleansAreStoredAsText) {
    store.WriteInteger("Settings", "Port", -2101);
    store.WriteBool("Settings", "On", true);
    store.WriteBool("Settings", "Off", false);
    // The raw text shows integers in decimal and booleans as 1 and 0.
    EXPECT_EQ(stored("Settings", "Port"), "-2101");
    EXPECT_EQ(stored("Settings", "On"), "1");
    EXPECT_EQ(stored("Settings", "Off"), "0");
    EXPECT_EQ(store.ReadInteger("Settings", "Port", 0), -2101);
    EXPECT_EQ(store.ReadString("Settings", "Port", ""), "-2101");
    EXPECT_TRUE(store.ReadBool("Settings", "On", false));
    EXPECT_FALSE(store.ReadBool("Settings", "Off", true));
}

// ReadInteger accepts blanks around an optional sign and decimal digits within the 32-bit int
// range. Anything else gives the default 99, including hex forms, a gap after the sign, overflow
// and empty text. -2147483647 - 1 writes INT_MIN without an overflowing literal.
TEST_F(StoreTest, IntegerTextMustBeDecimal) {
    struct Case {
        const char* text;
        int expected; // 99 is the default
    } cases[] = {
        {"3", 3},
        {"  -12 ", -12},
        {"+7", 7},
        {"\t42\t", 42},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 99},
        {"99999999999999999999", 99},
        {"", 99},
        {"   ", 99},
        {"-", 99},
        {"12a", 99},
        {"1 2", 99},
        {"- 5", 99},
        {"0x1F", 99},
        {"$1F", 99},
        {"True", 99},
        {"1.5", 99},
        {"++1", 99},
    };
    for (const Case& c : cases) {
        store.WriteString("Ints", "V", c.text);
        EXPECT_EQ(store.ReadInteger("Ints", "V", 99), c.expected) << '"' << c.text << '"';
    }
}

// A boolean is read as an integer compared with zero. Text that is no integer gives the default,
// so True, False and yes follow the default in both columns.
TEST_F(StoreTest, BooleanIsAnIntegerNotZero) {
    struct Case {
        const char* text;
        bool withDefaultTrue, withDefaultFalse;
    } cases[] = {
        {"1", true, true},     {"0", false, false},   {"2", true, true},      {"-1", true, true},
        {" 0 ", false, false}, {"True", true, false}, {"False", true, false}, {"yes", true, false},
    };
    for (const Case& c : cases) {
        store.WriteString("Bools", "B", c.text);
        EXPECT_EQ(store.ReadBool("Bools", "B", true), c.withDefaultTrue) << c.text;
        EXPECT_EQ(store.ReadBool("Bools", "B", false), c.withDefaultFalse) << c.text;
    }
}

TEST_F(StoreTest, SectionsAndIdentsKeepInsertionOrder) {
    store.WriteString("Zeta", "C", "1");
    store.WriteString("Alpha", "X", "1");
    store.WriteString("Zeta", "A", "2");
    store.WriteString("Zeta", "B", "3");
    // Writing c over C updates the value but keeps its place and its first spelling.
    store.WriteString("Zeta", "c", "4"); // overwriting keeps the place
    EXPECT_EQ(store.ReadSection("Zeta"), (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_EQ(store.ReadSections(), (std::vector<std::string>{"Zeta", "Alpha"}));
    EXPECT_TRUE(store.ReadSection("None").empty());

    // Erasing a section removes its values and its place in the order and leaves other sections
    // alone.
    store.EraseSection("ZETA");
    EXPECT_TRUE(store.ReadSection("Zeta").empty());
    EXPECT_EQ(store.ReadSections(), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(store.ReadString("Alpha", "X", ""), "1");
}

TEST_F(StoreTest, TransactionLandsWholeOrNotAtAll) {
    store.BeginTransaction();
    store.WriteString("S", "A", "1");
    store.WriteString("S", "B", "2");
    EXPECT_EQ(store.ReadString("S", "A", ""), "1"); // its own writes are visible inside
    {
        // Another reader does not see them before the commit.
        TSettingsStore other;
        other.Open(Locations::SettingsDb());
        EXPECT_FALSE(other.ValueExists("S", "A"));
    }
    // Rollback drops both uncommitted writes.
    store.Rollback();
    EXPECT_FALSE(store.ValueExists("S", "A"));
    EXPECT_FALSE(store.ValueExists("S", "B"));

    {
        // Leaving the scope without Commit rolls the transaction back, as the check after it
        // shows.
        TSettingsTransaction tx(store);
        store.WriteString("S", "C", "3");
    } // left without Commit
    EXPECT_FALSE(store.ValueExists("S", "C"));

    {
        TSettingsTransaction tx(store);
        store.WriteString("S", "D", "4");
        store.WriteString("S", "E", "5");
        tx.Commit();
    }
    // A fresh store reads the committed values from the file.
    TSettingsStore other;
    other.Open(Locations::SettingsDb());
    EXPECT_EQ(other.ReadString("S", "D", ""), "4");
    EXPECT_EQ(other.ReadString("S", "E", ""), "5");
}

TEST_F(StoreTest, MisusedTransactionsRaise) {
    // Commit with no transaction raises, and so does a second Begin. Rollback with nothing open
    // does not.
    EXPECT_THROW(store.Commit(), ESettingsError);
    store.BeginTransaction();
    EXPECT_THROW(store.BeginTransaction(), ESettingsError);
    store.Commit();
    EXPECT_NO_THROW(store.Rollback()); // nothing open: nothing to undo
}

TEST(SettingsStore, ErrorsRaise) {
    TestRoot root;
    TSettingsStore closed;
    EXPECT_FALSE(closed.IsOpen());
    // A store that was never opened raises on reads and writes instead of returning defaults.
    EXPECT_THROW(closed.ReadString("Settings", "X", ""), ESettingsError);
    EXPECT_THROW(closed.WriteString("Settings", "X", "1"), ESettingsError);

    // 4096 bytes of 'g' are not a valid database, so Open raises and leaves the store closed.
    root.write("/var/lib/kiovahub/garbage.db", std::string(4096, 'g'));
    TSettingsStore garbage;
    EXPECT_THROW(garbage.Open(root.at("/var/lib/kiovahub/garbage.db")), ESettingsError);
    EXPECT_FALSE(garbage.IsOpen());

    // A regular file stands where the folder must go, so creating the folder fails.
    root.write("/blocker", "a file where a folder should be");
    TSettingsStore blocked;
    EXPECT_THROW(blocked.Open(root.at("/blocker/settings.db")), ESettingsError);
}

TEST_F(StoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
    TSettingsStore other;
    other.Open(Locations::SettingsDb());
    store.WriteString("Settings", "FromFirst", "a");
    // Each write is visible at once through the other connection, even read with other case.
    EXPECT_EQ(other.ReadString("settings", "fromfirst", ""), "a");
    other.WriteString("Settings", "FromSecond", "b");
    EXPECT_EQ(store.ReadString("Settings", "FromSecond", ""), "b");
    other.WriteString("Settings", "FromFirst", "c");
    EXPECT_EQ(store.ReadString("Settings", "FromFirst", ""), "c");
}

TEST_F(StoreTest, AWriterWaitsForAnotherTransaction) {
    // While one store holds a transaction, a write through another connection waits for it instead
    // of failing with "database is locked".
    store.BeginTransaction();
    store.WriteString("Settings", "First", "1");
    // started is set just before the write, so the main thread knows the other store is open. The
    // 300 ms sleep then gives the writer time to block on the lock before Commit releases it.
    std::atomic<bool> started{false};
    std::string error;
    std::thread writer([&] {
        try {
            TSettingsStore other;
            other.Open(Locations::SettingsDb());
            started = true;
            other.WriteString("Settings", "Second", "2");
        } catch (const std::exception& e) {
            // Any exception is kept as text and checked after join, on the main thread.
            error = e.what();
        }
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    store.Commit();
    writer.join();
    // An empty error means the write waited instead of failing.
    EXPECT_EQ(error, "");
    EXPECT_EQ(store.ReadString("Settings", "First", ""), "1");
    EXPECT_EQ(store.ReadString("Settings", "Second", ""), "2");
}

// ---- secrets ----

TEST(SettingsSecrets, WhichKeysAreSecret) {
    // From the table, ATMKey counts as secret under a section named Device followed by digits
    // only. The two password idents count under SMTP. All of it matches without case, and every
    // other pair is plain.
    struct Case {
        const char* section;
        const char* ident;
        bool secret;
    } cases[] = {
        {"Device1", "ATMKey", true},  {"device12", "atmkey", true},    {"DEVICE3", "ATMKEY", true},
        {"SMTP", "Password", true},   {"smtp", "GMAILPASSWORD", true}, {"SMTP", "GmailPassword", true},
        {"Device", "ATMKey", false},  {"DeviceX", "ATMKey", false},    {"Device1x", "ATMKey", false},
        {"Device1", "Name", false},   {"Device1", "ATMKeyX", false},   {"SMTP", "Login", false},
        {"SMTP", "GmailUser", false}, {"Settings", "Password", false}, {"SMTPX", "Password", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSecretKey(c.section, c.ident), c.secret) << c.section << "/" << c.ident;
}

TEST_F(StoreTest, SecretsAreStoredProtectedAndReadPlain) {
    struct Case {
        const char* section;
        const char* ident;
        const char* plain;
    } cases[] = {
        {"Device1", "ATMKey", "1234567890123456"},
        {"device7", "atmkey", "6543210987654321"},
        {"SMTP", "Password", "correct horse battery"},
        {"smtp", "GmailPassword", "p@ss=word;\xC3\xA9"},
    };
    // The raw text starts with enc1: and does not contain the plain value, while reads through the
    // store give the plain value back.
    for (const Case& c : cases) {
        store.WriteString(c.section, c.ident, c.plain);
        std::optional<std::string> text = stored(c.section, c.ident);
        ASSERT_TRUE(text) << c.section;
        EXPECT_EQ(text->rfind("enc1:", 0), 0u) << *text;
        EXPECT_EQ(text->find(c.plain), std::string::npos);
        EXPECT_EQ(store.ReadString(c.section, c.ident, "dflt"), c.plain);
        // Another program on the same machine reads the same text.
        TSettingsStore other;
        other.Open(Locations::SettingsDb());
        EXPECT_EQ(other.ReadString(c.section, c.ident, ""), c.plain);
    }
    // A value that is not a secret stays plain, even with a secret's ident in another section.
    store.WriteString("Settings", "Password", "visible");
    EXPECT_EQ(stored("Settings", "Password"), "visible");
}

TEST_F(StoreTest, EachProtectionUsesAFreshNonce) {
    // Writing the same secret twice gives different stored text, since each protection draws a new
    // nonce. Both still read back as the plain value.
    store.WriteString("Device1", "ATMKey", "1234567890123456");
    std::string first = *stored("Device1", "ATMKey");
    store.WriteString("Device1", "ATMKey", "1234567890123456");
    std::string second = *stored("Device1", "ATMKey");
    EXPECT_NE(first, second);
    EXPECT_EQ(store.ReadString("Device1", "ATMKey", ""), "1234567890123456");
}

TEST_F(StoreTest, PlainTextSecretReadsAsItStands) {
    // Secrets are written straight into the file as plain text, past the store.
    SettingsTestDb(Locations::SettingsDb()).setStored("Device2", "ATMKey", "1111222233334444");
    SettingsTestDb(Locations::SettingsDb()).setStored("SMTP", "Password", "enc1"); // no colon: not protected
    EXPECT_EQ(store.ReadString("Device2", "ATMKey", ""), "1111222233334444");
    EXPECT_EQ(store.ReadString("SMTP", "Password", ""), "enc1");
    // Reading a plain secret needs no key and makes none.
    struct stat st;
    // The key file still does not exist after both reads.
    EXPECT_NE(::stat(Locations::MachineKey().c_str(), &st), 0);
}

TEST_F(StoreTest, DamagedSecretReadsEmptyAndIsNotTraced) {
    // Traces go to a file inside the root. The damaged entries must be named there by section and
    // ident, while no plain or stored text may appear.
    StartTrace(Locations::TraceFile("storetest.txt"), "");
    store.WriteString("Device1", "ATMKey", "1234567890123456");
    store.WriteString("SMTP", "Password", "hunter2hunter2");
    std::string text = *stored("Device1", "ATMKey");
    std::string damaged = text;
    char& c = damaged[text.size() / 2];
    // Swaps one middle character between A and B, so the text stays base64 but its decoded bytes
    // no longer unprotect.
    c = c == 'A' ? 'B' : 'A';
    SettingsTestDb(Locations::SettingsDb()).setStored("Device1", "ATMKey", damaged);
    SettingsTestDb(Locations::SettingsDb()).setStored("SMTP", "Password", "enc1:not base64!");

    // A value that fails to unprotect reads as empty, not as the default.
    EXPECT_EQ(store.ReadString("Device1", "ATMKey", "dflt"), "");
    EXPECT_EQ(store.ReadString("SMTP", "Password", "dflt"), "");

    std::string trace = ReadWholeFile(Locations::TraceFile("storetest.txt"));
    EXPECT_NE(trace.find("Device1/ATMKey"), std::string::npos) << trace;
    EXPECT_NE(trace.find("SMTP/Password"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("1234567890123456"), std::string::npos);
    // damaged.substr(5, 12) is a piece of the encoded part that follows the five-character enc1:
    // prefix.
    EXPECT_EQ(trace.find(damaged.substr(5, 12)), std::string::npos);
    EXPECT_EQ(trace.find("not base64"), std::string::npos);
}

TEST_F(StoreTest, SecretUnderAnotherKeyReadsEmpty) {
    store.WriteString("Device1", "ATMKey", "1234567890123456");
    // The store file carried to another machine, or the key made again.
    ASSERT_EQ(::unlink(Locations::MachineKey().c_str()), 0);
    // With the key gone, the protected value reads as empty.
    EXPECT_EQ(store.ReadString("Device1", "ATMKey", "dflt"), "");
    store.WriteString("SMTP", "Password", "new"); // makes a new key
    // The new key cannot open the value protected under the old one.
    EXPECT_EQ(store.ReadString("Device1", "ATMKey", "dflt"), "");
    EXPECT_EQ(store.ReadString("SMTP", "Password", ""), "new");
}

TEST_F(StoreTest, MachineKeyIsMadeOnFirstUseMode0600) {
    struct stat st;
    // There is no key before any secret, and still none after a plain write.
    ASSERT_NE(::stat(Locations::MachineKey().c_str(), &st), 0);
    store.WriteString("Settings", "Plain", "no key needed");
    ASSERT_NE(::stat(Locations::MachineKey().c_str(), &st), 0);

    store.WriteString("Device1", "ATMKey", "1234567890123456");
    ASSERT_EQ(::stat(Locations::MachineKey().c_str(), &st), 0);
    // Only the owner may read and write the file, which holds 32 bytes.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Locations::MachineKey(), root.at("/etc/kiovahub/machine.key"));

    // Not all zero, and kept for the next secret.
    std::string key = ReadWholeFile(Locations::MachineKey());
    EXPECT_NE(key, std::string(32, '\0'));
    store.WriteString("SMTP", "Password", "x");
    // The next secret reuses the same key instead of making a new one.
    EXPECT_EQ(ReadWholeFile(Locations::MachineKey()), key);
}

TEST_F(StoreTest, RefusedMachineKey) {
    // Each case gives the key file wrong content, or a mode open to others or writable by the
    // group. Reads then give empty, and a secret write raises an ESettingsError whose message must
    // not carry the secret. Nothing is stored, and plain values keep working.
    store.WriteString("Device1", "ATMKey", "1234567890123456");
    const std::string keyPath = Locations::MachineKey();
    const std::string goodKey = ReadWholeFile(keyPath);

    struct Case {
        const char* what;
        std::string content;
        unsigned mode;
    } cases[] = {
        {"readable by others", goodKey, 0604},
        {"writable by group", goodKey, 0620},
        {"writable by group and others", goodKey, 0666},
        {"too short", goodKey.substr(0, 31), 0600},
        {"too long", goodKey + "x", 0600},
        {"empty", "", 0600},
    };
    for (const Case& c : cases) {
        root.write("/etc/kiovahub/machine.key", c.content);
        ASSERT_EQ(::chmod(keyPath.c_str(), c.mode), 0);
        EXPECT_EQ(store.ReadString("Device1", "ATMKey", "dflt"), "") << c.what;
        try {
            store.WriteString("SMTP", "Password", "s3cr3t-value");
            ADD_FAILURE() << "write accepted with a key " << c.what;
        } catch (const ESettingsError& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cr3t-value"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(store.ValueExists("SMTP", "Password")) << c.what;
        // The refused file is left as it is: no new key over it.
        EXPECT_EQ(ReadWholeFile(keyPath), c.content) << c.what;
        // Plain values are not affected.
        store.WriteString("Settings", "Plain", c.what);
        EXPECT_EQ(store.ReadString("Settings", "Plain", ""), c.what);
    }

    // Restoring the good key and mode brings the secret back, so the refused cases left the stored
    // value untouched.
    root.write("/etc/kiovahub/machine.key", goodKey);
    ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0);
    EXPECT_EQ(store.ReadString("Device1", "ATMKey", ""), "1234567890123456");
}

TEST_F(StoreTest, AKeyTheGroupMayReadIsShared) {
    // Installed root:kiovahub 0640, so that the service and the desktop users read the same key.
    store.WriteString("Device1", "ATMKey", "1234567890123456");
    // Group read without group write is accepted.
    ASSERT_EQ(::chmod(Locations::MachineKey().c_str(), 0640), 0);
    EXPECT_EQ(store.ReadString("Device1", "ATMKey", ""), "1234567890123456");
    store.WriteString("SMTP", "Password", "s3cr3t");
    EXPECT_EQ(store.ReadString("SMTP", "Password", ""), "s3cr3t");
    // The new password is stored protected too.
    EXPECT_TRUE(SecretBox::IsProtected(stored("SMTP", "Password").value_or("")));
}

TEST_F(StoreTest, EmptySecretStaysEmpty) {
    // An empty secret is stored as an empty string, not protected, and it reads as empty rather
    // than the default.
    store.WriteString("SMTP", "Password", "");
    EXPECT_EQ(stored("SMTP", "Password"), "");
    EXPECT_EQ(store.ReadString("SMTP", "Password", "dflt"), "");
}

TEST(SecretBox, FormatAndTampering) {
    // The text after enc1: decodes to 12 nonce bytes, then ciphertext as long as the plain text,
    // then a 16-byte tag. For this 16-byte value that makes 12 + 16 + 16 = 44 bytes.
    const std::string key(32, '\x5a');
    const std::string plain = "1234567890123456";
    std::string boxed = SecretBox::Protect(plain, key);
    ASSERT_EQ(boxed.rfind("enc1:", 0), 0u);
    QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(boxed.substr(5)));
    EXPECT_EQ(raw.size(), 12 + static_cast<qsizetype>(plain.size()) + 16);
    EXPECT_EQ(SecretBox::Unprotect(boxed, key), plain);
    EXPECT_EQ(SecretBox::Unprotect(SecretBox::Protect("", key), key), "");

    // Unprotect gives no value for a wrong key, for text without the prefix, for an empty body,
    // and for 27 bytes, one short of the 28 that even an empty value takes.
    EXPECT_FALSE(SecretBox::Unprotect(boxed, std::string(32, '\x5b'))); // another key
    EXPECT_FALSE(SecretBox::Unprotect(plain, key));                     // not protected
    EXPECT_FALSE(SecretBox::Unprotect("enc1:", key));
    EXPECT_FALSE(SecretBox::Unprotect("enc1:" + QByteArray(27, 'x').toBase64().toStdString(), key));
    // Flipping the lowest bit of the first nonce byte, the first ciphertext byte or the last tag
    // byte each makes unprotecting fail.
    for (qsizetype i : {qsizetype(0), qsizetype(12), raw.size() - 1}) { // nonce, ciphertext, tag
        QByteArray bad = raw;
        bad[i] = static_cast<char>(bad[i] ^ 1);
        EXPECT_FALSE(SecretBox::Unprotect("enc1:" + bad.toBase64().toStdString(), key)) << i;
    }
    // Dropping the last four base64 characters leaves data cut short.
    EXPECT_FALSE(SecretBox::Unprotect(boxed.substr(0, boxed.size() - 4), key)); // cut short
    // A 16-byte key is refused by throwing, not by returning a result.
    EXPECT_THROW(SecretBox::Protect(plain, std::string(16, 'k')), ESecretBoxError);
}

// Whether reading the store needs the machine key: only a secret stored protected does, and the key's
// trouble is told apart (missing, refused).
TEST_F(StoreTest, ProtectedSecretsAndTheMachineKeysTrouble) {
    // HoldsProtectedSecret becomes true only when a secret ident holds protected text. enc1: text
    // under a plain ident does not count. MachineKeyTrouble is empty while the key is usable, and
    // otherwise gives the words for a missing or refused key.
    EXPECT_FALSE(store.HoldsProtectedSecret());
    store.WriteString("Device1", "NiceName", "enc1:not a secret");
    store.WriteString("Device1", "ATMKey", "");
    EXPECT_FALSE(store.HoldsProtectedSecret()) << "an empty secret is stored as it stands";
    EXPECT_EQ(SecretBox::MachineKeyTrouble(), "is missing");
    store.WriteString("Device1", "ATMKey", "4929117703815562");
    EXPECT_TRUE(store.HoldsProtectedSecret());
    EXPECT_EQ(SecretBox::MachineKeyTrouble(), "");
    ASSERT_EQ(::chmod(Locations::MachineKey().c_str(), 0604), 0);
    EXPECT_EQ(SecretBox::MachineKeyTrouble(), "cannot be read (open to others or writable by the group)");
    ASSERT_EQ(::unlink(Locations::MachineKey().c_str()), 0);
    EXPECT_EQ(SecretBox::MachineKeyTrouble(), "is missing");
}
