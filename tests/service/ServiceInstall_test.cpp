// "/INSTALL" and "/UNINSTALL" under a private root, with a stand-in systemctl.
#include "EnvGuard.h"
#include "FakeSystemctl.h"
#include "TestRoot.h"
#include "service/control/ServiceInstall.h"
#include "support/Locations.h"

#include <cstdlib>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// A root-relative path: the tests reach it through root.at or root.read, so each test's unit lands
// inside its own private root.
const char* kUnit = "/etc/systemd/system/svcKiovaHub.service";

// stat follows links, so a dangling link counts as absent; a folder counts as present.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class ServiceInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.write("/srv/kiosk/kiovahub", "#!/bin/sh\n");
        ::chmod(program().c_str(), 0755);
    }
    // The program that runs "/INSTALL".
    std::string program() const { return root.at("/srv/kiosk/kiovahub"); }

    TestRoot root;
    FakeSystemctl fake;
    // The fake logs "$*", so this is the exact line a single enable call leaves in calls.log.
    std::string enable() const { return "--root=" + root.path() + " enable svcKiovaHub.service"; }
    std::string disable() const { return "--root=" + root.path() + " disable svcKiovaHub.service"; }
};

} // namespace

// One install must leave exactly the text ServiceUnitText builds, mode 0644, and exactly one
// enable call.
TEST_F(ServiceInstallTest, InstallWritesTheUnitAndEnablesIt) {
    EXPECT_EQ(InstallService(program(), true), 0);
    const std::string unit = root.read(kUnit);
    EXPECT_EQ(unit, ServiceUnitText(program()));
    EXPECT_THAT(unit, HasSubstr("\nExecStart=" + program() + "\n"));
    EXPECT_THAT(unit, HasSubstr("\nEnvironment=KIOVAHUB_ROOT=" + root.path() + "\n"));
    // The root's shared folders are all it may write; the root's own tmp holds the exchange files.
    EXPECT_THAT(unit, HasSubstr("\nReadWritePaths=" + root.at("/var/lib/kiovahub") + " " +
                                root.at("/var/log/kiovahub") + " " + root.at("/var/spool/kiovahub") + " " +
                                root.at("/run/kiovahub") + " " + root.at("/tmp") + "\n"));
    struct stat st;
    ASSERT_EQ(::stat(root.at(kUnit).c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode, leaving only permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_THAT(fake.calls(), ElementsAre(enable()));
}

// ServiceProgram prefers the copy at /opt/kiovahub/kiovahub under the root, but only once it is
// executable; until then it falls back to the path it was given.
TEST_F(ServiceInstallTest, TheInstalledProgramIsRegisteredWhenThereIsOne) {
    // Run from a build folder or the tool's folder, "/INSTALL" names the installed copy.
    root.write("/opt/kiovahub/kiovahub", "#!/bin/sh\n");
    const std::string installed = root.at("/opt/kiovahub/kiovahub");
    EXPECT_EQ(ServiceProgram(program()), program()); // not executable yet: no program
    ::chmod(installed.c_str(), 0755);
    EXPECT_EQ(ServiceProgram(program()), installed);

    EXPECT_EQ(InstallService(program(), true), 0);
    EXPECT_THAT(root.read(kUnit), HasSubstr("\nExecStart=" + installed + "\n"));
    // The build copy's path must appear nowhere in the unit, not even in another setting.
    EXPECT_EQ(root.read(kUnit).find(program()), std::string::npos);
}

// Refused cases: a missing file, a non-executable text file, a folder, a bare name and an empty
// string. Each returns 1, leaves no unit and never calls systemctl.
TEST_F(ServiceInstallTest, OnlyAnExecutableProgramFileIsRegistered) {
    root.write("/srv/kiosk/notes.txt", "text");
    const std::string refused[] = {root.at("/srv/kiosk/missing"), root.at("/srv/kiosk/notes.txt"),
                                   root.at("/srv/kiosk"), "kiovahub", ""};
    for (const std::string& p : refused) {
        SCOPED_TRACE(p);
        EXPECT_EQ(InstallService(p, false), 1);
        EXPECT_FALSE(exists(root.at(kUnit)));
    }
    EXPECT_THAT(fake.calls(), IsEmpty());
}

// The fake exits 1 for enable, so the unit must be removed again after the one attempted call.
TEST_F(ServiceInstallTest, ARefusedEnableLeavesNoUnit) {
    fake.fail("enable");
    EXPECT_EQ(InstallService(program(), true), 1);
    EXPECT_FALSE(exists(root.at(kUnit)));
    EXPECT_THAT(fake.calls(), ElementsAre(enable()));
}

// Clearing the log before the uninstall means only the disable call is checked, not the earlier
// enable.
TEST_F(ServiceInstallTest, UninstallDisablesThenRemovesTheUnit) {
    ASSERT_EQ(InstallService(program(), true), 0);
    fake.clearCalls();
    EXPECT_EQ(UninstallService(true), 0);
    EXPECT_FALSE(exists(root.at(kUnit)));
    EXPECT_THAT(fake.calls(), ElementsAre(disable()));

    // Not installed: refused without asking systemd.
    fake.clearCalls();
    EXPECT_EQ(UninstallService(true), 1);
    EXPECT_THAT(fake.calls(), IsEmpty());
}

// The installed programs' unit is the package's: a unit under /etc would hide it from the package's
// upgrades, and disabling the service by name would disable it too. Both switches are refused, saying
// why, and touch neither file nor systemd.
TEST_F(ServiceInstallTest, BothSwitchesLeaveTheInstalledProgramsServiceAlone) {
    // The package's own unit location; written through root.at, it stays inside the private root.
    const std::string packaged = "/lib/systemd/system/svcKiovaHub.service";
    struct Case {
        const char* name;
        bool installedBefore; // "/INSTALL" ran before the package came
        std::function<int()> run;
        const char* says;
    } cases[] = {
        {"/INSTALL", false, [&] { return InstallService(program(), true); }, "/INSTALL writes no unit"},
        {"/INSTALL again", true, [&] { return InstallService(program(), false); }, "/INSTALL writes no unit"},
        {"/UNINSTALL", true, [&] { return UninstallService(true); }, "/UNINSTALL leaves it in place"},
    };
    // Both units are unlinked first so a unit from the previous case cannot carry over. An
    // installedBefore case installs while no packaged unit exists, which is why that install may
    // succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(root.at(kUnit).c_str());
        ::unlink(root.at(packaged).c_str());
        if (c.installedBefore) {
            ASSERT_EQ(InstallService(program(), true), 0);
        }
        const std::string before = c.installedBefore ? root.read(kUnit) : "";
        root.write(packaged, "[Unit]\n");
        fake.clearCalls();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // stdout and stderr are captured around the call alone, so the refusal text and the lack
        // of a success line can both be checked.
        const int code = c.run();
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        EXPECT_THAT(err, HasSubstr("svcKiovaHub was installed with the programs (its unit is " +
                                   root.at(packaged) + "); " + c.says));
        EXPECT_THAT(out, IsEmpty()) << "no success message";
        // Neither switch writes or removes the /etc unit: it is present exactly when the earlier
        // install made it, and its text is unchanged.
        EXPECT_EQ(exists(root.at(kUnit)), c.installedBefore);
        if (c.installedBefore) {
            EXPECT_EQ(root.read(kUnit), before);
        }
        EXPECT_EQ(root.read(packaged), "[Unit]\n");
        EXPECT_THAT(fake.calls(), IsEmpty());
    }
}

TEST_F(ServiceInstallTest, ARefusedDisableKeepsTheUnit) {
    ASSERT_EQ(InstallService(program(), true), 0);
    fake.fail("disable");
    EXPECT_EQ(UninstallService(true), 1);
    EXPECT_TRUE(exists(root.at(kUnit)));
}

// Worked example: the root "…/kiosk 100%$x" becomes "…/kiosk 100%%$$x" in the quoted ExecStart.
// The Environment and ReadWritePaths values double only '%' and keep "$x" as written.
TEST_F(ServiceInstallTest, PathsAreQuotedAndEscapedForSystemd) {
    // A root holding a blank, a specifier and a variable sign must reach the program unchanged.
    std::string odd = root.path() + "/kiosk 100%$x";
    // ServiceUnitText takes the root from KIOVAHUB_ROOT. EnvGuard holds the odd value only for
    // this scope.
    const EnvGuard oddRoot("KIOVAHUB_ROOT", odd);
    std::string text = ServiceUnitText(odd + "/opt/kiovahub/kiovahub");
    std::string escaped = root.path() + "/kiosk 100%%";
    EXPECT_THAT(text, HasSubstr("ExecStart=\"" + escaped + "$$x/opt/kiovahub/kiovahub\"\n"));
    EXPECT_THAT(text, HasSubstr("Environment=\"KIOVAHUB_ROOT=" + escaped + "$x\"\n"));
    EXPECT_THAT(text, HasSubstr("\nReadWritePaths=\"" + escaped + "$x/var/lib/kiovahub\" \"" + escaped +
                                "$x/var/log/kiovahub\" "));

    // A line break would let a path add its own settings to the unit.
    std::string broken = root.path() + "/a\nExecStartPre=/bin/evil";
    const EnvGuard brokenRoot("KIOVAHUB_ROOT", broken);
    // A newline in either the root or the program path throws runtime_error. InstallService turns
    // that into code 1 before any systemctl call.
    EXPECT_THROW(ServiceUnitText(program()), std::runtime_error);
    EXPECT_THROW(ServiceUnitText(root.path() + "/a\nb"), std::runtime_error);
    EXPECT_EQ(InstallService(program(), true), 1);
    EXPECT_THAT(fake.calls(), IsEmpty());
}

// With KIOVAHUB_ROOT unset, paths are the machine's own: there is no Environment line and no tmp
// folder in ReadWritePaths.
TEST(ServiceUnit, TheRealRootCarriesNoRootVariable) {
    std::string text;
    {
        const EnvGuard machineRoot("KIOVAHUB_ROOT", std::nullopt);
        text = ServiceUnitText("/opt/kiovahub/kiovahub");
    }
    EXPECT_THAT(text, HasSubstr("\nExecStart=/opt/kiovahub/kiovahub\n"));
    EXPECT_EQ(text.find("Environment="), std::string::npos);
    EXPECT_THAT(
        text,
        HasSubstr(
            "\nReadWritePaths=/var/lib/kiovahub /var/log/kiovahub /var/spool/kiovahub /run/kiovahub\n"));
}
