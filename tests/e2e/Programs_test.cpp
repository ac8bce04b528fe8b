// Every shipped program as a technician runs it from a shell: "--help", "--version" and an option it
// does not know. The engines also as a site's machine treats them: a second copy on one root, Ctrl-C,
// and what they tell the journal (stderr).
#include "../service/ServiceRun.h"
#include "CaseName.h"
#include "Occurrences.h"
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

// Each field says what a run left behind. ended is false when the program did not start within 10
// s or did not finish within 30 s. code stays -1 unless the program exited normally, so a crash or
// a kill after a timeout never passes for exit code 0, 1 or 2.
struct Ended {
    bool ended = false;
    int code = -1;
    std::string out, err;
};

// Runs a program of build/bin to its end under Root, with stdout and stderr apart.
Ended RunToEnd(const std::string& Program, const std::string& Root, const QStringList& Args) {
    QProcess p;
    // Each run gets the test's root, its own runtime directory under that root, and Qt's offscreen
    // platform, so the programs need no display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KIOVAHUB_ROOT", QString::fromStdString(Root));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(Root + "/run"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(BinDir() + "/" + Program), Args);
    Ended e;
    // waitForFinished is tried only after a successful start. If either one fails, the process is
    // killed, so no program outlives the test and holds its root or ports.
    e.ended = p.waitForStarted(10000) && p.waitForFinished(30000);
    if (!e.ended) {
        p.kill();
        p.waitForFinished(5000);
    }
    // A crashed or killed program has CrashExit, whose exitCode means nothing, so it is reported
    // as -1.
    e.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Both channels are read only after the end and kept apart, so the tests can require an empty
    // stdout while the refusal goes to stderr.
    e.out = p.readAllStandardOutput().toStdString();
    e.err = p.readAllStandardError().toStdString();
    return e;
}

struct Program {
    const char* name;
};
// gtest uses PrintTo to show a parameter, so failure messages name the program instead of dumping
// the struct's bytes.
void PrintTo(const Program& p, std::ostream* os) {
    *os << p.name;
}

// Each entry becomes one instance of ProgramOptions, so a program added here is checked for
// --help, --version and refused options.
const Program kPrograms[] = {{"kiovahub"}, {"kiovaapp"}, {"kiovahubconfig"}, {"quillet"},
                             {"tessaro"},  {"ondrel"},   {"pelvana"},        {"dactyra"}};

// A kiosk whose engines would serve a device each, were they started; the ports stay the test's.
struct SeededKiosk {
    // Both ports are held as long as the SeededKiosk lives, so it is declared before the runs and
    // outlives them.
    TestPort hubPort = TestPort::ForListener(), appPort = TestPort::ForListener();
};
void SeedKiosk(TestRoot& root, const SeededKiosk& kiosk) {
    // Two Model 10 devices differ only in PrintFlag. EngineLock seeds PrintFlag 0 for kiovahub and
    // 1 for kiovaapp, so each engine here has one device on its own port.
    root.writeSeed("[Settings]\r\nDevices=2\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=0\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   kiosk.hubPort.text() +
                   "\r\n[Device2]\r\nModel=10\r\nPrintFlag=1\r\n[Port2]\r\nType=tcp\r\nPort=" +
                   kiosk.appPort.text() + "\r\n");
}

class ProgramOptions : public ::testing::TestWithParam<Program> {};

} // namespace

// Four runs, each a fresh process on the same seeded root: --help, --version, then two spellings
// of an unknown option.
TEST_P(ProgramOptions, HelpAndVersionTellAndEndAnUnknownOptionIsRefused) {
    const std::string program = GetParam().name;
    TestRoot root;
    const SeededKiosk kiosk;
    SeedKiosk(root, kiosk);

    const Ended help = RunToEnd(program, root.path(), {"--help"});
    ASSERT_TRUE(help.ended) << program << " --help did not end";
    EXPECT_EQ(help.code, 0) << help.err;
    // rfind with position 0 matches only at the start, so the help text must begin with the usage
    // line.
    EXPECT_EQ(help.out.rfind("Usage: " + program + " [options]", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;

    const Ended version = RunToEnd(program, root.path(), {"--version"});
    ASSERT_TRUE(version.ended);
    EXPECT_EQ(version.code, 0) << version.err;
    // Nothing but the name, one space, the build's file version and a newline, for example "ondrel
    // " followed by the version and "\n".
    EXPECT_EQ(version.out, program + " " + KIOVAHUB_FILE_VERSION + "\n");

    // Double and single dash are both refused with exit code 2, and the message names the option
    // without its dashes.
    for (const QString& bad : {QString("--bogus"), QString("-bogus")}) {
        const Ended refused = RunToEnd(program, root.path(), {bad});
        ASSERT_TRUE(refused.ended) << program << " " << bad.toStdString() << " did not end";
        EXPECT_EQ(refused.code, 2) << refused.err;
        EXPECT_NE(refused.err.find("Unknown option 'bogus'."), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("Usage: " + program + " [options]"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
    }

    // Nothing of the kiosk was touched: no trace, no settings store, no lock taken.
    EXPECT_FALSE(std::filesystem::exists(root.at("/var/log/kiovahub"))) << program;
    // A settings store or lock left behind would mean the program went past option parsing before
    // it ended.
    EXPECT_FALSE(std::filesystem::exists(root.at("/var/lib/kiovahub/settings.db"))) << program;
    EXPECT_FALSE(std::filesystem::exists(root.at("/run/kiovahub/" + program + ".lock"))) << program;
}

INSTANTIATE_TEST_SUITE_P(Shipped, ProgramOptions, ::testing::ValuesIn(kPrograms), CaseName{});

// The engines take no argument but their options (and kiovahub's service switches).
TEST(EngineArguments, AnArgumentThatIsNoOptionIsRefused) {
    TestRoot root;
    const SeededKiosk kiosk;
    SeedKiosk(root, kiosk);
    for (const char* program : {"kiovahub", "kiovaapp"}) {
        // "start" is no option, so it must be refused with exit code 2 before the engine traces
        // anything, as the check on the log directory below confirms.
        const Ended refused = RunToEnd(program, root.path(), {"start"});
        ASSERT_TRUE(refused.ended) << program;
        EXPECT_EQ(refused.code, 2) << program;
        EXPECT_NE(refused.err.find("Unknown argument 'start'."), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(root.at("/var/log/kiovahub")));
}

// A second engine of a root refuses to start and touches nothing of the first one's; once the first
// has stopped, the next one starts.
TEST(EngineLock, ASecondEngineOfTheSameRootRefusesToStart) {
    // Every engine gets its own fresh root and port, so the lock and trace of one iteration cannot
    // meet the other.
    for (const std::string program : {"kiovahub", "kiovaapp"}) {
        SCOPED_TRACE(program);
        TestRoot root;
        const TestPort port = TestPort::ForListener();
        // PrintFlag 0 gives the device to kiovahub and 1 to kiovaapp, so the engine under test has
        // a port to listen on.
        const std::string served = program == "kiovahub" ? "0" : "1";
        root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=" + served +
                       "\r\n[Port1]\r\nType=tcp\r\nPort=" + std::to_string(port) + "\r\n");
        const std::string trace = root.at(program == "kiovahub" ? "/var/log/kiovahub/kiovahub.txt"
                                                                : "/var/log/kiovahub/Kiovaapp.txt");
        {
            ProgramRun first(program, root.path());
            ASSERT_TRUE(ConnectWhenListening(port, 20000)) << first.output();
            // The second copy is started only once the first listens and has finished startup, so
            // the first surely holds its lock.
            ASSERT_TRUE(WaitForFileText(trace, "Finished with Startup.", 20000));

            const Ended second = RunToEnd(program, root.path(), {});
            ASSERT_TRUE(second.ended);
            // Exit code 1 is a refused start, unlike 2 for bad arguments. The message must name
            // the lock file's full path under the root.
            EXPECT_EQ(second.code, 1);
            EXPECT_NE(second.err.find(program + " did not start: another " + program +
                                      " of this root is running (it holds " + root.at("/run/kiovahub/") +
                                      program + ".lock)."),
                      std::string::npos)
                << second.err;
            const std::string t = ReadWholeFile(trace);
            // A second "Trace begun." would mean the refused copy opened the first one's trace
            // before it checked the lock.
            EXPECT_EQ(Count(t, "Trace begun."), 1u) << "the second one wrote to the first one's trace\n" << t;
            EXPECT_EQ(Count(t, "Entering Startup..."), 1u) << t;
            EXPECT_TRUE(first.running());

            first.stop();
            ASSERT_TRUE(first.waitForExit(20000));
            EXPECT_EQ(first.exitCode(), 0) << first.output();
        }
        // The first ProgramRun has stopped cleanly and left its scope, so its lock is released and
        // a new engine on the same root and port must start.
        ProgramRun next(program, root.path());
        ASSERT_TRUE(ConnectWhenListening(port, 20000)) << next.output();
        next.stop();
        ASSERT_TRUE(next.waitForExit(20000));
        EXPECT_EQ(next.exitCode(), 0) << next.output();
    }
}

// Ctrl-C stops the desktop engine the clean way, as SIGTERM does, and both it and a failed start are
// told on stderr as well as in the trace.
TEST(KiovaAppStop, SigintAndSigtermStopItCleanlyAndStderrTellsTheStartAndTheStop) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TestRoot root;
        const TestPort port = TestPort::ForListener();
        root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n[Port1]\r\nType="
                       "tcp\r\nPort=" +
                       std::to_string(port) + "\r\n");
        ProgramRun app("kiovaapp", root.path());
        ASSERT_TRUE(ConnectWhenListening(port, 20000)) << app.output();
        // The signal is sent only after startup is traced, so it tests a clean stop rather than an
        // interrupted start.
        ASSERT_TRUE(WaitForFileText(root.at("/var/log/kiovahub/Kiovaapp.txt"), "kiovaapp started.", 20000));
        app.signal(signal);
        ASSERT_TRUE(app.waitForExit(20000));
        EXPECT_EQ(app.exitCode(), 0);
        const std::string out = app.output();
        const size_t started = out.find("kiovaapp started.");
        const size_t stopping = out.find("kiovaapp terminating...");
        const size_t stopped = out.find("kiovaapp stopped.");
        ASSERT_NE(started, std::string::npos) << out;
        ASSERT_NE(stopping, std::string::npos) << out;
        ASSERT_NE(stopped, std::string::npos) << out;
        // The three stderr messages must appear in order: started, then terminating, then stopped.
        EXPECT_LT(started, stopping);
        EXPECT_LT(stopping, stopped);
        const std::string trace = root.read("/var/log/kiovahub/Kiovaapp.txt");
        EXPECT_NE(trace.find("kiovaapp terminating..."), std::string::npos) << trace;
        EXPECT_NE(trace.find("kiovaapp stopped."), std::string::npos) << trace;
    }
}

TEST(EngineStderr, AFailedStartSaysWhyOnStderr) {
    TestRoot root;
    QTcpServer taken;
    // Port 0 lets the system choose a free port. Keeping the server listening makes that port
    // taken for both seeded devices.
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
    const std::string p = std::to_string(taken.serverPort());
    root.writeSeed("[Settings]\r\nDevices=2\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=0\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   p + "\r\n[Device2]\r\nModel=10\r\nPrintFlag=1\r\n[Port2]\r\nType=tcp\r\nPort=" + p +
                   "\r\n");
    for (const std::string program : {"kiovahub", "kiovaapp"}) {
        const Ended failed = RunToEnd(program, root.path(), {});
        ASSERT_TRUE(failed.ended) << program;
        EXPECT_EQ(failed.code, 1) << program;
        // Both engines must end with exit code 1 and name the taken port on stderr. The colon is
        // followed by a reason that is not checked.
        EXPECT_NE(failed.err.find(program + " did not start: Could not open TCP port " + p + ":"),
                  std::string::npos)
            << program << ": " << failed.err;
    }
}
