// The signature road end to end with a stand-in agent program named like the real one.
#include "EngineFixture.h"
#include "EnvGuard.h"
#include "RecordingConnection.h"
#include "SpawnUnderRoot.h"
#include "TestRoutes.h"
#include "devices/Encoders.h"
#include "engine/commands/CommandProcessor.h"
#include "support/Processlist.h"

#include <QElapsedTimer>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// A program named like the agent, started under another kiosk root.
pid_t StartForeignAgent(const TestRoot& root) {
    // Copies /bin/sleep as quillet under /other and spawns it with that directory as its root, so
    // a process with the agent's name runs for 60 s under a different root.
    const std::string other = root.at("/other");
    std::filesystem::create_directories(other + "/bin");
    std::filesystem::copy_file("/bin/sleep", other + "/bin/quillet");
    return SpawnUnderRoot(other + "/bin/quillet", {"quillet", "60"}, other);
}

} // namespace

// One TTopaz pad with a 10 s Timeout and an empty port entry; DeviceList owns the pad and
// padDevice only points at it.
class SignatureRoadTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        seed("");
        auto pad = std::make_unique<TTopaz>();
        pad->Timeout = 10;
        padDevice = pad.get();
        engine().DeviceList.push_back(std::move(pad));
        engine().PortList.emplace_back();
    }
    // Ends every process named quillet, refreshing the list each round until none is found, so an
    // agent left by one test cannot answer in the next.
    void TearDown() override {
        TProcessList list;
        while (const TProcessInfo* agent = list.FindByName("quillet")) {
            agent->Terminate();
            list.Refresh();
        }
        EngineFixture::TearDown();
    }

    // Appends to buffer, so unfinished text carries over between calls; returns only what was sent
    // on this call's connection.
    std::string request(const std::string& command) {
        auto host = std::make_shared<RecordingConnection>();
        buffer.strData += command;
        ProcessInput(engine(), host, buffer, 0);
        return host->sent;
    }

    TTopaz* padDevice = nullptr;
    TInStr buffer;
};

TEST_F(SignatureRoadTest, AgentResultIsTheReplyAndItsArgumentsAreOneMessage) {
    std::string args = root.at("/args.txt");
    // The reply follows MODE. The agent writes its arguments to the ARGS file as a count (1) and
    // one line, with RESULTFILE added by the engine; the result file is gone afterwards.
    EXPECT_EQ(request("SIGN SIG_ID=<12> MODE=<SUCCESS> ARGS=<" + args + ">!"), "SUCCESS\r\n");
    std::string resultFile = root.at("/run/kiovahub/sigresult.txt");
    EXPECT_EQ(ReadWholeFile(args),
              "1\nSIG_ID=<12> MODE=<SUCCESS> ARGS=<" + args + "> RESULTFILE=<" + resultFile + ">");
    EXPECT_FALSE(std::filesystem::exists(resultFile));
    EXPECT_TRUE(traced("Launching quillet with args SIG_ID=<12>"));
    EXPECT_TRUE(traced("Have results."));

    EXPECT_EQ(request("SIGN SIG_ID=<13> MODE=<FAILED>!"), "FAILED\r\n");
    EXPECT_EQ(buffer.strData, "");
}

// An agent given up on is ended before the host hears FAILED: it can store nothing afterwards, nor
// answer a later request.
TEST_F(SignatureRoadTest, NoResultInTimeEndsTheAgentBeforeTheHostHearsFailed) {
    // With a 1 s limit the HANG agent produces no result; by the time FAILED is returned, no
    // quillet process remains.
    padDevice->Timeout = 1;
    EXPECT_EQ(request("SIGN SIG_ID=<1> MODE=<HANG>!"), "FAILED\r\n");
    EXPECT_TRUE(traced("No results."));
    TProcessList list;
    EXPECT_EQ(list.FindByName("quillet"), nullptr) << "the agent given up on still runs";

    padDevice->Timeout = 10;
    EXPECT_EQ(request("SIGN SIG_ID=<2> MODE=<SUCCESS>!"), "SUCCESS\r\n");
}

// An agent that ends without a result is answered at once, not after the pad's time limit.
TEST_F(SignatureRoadTest, AgentThatEndsWithoutAResultIsAnsweredAtOnce) {
    // A 120 s limit with a 60 s bound shows that the reply came when the agent ended, not when the
    // limit ran out.
    padDevice->Timeout = 120;
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(request("SIGN SIG_ID=<3> MODE=<EXIT>!"), "FAILED\r\n");
    EXPECT_LT(waited.elapsed(), 60000) << "the engine waited for the pad's time limit";
    EXPECT_TRUE(traced("No results."));
}

TEST_F(SignatureRoadTest, ExchangeFolderWithABlankInItsName) {
    std::string runtime = root.at("/run time");
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    // Points XDG_RUNTIME_DIR at a 0700 directory whose name contains a space; the agent must still
    // return SUCCESS.
    const EnvGuard runtimeDir("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(request("SIGN SIG_ID=<5> MODE=<SUCCESS>!"), "SUCCESS\r\n");
}

TEST_F(SignatureRoadTest, AnAgentOfAnotherRootIsLeftRunning) {
    const pid_t foreign = StartForeignAgent(root);
    ASSERT_GT(foreign, 0);
    EXPECT_EQ(request("SIGN SIG_ID=<3> MODE=<SUCCESS>!"), "SUCCESS\r\n");
    EXPECT_FALSE(traced("Terminating existing quillet..."));
    // A waitpid with WNOHANG returning 0 means the foreign agent still runs; the test then kills
    // and reaps it itself.
    EXPECT_EQ(::waitpid(foreign, nullptr, WNOHANG), 0) << "another root's agent was ended";
    ::kill(foreign, SIGKILL);
    EXPECT_EQ(::waitpid(foreign, nullptr, 0), foreign);
}
