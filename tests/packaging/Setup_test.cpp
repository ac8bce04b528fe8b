// kiovahub-setup and the machine key: made where there is none, but never in silence where the settings
// store holds secrets stored under a key that is gone, which a new key would not open.
#include "ProgramRun.h"
#include "TestRoot.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ProgramOutcome runSetup(const std::string& root, bool newKey) {
    QStringList args = {"--root",  QString::fromStdString(root), "--user", QString::number(::geteuid()),
                        "--group", QString::number(::getegid())};
    if (newKey)
        args << "--new-key";
    return RunToItsEnd(SourceDir() + "/packaging/kiovahub-setup", args);
}

} // namespace

TEST(KioskSetup, MakesNoNewKeyInSilenceWhereSecretsWereStoredUnderTheLostOne) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: kiovahub-setup gives the configuration folder and the key to root";
    struct Case {
        const char* store; // "": no store; "plain": settings without a secret; "secret": a device key
        bool newKey;
        int code;
        bool keyMade;
        const char* told; // on stderr, after the key's path ("" for nothing)
    } cases[] = {
        {"", false, 0, true, ""},
        {"plain", false, 0, true, ""},
        {"secret", false, 1, false,
         " is missing, and the settings store {store} holds device keys or mail passwords stored under it, "
         "which a new key would not open: no key is made. Restore the key from the kiosk's backup and run "
         "kiovahub-setup again; if it is lost for good, run kiovahub-setup --new-key and enter every device "
         "key and mail password again in kiovahubconfig."},
        {"secret", true, 0, true,
         " is made; the secrets stored under the lost one read as empty until they are entered again in "
         "kiovahubconfig."},
    };
    for (const Case& c : cases) {
        const std::string kind = c.store;
        SCOPED_TRACE(kind + (c.newKey ? " --new-key" : ""));
        TestRoot root;
        const std::string key = Locations::MachineKey();
        const std::string store = Locations::SettingsDb();
        if (!kind.empty()) {
            TSettingsStore settings;
            settings.Open(store);
            settings.WriteString("Settings", "Devices", "1");
            if (kind == "secret")
                settings.WriteString("Device1", "ATMKey", "4929117703815562");
        }
        // The key the secret was stored under is gone.
        std::filesystem::remove(key);

        const ProgramOutcome r = runSetup(root.path(), c.newKey);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_EQ(std::filesystem::exists(key), c.keyMade) << r.output;
        if (std::error_code ec; c.keyMade) {
            EXPECT_EQ(std::filesystem::file_size(key, ec), 32u);
        }
        // A refused key leaves the rest of the set-up done: the folders the engines write are there,
        // shared through the group.
        struct stat spool {};
        ASSERT_EQ(::stat(root.at("/var/spool/kiovahub/receipts").c_str(), &spool), 0) << r.output;
        EXPECT_EQ(spool.st_mode & 07777, 02770u);
        std::string told = c.told;
        if (const auto at = told.find("{store}"); at != std::string::npos)
            told.replace(at, 7, store);
        if (told.empty()) {
            EXPECT_EQ(r.output, "");
        } else {
            EXPECT_NE(r.output.find("kiovahub-setup: " +
                                    std::string(c.newKey ? "a new machine key " : "the machine key ") + key +
                                    told),
                      std::string::npos)
                << r.output;
        }
    }
}
