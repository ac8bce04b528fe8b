/*
 * Checks that Locations builds every fixed path under the TestRoot and finds the serial device. It
 * also checks that ExchangeDir creates a folder with mode 0700 and returns an empty string once
 * that folder is open to others. XDG_RUNTIME_DIR and KIOVAHUB_DRIVERS choose the exchange and
 * drivers folders, and EnvGuard sets or clears them for one scope.
 */
#include "EnvGuard.h"
#include "TestRoot.h"
#include "support/Locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(Locations, EveryPathHangsOffTheRoot) {
    TestRoot root;
    EXPECT_EQ(Locations::SettingsDb(), root.at("/var/lib/kiovahub/settings.db"));
    EXPECT_EQ(Locations::SiteDb(), root.at("/var/lib/kiovahub/site.db"));
    EXPECT_EQ(Locations::SeedIni(), root.at("/etc/kiovahub/kiovahub.INI"));
    EXPECT_EQ(Locations::OdbcIni(), root.at("/etc/odbc.ini"));
    EXPECT_EQ(Locations::MachineKey(), root.at("/etc/kiovahub/machine.key"));
    EXPECT_EQ(Locations::TraceFile("Kiovaapp.txt"), root.at("/var/log/kiovahub/Kiovaapp.txt"));
    EXPECT_EQ(Locations::InstallDir(), root.at("/opt/kiovahub/"));
    EXPECT_EQ(Locations::SnaporaViewer(), root.at("/opt/snapora/snaporaviewer"));
    // Panomira does not use the root: it only appends to the folder it is given.
    EXPECT_EQ(Locations::Panomira("/srv/snapora/"), "/srv/snapora/panomira");
    EXPECT_EQ(Locations::SystemdUnitFile(), root.at("/etc/systemd/system/svcKiovaHub.service"));
    EXPECT_EQ(Locations::PackageUnitFile(), root.at("/lib/systemd/system/svcKiovaHub.service"));
    EXPECT_EQ(Locations::RunDir(), root.at("/run/kiovahub/"));
    EXPECT_EQ(Locations::SharedDirs(),
              (std::vector<std::string>{root.at("/var/lib/kiovahub/"), root.at("/var/log/kiovahub/"),
                                        root.at("/var/spool/kiovahub/"), root.at("/run/kiovahub/")}));
}

TEST(Locations, SerialPortPrefersTheProjectLink) {
    TestRoot root;
    // With no link, COM numbers count from 1 and ttyS numbers from 0, so COM3 maps to /dev/ttyS2.
    EXPECT_EQ(Locations::SerialDevice(3), "/dev/ttyS2");
    root.write("/dev/kiovahub/COM3", "");
    EXPECT_EQ(Locations::SerialDevice(3), root.at("/dev/kiovahub/COM3"));
}

TEST(Locations, ExchangeFolderIsPrivate) {
    TestRoot root;
    std::string dir = Locations::ExchangeDir();
    ASSERT_EQ(dir, root.at("/run/kiovahub/"));
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(dir.c_str(), 0777); // opened up by someone else: refused
    EXPECT_EQ(Locations::ExchangeDir(), "");
}

TEST(Locations, ExchangeFolderWithoutRuntimeDir) {
    TestRoot root;
    const EnvGuard noRuntimeDir("XDG_RUNTIME_DIR", std::nullopt);
    // Without a runtime folder the fallback is under /tmp, named by the uid so that each user gets
    // their own folder.
    EXPECT_EQ(Locations::ExchangeDir(), root.at("/tmp/kiovahub-" + std::to_string(::getuid()) + "/"));
}

TEST(Locations, DriversFolderFromEnvironment) {
    TestRoot root;
    {
        EnvGuard none("KIOVAHUB_DRIVERS", std::nullopt);
        EXPECT_EQ(Locations::DriversDir(), root.at("/opt/kiovahub/drivers/"));
    }
    EnvGuard drivers("KIOVAHUB_DRIVERS", "/x/drivers");
    // A trailing slash is added to the environment value, just as every folder path from Locations
    // ends in one.
    EXPECT_EQ(Locations::DriversDir(), "/x/drivers/");
}
