// The real kiovahub program, started as a process on a private root: it serves the devices that need
// no desktop until systemd stops it with SIGTERM, ignores "TERMINATE!", and fails a start without a
// device. Its registration runs the real systemctl on the private root's unit files.
#include "../service/ServiceRun.h"
#include "Occurrences.h"
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QDate>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(KiovaHubProgram, ServesTicketsIgnoresTerminateAndStopsOnSigterm) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    // Device 1: a no-encoder ticket device that prints nothing, so the service serves it. Device 2: a
    // host line on COM5, which cannot open (a folder stands where the line would be), so the engine
    // timer keeps retrying it once the start-up is done.
    root.writeSeed("[Settings]\r\nDevices=2\r\nDatabase Type=1\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=0\r\nATMKey=4929117703815562\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) +
                   "\r\n"
                   "[Device2]\r\nModel=10\r\nPrintFlag=0\r\n[Port2]\r\nType=comm\r\nPort=5\r\n");
    std::filesystem::create_directories(root.at("/dev/kiovahub/COM5"));
    ServiceRun hub(root.path());

    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << hub.err();
    ASSERT_TRUE(WaitForFileText(root.at(kHubTrace), "Database open.", 20000)) << hub.err();
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    const std::string encode = "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<" + day + ">!";
    std::string first = AskForReply(*host, encode);
    ASSERT_EQ(first.size(), 20u) << first;
    ASSERT_EQ(first.substr(0, 8), "SUCCESS ");
    const std::string barcode = first.substr(8, 10);

    // "TERMINATE!" from a local host sets the flag, which the service does not act on.
    auto other = ConnectWhenListening(port);
    ASSERT_TRUE(other);
    SendText(*other, "TERMINATE!");
    // That connection's next command follows the "TERMINATE!" text and is served: the service read
    // the terminate request and goes on.
    EXPECT_EQ(AskForReply(*other, encode), "DUPLICATE " + barcode + "\r\n");
    ASSERT_TRUE(hub.running()) << "the service ended on TERMINATE!";
    EXPECT_EQ(AskForReply(*host, encode), "DUPLICATE " + barcode + "\r\n");

    // The engine timer runs after the start-up: the closed line is retried.
    ASSERT_TRUE(WaitForFileText(root.at(kHubTrace), "Trying to reopen COM5 for device 1", 5000));
    std::string trace = root.read(kHubTrace);
    EXPECT_LT(trace.find("Finished with Startup."), trace.find("Trying to reopen COM5"));

    hub.stop();
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
    trace = root.read(kHubTrace);
    EXPECT_NE(trace.find("Running with version "), std::string::npos);
    size_t stop = trace.find("kiovahub terminating...");
    ASSERT_NE(stop, std::string::npos) << trace;
    EXPECT_GT(stop, trace.rfind("DUPLICATE"));
    EXPECT_EQ(trace.find("did not start"), std::string::npos);
}

TEST(KiovaHubProgram, AStartWithoutADeviceFails) {
    TestRoot root;
    // Only devices of the desktop build.
    root.writeSeed("[Settings]\r\nDevices=2\r\n[Device1]\r\nModel=11\r\nNiceName=Pad\r\n"
                   "[Device2]\r\nModel=10\r\nPrintFlag=1\r\nNiceName=Printer\r\n");
    ServiceRun hub(root.path());
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 1);
    // Starting it again would never help: it says which engine serves those devices.
    const std::string why = "kiovahub did not start: no device object was created: every device of the "
                            "settings (Pad, Printer) is served by kiovaapp, the desktop engine,";
    const std::string err = hub.err();
    EXPECT_NE(err.find(why), std::string::npos) << err;
    std::string trace = root.read(kHubTrace);
    EXPECT_NE(trace.find("Not responsible for device Pad"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Not responsible for device Printer"), std::string::npos);
    EXPECT_NE(trace.find(why), std::string::npos);
    EXPECT_EQ(trace.find("kiovahub terminating..."), std::string::npos);
}

TEST(KiovaHubProgram, APortInUseFailsTheStart) {
    TestRoot root;
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
    std::string p = std::to_string(taken.serverPort());
    root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=0\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" +
                   p + "\r\n");
    ServiceRun hub(root.path());
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 1);
    std::string trace = root.read(kHubTrace);
    EXPECT_NE(trace.find("kiovahub did not start: Could not open TCP port " + p + ":"), std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("Finished with Startup."), std::string::npos);
}

TEST(KiovaHubProgram, InstallAndUninstallRegisterTheUnit) {
    if (QStandardPaths::findExecutable("systemctl").isEmpty())
        GTEST_SKIP() << "no systemctl on this machine";
    TestRoot root;
    const std::string unit = root.at("/etc/systemd/system/svcKiovaHub.service");
    const std::string wants = root.at("/etc/systemd/system/multi-user.target.wants/svcKiovaHub.service");
    {
        ServiceRun install(root.path(), {"/INSTALL"});
        ASSERT_TRUE(install.waitForExit(30000));
        ASSERT_EQ(install.exitCode(), 0) << install.err();
        EXPECT_EQ(install.out(), "Service installed successfully.\n");
    }
    std::string text = ReadWholeFile(unit);
    // The program that ran "/INSTALL" is the one registered.
    EXPECT_NE(text.find("\nExecStart=" + BinDir() + "/kiovahub\n"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_symlink(wants));
    {
        ServiceRun uninstall(root.path(), {"-uninstall", "/silent"});
        ASSERT_TRUE(uninstall.waitForExit(30000));
        EXPECT_EQ(uninstall.exitCode(), 0) << uninstall.err();
        EXPECT_EQ(uninstall.out(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::is_symlink(wants));
    {
        // Nothing left to remove.
        ServiceRun again(root.path(), {"/UNINSTALL"});
        ASSERT_TRUE(again.waitForExit(30000));
        EXPECT_EQ(again.exitCode(), 1);
    }
}

// A kiosk set up from the package (or "cmake --install") has the service's unit in lib/systemd/system:
// "/INSTALL" and "/UNINSTALL" leave it and a unit of their own alone, fail, and say why and what sets
// the service instead.
TEST(KiovaHubProgram, BothSwitchesLeaveTheInstalledServiceAloneAndSayWhy) {
    struct Case {
        const char* switchName;
        bool ownUnit; // a unit of its own under etc/ from before the package
        const char* says;
        std::vector<std::string> instead;
    } cases[] = {
        {"/INSTALL",
         false,
         "/INSTALL writes no unit of its own",
         {"systemctl enable (or disable) svcKiovaHub"}},
        {"/INSTALL",
         true,
         "/INSTALL writes no unit of its own",
         {"systemctl enable (or disable) svcKiovaHub"}},
        {"/UNINSTALL",
         true,
         "/UNINSTALL leaves it in place.",
         {"apt remove kiovahub", "systemctl disable svcKiovaHub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.switchName) + (c.ownUnit ? " with a unit of its own" : ""));
        TestRoot root;
        const std::string text = "[Unit]\nDescription=KiovaHub\n";
        const std::string own = root.at("/etc/systemd/system/svcKiovaHub.service");
        root.write("/lib/systemd/system/svcKiovaHub.service", text);
        if (c.ownUnit)
            root.write("/etc/systemd/system/svcKiovaHub.service", text);
        ServiceRun run(root.path(), {c.switchName});
        ASSERT_TRUE(run.waitForExit(30000));
        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_EQ(run.out(), "");
        const std::string err = run.err();
        EXPECT_NE(err.find("kiovahub: svcKiovaHub was installed with the programs (its unit is " +
                           root.at("/lib/systemd/system/svcKiovaHub.service") + "); " + c.says),
                  std::string::npos)
            << err;
        for (const std::string& instead : c.instead)
            EXPECT_NE(err.find(instead), std::string::npos) << err;
        EXPECT_EQ(root.read("/lib/systemd/system/svcKiovaHub.service"), text);
        EXPECT_EQ(std::filesystem::exists(own), c.ownUnit);
        if (c.ownUnit) {
            EXPECT_EQ(root.read("/etc/systemd/system/svcKiovaHub.service"), text);
        }
        EXPECT_FALSE(std::filesystem::exists(root.at("/etc/systemd/system/multi-user.target.wants")));
    }
}

// Device keys stored under the machine key cannot be read once the key is gone, refused or replaced by
// a new one: both engines start, and say on stderr (the journal) what fails and what to do, rather than
// leave every ENCODE to fail with the cause in the trace alone.
TEST(EngineMachineKey, AKeyThatCannotBeUsedIsToldWithWhatToDo) {
    struct Case {
        const char* program;
        const char* printFlag;
        const char* damage; // "" keeps the key
    } cases[] = {
        {"kiovahub", "0", ""},        {"kiovahub", "0", "remove"}, {"kiovahub", "0", "open"},
        {"kiovahub", "0", "replace"}, {"kiovaapp", "1", "remove"}, {"kiovaapp", "1", "replace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.damage);
        const std::string damage = c.damage;
        TestRoot root;
        const TestPort port = TestPort::ForListener();
        root.writeSeed(
            std::string("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=") + c.printFlag +
            "\r\nATMKey=4929117703815562\r\n[Port1]\r\nType=tcp\r\nPort=" + std::to_string(port) + "\r\n");
        const std::string program = c.program;
        const std::string trace = root.at(program == "kiovahub" ? "/var/log/kiovahub/kiovahub.txt"
                                                                : "/var/log/kiovahub/Kiovaapp.txt");
        const std::string key = root.at("/etc/kiovahub/machine.key");
        {
            // The first start seeds the store: the device key goes in under a new machine key.
            ProgramRun first(program, root.path());
            ASSERT_TRUE(WaitForFileText(trace, program + " started.", 30000)) << first.output();
            first.stop();
            ASSERT_TRUE(first.waitForExit(20000));
            EXPECT_EQ(first.exitCode(), 0) << first.output();
        }
        ASSERT_TRUE(std::filesystem::exists(key));
        if (damage == "remove" || damage == "replace")
            std::filesystem::remove(key);
        if (damage == "replace") { // a new key of the right form, as a setup run makes one
            root.write("/etc/kiovahub/machine.key", "0123456789abcdef0123456789ABCDEF");
            std::filesystem::permissions(key, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
        }
        if (damage == "open")
            std::filesystem::permissions(key, std::filesystem::perms::others_read,
                                         std::filesystem::perm_options::add);
        std::filesystem::remove(trace);

        ProgramRun again(program, root.path());
        ASSERT_TRUE(WaitForFileText(trace, program + " started.", 30000)) << again.output();
        again.stop();
        ASSERT_TRUE(again.waitForExit(20000));
        EXPECT_EQ(again.exitCode(), 0);
        const std::string out = again.output();
        EXPECT_EQ(out.find("4929117703815562"), std::string::npos) << out;
        if (damage.empty()) {
            EXPECT_EQ(out.find("machine key"), std::string::npos) << out;
            continue;
        }
        if (damage == "replace") {
            const std::string told =
                program + ": the machine key " + key +
                " does not open the secrets stored in the settings (Device1/ATMKey): they "
                "were stored under another key, and read as empty. A device without its "
                "key answers every ENCODE and VOID FAILED";
            EXPECT_EQ(Count(out, told), 1u) << out;
            EXPECT_NE(out.find("Restore the key they were stored under from the kiosk's backup (owner root, "
                               "group kiovahub, mode 0640) and restart " +
                               program + ", or enter them again in kiovahubconfig."),
                      std::string::npos)
                << out;
            EXPECT_NE(root.read(trace.substr(root.path().size())).find(told), std::string::npos);
            continue;
        }
        const std::string cause =
            damage == "remove" ? "is missing" : "cannot be read (open to others or writable by the group)";
        EXPECT_NE(out.find(program + ": the machine key " + key + " " + cause +
                           ": the device keys and mail passwords stored under it cannot be read, and every "
                           "ENCODE and VOID will fail. Restore the key from the kiosk's backup"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("kiovahub-setup does not make a new key while secrets are stored under the lost "
                           "one; if it is lost for good, kiovahub-setup --new-key makes one"),
                  std::string::npos)
            << out;
        // Nothing made a new key behind the site's back.
        if (damage == "remove") {
            EXPECT_FALSE(std::filesystem::exists(key));
        }
    }
}
