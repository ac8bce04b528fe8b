// The service's unit as systemd judges it, offline, on the unit file alone: hardened to an exposure of
// 2.5 or less, free of anything "systemd-analyze verify" would report, started again after a failure
// instead of staying down, and naming its man pages.
#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TestRoot.h"
#include "service/control/ServiceInstall.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Outcome = ProgramOutcome;

Outcome analyze(const QStringList& args) {
    return RunToItsEnd("systemd-analyze", args);
}

class ServiceUnitCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
            GTEST_SKIP() << "no systemd-analyze on this machine (Debian package systemd)";
        // The unit verify checks names a program that exists.
        root.write("/opt/kiovahub/kiovahub", "#!/bin/sh\n");
        ::chmod(root.at("/opt/kiovahub/kiovahub").c_str(), 0755);
    }
    // The unit as the machine's root gets it ("/INSTALL" and the package), in a file of its own name.
    std::string machineUnit() {
        std::string text;
        {
            const EnvGuard machineRoot("KIOVAHUB_ROOT", std::nullopt);
            text = ServiceUnitText("/opt/kiovahub/kiovahub");
        }
        root.write("/machine/svcKiovaHub.service", text);
        return root.at("/machine/svcKiovaHub.service");
    }
    // The unit of a kiosk under the test's root, whose program exists.
    std::string rootUnit() {
        root.write("/etc/systemd/system/svcKiovaHub.service",
                   ServiceUnitText(root.at("/opt/kiovahub/kiovahub")));
        return root.at("/etc/systemd/system/svcKiovaHub.service");
    }

    TestRoot root;
};

double exposure(const std::string& output) {
    QRegularExpression level(QStringLiteral("Overall exposure level for svcKiovaHub.service: ([0-9.]+)"));
    QRegularExpressionMatch m = level.match(QString::fromStdString(output));
    return m.hasMatch() ? m.captured(1).toDouble() : 100.0;
}

} // namespace

TEST_F(ServiceUnitCheck, ExposureIsAtMostTwoAndAHalf) {
    for (const std::string& unit : {machineUnit(), rootUnit()}) {
        SCOPED_TRACE(unit);
        Outcome r = analyze({"security", "--offline=true", "--threshold=25", QString::fromStdString(unit)});
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_LE(exposure(r.output), 2.5) << r.output;
        // What the score stands on: no capabilities, no root, a private view of the machine.
        for (const char* kept :
             {"✓ User=/DynamicUser=", "✓ NoNewPrivileges=", "✓ CapabilityBoundingSet=~CAP_SYS_ADMIN",
              "✓ ProtectSystem=", "✓ ProtectHome=", "✓ PrivateTmp=", "✓ SystemCallFilter=~@mount",
              "✓ RestrictAddressFamilies=~AF_PACKET", "Service has a device ACL with some special devices"})
            EXPECT_THAT(r.output, HasSubstr(kept));
    }
}

TEST_F(ServiceUnitCheck, VerifyFindsNothing) {
    Outcome r = analyze({"verify", "--man=no", QString::fromStdString(rootUnit())});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

TEST_F(ServiceUnitCheck, AFailedStartIsTriedAgainAfterAPause) {
    const std::string text = root.read(rootUnit().substr(root.path().size()));
    // A port still taken at boot ends the start with exit code 1: that must not leave the kiosk down.
    EXPECT_THAT(text, HasSubstr("\nRestart=on-failure\n"));
    EXPECT_THAT(text, HasSubstr("\nRestartSec=10\n"));
    EXPECT_THAT(text, HasSubstr("\nStartLimitIntervalSec=0\n"));
    EXPECT_THAT(text, Not(HasSubstr("RestartPreventExitStatus")));
    // Its own user, with the groups of serial lines, USB devices and cameras.
    EXPECT_THAT(text,
                HasSubstr("\nUser=kiovahub\nGroup=kiovahub\nSupplementaryGroups=dialout plugdev video\n"));
    for (const char* device : {"ttyS", "ttyUSB", "ttyACM", "usb_device", "video4linux"})
        EXPECT_THAT(text, HasSubstr(std::string("\nDeviceAllow=char-") + device + " rw\n"));
}

TEST_F(ServiceUnitCheck, NamesTheManPagesOfTheServiceAndItsProtocol) {
    const std::string text = root.read(rootUnit().substr(root.path().size()));
    EXPECT_THAT(text, HasSubstr("\nDocumentation=man:kiovahub(8) man:kiovahub-protocol(7)\n"));
}
