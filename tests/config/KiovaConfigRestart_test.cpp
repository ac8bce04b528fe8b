// What "Save" does after writing: KiovaApp (a stand-in listening on the device port, run as
// "kiovaapp" from the tool's folder) is told "TERMINATE!" and started again; the service program (a
// stand-in script) is copied and run with "/INSTALL"; the service is restarted or started through a
// stand-in systemctl. The tool looks for kiovaapp by name among the programs of its own root only,
// so each test's private root keeps it apart from any other kiovaapp running on the machine.
#include "ConfigFixture.h"
#include "SpawnUnderRoot.h"
#include "TestPort.h"
#include "support/Processlist.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <sstream>
#include <sys/wait.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

const std::string kRestartQuestion = "OK to restart kiovaapp?";
const std::string kInstallQuestion = "Service is not installed. Would you like to install it now?";
const std::string kRestartServiceQuestion = "Service is already running. Would you like to restart it?";
const std::string kStartQuestion = "Service is not running. Would you like to start it now?";
const std::string kCouldNotStop = "Could not stop the service.";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The stand-in KiovaApp in the tool's folder, and what it logged.
class RestartTest : public ConfigTest {
protected:
    RestartTest()
        : appPort(appListener), portEnv("FAKE_KIOVAAPP_PORT", std::to_string(appPort)),
          logEnv("FAKE_KIOVAAPP_LOG", root.at("/kiovaapp.log")), lifeEnv("FAKE_KIOVAAPP_LIFE", "30") {
        std::filesystem::create_directories(root.at("/tool"));
        std::filesystem::copy_file(FAKE_KIOVAAPP, root.at("/tool/kiovaapp"));
        std::filesystem::permissions(root.at("/tool/kiovaapp"), std::filesystem::perms::owner_all);
    }
    ~RestartTest() override {
        // Whatever stand-in is still running was started by this test (directly or by the tool).
        for (int pid : Pids("listening"))
            if (Running(pid))
                ::kill(pid, SIGKILL);
    }

    // What a Linux user is told when KiovaApp does not end: end the process, start the program again.
    std::string CouldNotTerminate() const {
        return "Could not terminate kiovaapp. Please end its process (with the system monitor, or kill and "
               "its "
               "process id) and start it again as " +
               root.at("/tool/kiovaapp") + ".";
    }

    // Asked when no KiovaApp runs: it is started only on Yes.
    std::string NotDetected() const {
        return "Did not detect kiovaapp running. Start it now (" + root.at("/tool/kiovaapp") + ")?";
    }

    std::vector<std::string> Log() { return Lines(root.read("/kiovaapp.log")); }
    bool Has(const std::string& line) {
        const std::vector<std::string> log = Log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    std::vector<int> Pids(const std::string& what) {
        std::vector<int> pids;
        for (const std::string& line : Log())
            if (line.rfind(what + " ", 0) == 0)
                pids.push_back(std::stoi(line.substr(what.size() + 1)));
        return pids;
    }
    // Starts the stand-in from the tool's folder and waits until it listens; its pid.
    int StartKiovaApp() {
        const std::size_t before = Pids("listening").size();
        EXPECT_TRUE(QProcess::startDetached(QString::fromStdString(root.at("/tool/kiovaapp")), {}));
        EXPECT_TRUE(PumpUntil([&] { return Pids("listening").size() > before; }));
        return Pids("listening").empty() ? 0 : Pids("listening").back();
    }
    // The stand-in runs under this pid (not ended, not a zombie, the pid not taken by another program).
    static bool Running(int pid) {
        if (pid <= 0 || Zombie(pid))
            return false;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return !ec && exe.filename() == "kiovaapp";
    }
    // How many stand-ins of this root run now. A program the tool starts runs by the time the tool's
    // start returns, so a count taken after Save sees every one that Save started.
    static int StandInsRunning() {
        int n = 0;
        const TProcessList list;
        for (const TProcessInfo& p : list.Items())
            n += SameProgramName(p.Name, "kiovaapp") && !Zombie(p.PID) ? 1 : 0;
        return n;
    }
    static bool Zombie(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all;
        std::getline(stat, all);
        const std::size_t close = all.rfind(')');
        return close == std::string::npos || (close + 2 < all.size() && all[close + 2] == 'Z');
    }

    // A store whose first device is a signature pad on the stand-in's port.
    void SeedPadOnAppPort() {
        Seed({{"Settings/Devices", "1"},
              {"Device1/Model", "11"},
              {"Port1/Type", "tcp"},
              {"Port1/Port", std::to_string(appPort)}});
    }

    // The stand-in's port, handed to every stand-in this test starts or the tool starts again.
    const TestPort appListener = TestPort::ForListener();
    int appPort;
    EnvGuard portEnv, logEnv, lifeEnv;
};

} // namespace

TEST_F(RestartTest, RunningKiovaAppIsToldToExitAndStartedAgain) {
    SeedPadOnAppPort();
    const int first = StartKiovaApp();
    ASSERT_TRUE(Running(first));
    TfrmKiovaConfig& f = Open();
    ASSERT_EQ(f.KiovaAppPort, appPort);
    prompts.Answer = [](const std::string& q) { return q == kRestartQuestion; };

    Save();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_THAT(prompts.asked, ElementsAre(kRestartQuestion, kInstallQuestion));
    EXPECT_THAT(prompts.shown, IsEmpty());
    // The first one got "TERMINATE!" and ended within the wait; a new one runs from the tool's folder.
    EXPECT_TRUE(Has("TERMINATE! " + std::to_string(first)));
    EXPECT_FALSE(Running(first));
    ASSERT_TRUE(PumpUntil([&] { return Pids("listening").size() == 2; }));
    const int second = Pids("listening").back();
    EXPECT_NE(second, first);
    EXPECT_TRUE(Running(second));
    EXPECT_FALSE(f.isVisible());
}

TEST_F(RestartTest, AnsweringNoLeavesKiovaAppRunningAndTheServiceQuestionsFollow) {
    SeedPadOnAppPort();
    const int first = StartKiovaApp();
    TfrmKiovaConfig& f = Open();
    Save();
    EXPECT_THAT(prompts.asked, ElementsAre(kRestartQuestion, kInstallQuestion));
    EXPECT_THAT(prompts.shown, IsEmpty());
    EXPECT_EQ(StandInsRunning(), 1);
    EXPECT_TRUE(Running(first));
    EXPECT_THAT(Log(), ElementsAre("start " + std::to_string(first), "listening " + std::to_string(first)));
    EXPECT_FALSE(f.isVisible());
}

TEST_F(RestartTest, WithoutAKnownPortNothingIsSentAndKiovaAppIsNotStartedAgain) {
    // A printing ticket device on a serial line and no alerts: no port to send to.
    Seed({{"Settings/Devices", "1"},
          {"Device1/Model", "10"},
          {"Device1/PrintFlag", "1"},
          {"Device1/ATMKey", "1234567890123456"},
          {"Port1/Type", "comm"},
          {"Port1/Port", "1"}});
    const int first = StartKiovaApp();
    TfrmKiovaConfig& f = Open();
    ASSERT_EQ(f.KiovaAppPort, 0);
    f.KiovaAppWaitMs = 1000;
    prompts.Answer = [](const std::string& q) { return q == kRestartQuestion; };
    Save();
    EXPECT_THAT(prompts.shown, ElementsAre(CouldNotTerminate()));
    EXPECT_THAT(prompts.order, ElementsAre(kRestartQuestion, CouldNotTerminate(), kInstallQuestion));
    EXPECT_TRUE(Running(first));
    EXPECT_EQ(Pids("start").size(), 1u);
    EXPECT_FALSE(Has("TERMINATE! " + std::to_string(first)));
}

TEST_F(RestartTest, TheAlertPortIsUsedWhenNoDeviceQualifies) {
    const TestPort otherDevicePort = TestPort::Refusing();
    Seed({{"Settings/Devices", "1"},
          {"Device1/Model", "1"},
          {"Port1/Type", "tcp"},
          {"Port1/Port", otherDevicePort.text()},
          {"Alerts/Enable", "1"},
          {"Alerts/Port", std::to_string(appPort)}});
    const int first = StartKiovaApp();
    TfrmKiovaConfig& f = Open();
    ASSERT_EQ(f.KiovaAppPort, appPort);
    prompts.Answer = [](const std::string& q) { return q == kRestartQuestion; };
    Save();
    EXPECT_TRUE(Has("TERMINATE! " + std::to_string(first)));
    EXPECT_TRUE(PumpUntil([&] { return Pids("listening").size() == 2; }));
}

// A kiosk may run without the desktop engine on purpose: the tool asks before starting one.
TEST_F(RestartTest, KiovaAppNotRunningIsStartedOnlyWhenTheTechnicianSaysSo) {
    SeedPadOnAppPort();
    fake.answer("LoadState", "loaded\n");
    fake.answer("ActiveState", "active\n");
    Open();
    Save(); // No
    EXPECT_THAT(prompts.order, ElementsAre(NotDetected(), kRestartServiceQuestion));
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(StandInsRunning(), 0) << "started without a Yes";
    EXPECT_THAT(Log(), IsEmpty()) << "started without a Yes";

    form.reset();
    prompts.order.clear();
    Open();
    prompts.Answer = [this](const std::string& q) { return q == NotDetected(); };
    Save();
    EXPECT_THAT(prompts.order, ElementsAre(NotDetected(), kRestartServiceQuestion));
    ASSERT_TRUE(PumpUntil([&] { return Pids("listening").size() == 1; }));
    EXPECT_TRUE(Running(Pids("listening").front()));
}

TEST_F(RestartTest, AKiovaAppOfAnotherRootIsNeitherSeenNorEnded) {
    SeedPadOnAppPort();
    fake.answer("LoadState", "loaded\n");
    fake.answer("ActiveState", "active\n");
    // A kiovaapp of a second kiosk root (a trial, another test) runs on the machine.
    const std::string other = root.at("/other");
    std::filesystem::create_directories(other);
    std::filesystem::copy_file(FAKE_KIOVAAPP, other + "/kiovaapp");
    const TestPort foreignPort = TestPort::ForListener();
    pid_t foreign = -1;
    {
        EnvGuard port("FAKE_KIOVAAPP_PORT", foreignPort.text());
        EnvGuard log("FAKE_KIOVAAPP_LOG", root.at("/other.log"));
        foreign = SpawnUnderRoot(other + "/kiovaapp", {"kiovaapp"}, other);
    }
    ASSERT_GT(foreign, 0);
    ASSERT_TRUE(PumpUntil([&] { return root.read("/other.log").find("listening ") != std::string::npos; }));

    Open();
    Save();
    EXPECT_THAT(prompts.order, ElementsAre(NotDetected(), kRestartServiceQuestion));
    EXPECT_EQ(root.read("/other.log").find("TERMINATE!"), std::string::npos);
    EXPECT_TRUE(Running(foreign)) << "another root's kiovaapp was ended";
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
}

TEST_F(RestartTest, MissingServiceIsInstalledFromTheToolsFolderThenStarted) {
    // The stand-in service program records its arguments and registers the unit with the stand-in
    // systemctl, as "/INSTALL" does with systemd.
    const std::string fakeDir = std::filesystem::path(fake.path()).parent_path().string();
    root.write("/tool/kiovahub", "#!/bin/sh\n"
                                 "printf '%s\\n' \"$0\" \"$@\" > \"" +
                                     root.at("/install.args") +
                                     "\"\n"
                                     "printf 'loaded\\n' > \"" +
                                     fakeDir +
                                     "/LoadState.out\"\n"
                                     "printf 'inactive\\n' > \"" +
                                     fakeDir + "/ActiveState.out\"\n");
    std::filesystem::permissions(root.at("/tool/kiovahub"), std::filesystem::perms::owner_all);
    Open();
    prompts.Answer = [&](const std::string& q) {
        if (q == kStartQuestion) { // the technician waits for the installer before saying Yes
            EXPECT_TRUE(PumpUntil([&] { return !root.read("/install.args").empty(); }));
        }
        return q == kInstallQuestion || q == kStartQuestion;
    };
    Save();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_THAT(prompts.asked, ElementsAre(NotDetected(), kInstallQuestion, kStartQuestion));
    // Copied into the install folder, executable, and run from there with "/INSTALL".
    const std::string installed = root.at("/opt/kiovahub/kiovahub");
    EXPECT_TRUE(QFileInfo(QString::fromStdString(installed)).isExecutable());
    EXPECT_EQ(root.read("/opt/kiovahub/kiovahub"), root.read("/tool/kiovahub"));
    EXPECT_THAT(Lines(root.read("/install.args")), ElementsAre(installed, "/INSTALL"));
    // Selected afresh, found stopped, started.
    const std::vector<std::string> calls = fake.rootCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "start --no-block svcKiovaHub.service");
    EXPECT_FALSE(form->isVisible());
}

TEST_F(RestartTest, AnInstalledProgramIsRunAsItIs) {
    root.write("/opt/kiovahub/kiovahub",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + root.at("/install.args") + "\"\n");
    std::filesystem::permissions(root.at("/opt/kiovahub/kiovahub"), std::filesystem::perms::owner_all);
    root.write("/tool/kiovahub", "#!/bin/sh\nexit 0\n");
    Open();
    prompts.Answer = [](const std::string& q) { return q == kInstallQuestion; };
    Save();
    EXPECT_THAT(prompts.asked, ElementsAre(NotDetected(), kInstallQuestion, kStartQuestion));
    ASSERT_TRUE(PumpUntil([&] { return !root.read("/install.args").empty(); }));
    EXPECT_THAT(Lines(root.read("/install.args")), ElementsAre("/INSTALL"));
    EXPECT_EQ(root.read("/opt/kiovahub/kiovahub").find("exit 0"), std::string::npos); // not replaced
}

TEST_F(RestartTest, StartAfterAnInstallThatRegisteredNothingIsAnErrorAndTheFormStaysOpen) {
    Open();
    prompts.Answer = [this](const std::string& q) { return q != NotDetected(); };
    Save(); // no service program anywhere: nothing is run
    EXPECT_THAT(prompts.asked, ElementsAre(NotDetected(), kInstallQuestion, kStartQuestion));
    EXPECT_THAT(prompts.errors, ElementsAre("TServiceManager.StartService: Service not selected"));
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(root.at("/opt/kiovahub/kiovahub"))));
    // The settings were saved all the same.
    EXPECT_EQ(Read("Settings", "Devices"), "0");
}

TEST_F(RestartTest, ServiceQuestionsFollowTheServiceState) {
    struct Case {
        const char* name;
        const char* active;
        bool yes;
        std::vector<std::string> asked;
        const char* lastCall; // "" when neither start nor stop was asked for
    } cases[] = {
        {"not installed, No", nullptr, false, {NotDetected(), kInstallQuestion}, ""},
        {"stopped, Yes",
         "inactive\n",
         true,
         {NotDetected(), kStartQuestion},
         "start --no-block svcKiovaHub.service"},
        {"stopped, No", "inactive\n", false, {NotDetected(), kStartQuestion}, ""},
        {"failed counts as stopped",
         "failed\n",
         true,
         {NotDetected(), kStartQuestion},
         "start --no-block svcKiovaHub.service"},
        {"starting, Yes: not stopped, nothing started",
         "activating\n",
         true,
         {NotDetected(), kStartQuestion},
         ""},
        {"running, No", "active\n", false, {NotDetected(), kRestartServiceQuestion}, ""},
    };
    // No KiovaApp here, so that no save finds one that an earlier save started.
    std::filesystem::remove(root.at("/tool/kiovaapp"));
    for (const Case& c : cases) {
        fake.clearCalls();
        fake.answer("LoadState", c.active ? "loaded\n" : "not-found\n");
        fake.answer("ActiveState", c.active ? c.active : "");
        Open();
        prompts.asked.clear();
        prompts.shown.clear();
        prompts.Answer = [&](const std::string&) { return c.yes; };
        Save();
        EXPECT_THAT(prompts.asked, ::testing::ContainerEq(c.asked)) << c.name;
        // A Yes to starting a KiovaApp that is not there is answered with what failed.
        if (c.yes)
            EXPECT_THAT(prompts.shown, ElementsAre("Could not start " + root.at("/tool/kiovaapp") + "."))
                << c.name;
        else
            EXPECT_THAT(prompts.shown, IsEmpty()) << c.name;
        std::string last;
        for (const std::string& call : fake.rootCalls())
            if (call.rfind("start", 0) == 0 || call.rfind("stop", 0) == 0)
                last = call;
        EXPECT_EQ(last, c.lastCall) << c.name;
        EXPECT_THAT(prompts.errors, IsEmpty()) << c.name;
        form.reset();
    }
}

TEST_F(RestartTest, RunningServiceIsStoppedAndStartedAgain) {
    fake.answer("LoadState", "loaded\n");
    fake.answer("ActiveState", "active\n");
    Open();
    prompts.Answer = [&](const std::string& q) {
        // The service stops as soon as it is asked to.
        if (q == kRestartServiceQuestion)
            fake.answer("ActiveState", "inactive\n");
        return q == kRestartServiceQuestion;
    };
    Save();
    EXPECT_THAT(prompts.asked, ElementsAre(NotDetected(), kRestartServiceQuestion));
    std::vector<std::string> control;
    for (const std::string& call : fake.rootCalls())
        if (call.rfind("start", 0) == 0 || call.rfind("stop", 0) == 0)
            control.push_back(call);
    EXPECT_THAT(control,
                ElementsAre("stop --no-block svcKiovaHub.service", "start --no-block svcKiovaHub.service"));
    EXPECT_THAT(prompts.shown, IsEmpty());
    EXPECT_FALSE(form->isVisible());
}

TEST_F(RestartTest, AServiceThatDoesNotStopIsNotStartedAgain) {
    fake.answer("LoadState", "loaded\n");
    fake.answer("ActiveState", "active\n");
    TfrmKiovaConfig& f = Open();
    f.ServiceStopWaitMs = 700;
    prompts.Answer = [](const std::string& q) { return q == kRestartServiceQuestion; };
    QElapsedTimer took;
    took.start();
    Save();
    EXPECT_GE(took.elapsed(), 700);
    EXPECT_THAT(prompts.shown, ElementsAre(kCouldNotStop));
    std::vector<std::string> control;
    for (const std::string& call : fake.rootCalls())
        if (call.rfind("start", 0) == 0 || call.rfind("stop", 0) == 0)
            control.push_back(call);
    EXPECT_THAT(control, ElementsAre("stop --no-block svcKiovaHub.service"));
    // The state was read again after the stop was asked (how often within the wait depends on how
    // fast systemctl answers).
    const std::vector<std::string> calls = fake.rootCalls();
    const auto stop = std::find(calls.begin(), calls.end(), "stop --no-block svcKiovaHub.service");
    ASSERT_NE(stop, calls.end());
    EXPECT_NE(std::find(stop, calls.end(), "show --property=ActiveState --value svcKiovaHub.service"),
              calls.end());
}

TEST_F(RestartTest, AStateThatCannotBeReadWhileStoppingIsAnErrorAndTheFormStaysOpen) {
    fake.answer("LoadState", "loaded\n");
    fake.answer("ActiveState", "active\n");
    Open();
    prompts.Answer = [&](const std::string& q) {
        if (q == kRestartServiceQuestion)
            fake.fail("ActiveState");
        return q == kRestartServiceQuestion;
    };
    Save();
    EXPECT_THAT(prompts.errors, ElementsAre("TServiceManager.GetStatus: Error calling QueryServiceStatus."));
    EXPECT_TRUE(form->isVisible());
}

TEST_F(RestartTest, ServiceControlRefusedUnderThePrivateRootIsSaidAndNothingIsAsked) {
    std::filesystem::remove(root.at("/tool/kiovaapp"));
    fake.fail("LoadState"); // as systemctl --root=<root> show does
    Open();
    prompts.Answer = [](const std::string&) { return true; };
    Save();
    EXPECT_THAT(prompts.asked, ElementsAre(NotDetected())); // nothing about the service
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[0], "Could not start " + root.at("/tool/kiovaapp") + ".");
    EXPECT_THAT(prompts.shown[1], HasSubstr("Service control is refused under KIOVAHUB_ROOT=" + root.path()));
    EXPECT_THAT(prompts.errors, IsEmpty());
    for (const std::string& call : fake.rootCalls())
        EXPECT_EQ(call.rfind("MACHINE: ", 0), std::string::npos) << call;
    EXPECT_FALSE(form->isVisible());
}
