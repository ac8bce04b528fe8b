// The signature agent run as a process under a private root, with the simulated pad, a camera server
// on loopback that answers the contract request and takes the records, and a trigger host.
#include "Occurrences.h"
#include "QuilletFakes.h"

#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* kTwoPages = "TEXT2=< Ticket %ticket_nbr% at %LOCATION%.>CONTRACT_NAME=<Rental>TEXT1=<I agree to "
                        "the terms. %page% Page "
                        "two.>!";

// Each test gets its own TestRoot. Members are initialised in declaration order, so root is built
// before the two EnvGuards and the exchange path that call root.at. The guards point the agent at
// the simulated pad library and at this root's scenario.txt.
class QuilletRun : public ::testing::Test {
protected:
    // Runs before any test body, so the exchange folder already exists with owner-only rights
    // before the agent starts. The refusal tests judge paths against this folder.
    void SetUp() override {
        fs::create_directories(exchange);
        fs::permissions(exchange, fs::perms::owner_all);
    }

    // A signature pad as device 2 (after a ticket device) with the given extra keys, then more
    // devices when given (as device 3).
    void seed(int snaporaPort, const std::string& padKeys, const std::string& device3 = "") {
        // Device1 (Model=10) is the non-pad device, and the pad is always Device2. padKeys and
        // device3 are pasted in unchanged, so callers end each key with \r\n. An empty device3
        // gives Devices=2; a non-empty one gives Devices=3 and a [Device3] section.
        root.writeSeed("[Settings]\r\nDevices=" + std::string(device3.empty() ? "2" : "3") +
                       "\r\nSnaporaAddr=127.0.0.1\r\nSnaporaPort=" + std::to_string(snaporaPort) +
                       "\r\n[Device1]\r\nModel=10\r\n[Device2]\r\nModel=11\r\n" + padKeys +
                       (device3.empty() ? "" : "[Device3]\r\n" + device3));
    }
    void scenario(const std::string& steps) {
        // The first line, log=..., makes the simulated pad write each call it receives to pad.log,
        // which padLog() reads. The scenario steps follow it unchanged.
        root.write("/scenario.txt", "log=" + root.at("/pad.log") + "\n" + steps);
    }
    // Runs the agent with its one argument and waits for it to end by itself.
    void run(const std::string& arg, int ms = 30000) {
        // The agent gets exactly one argument: a string holding every tagged value of the request.
        ProgramRun agent("quillet", root.path(), {QString::fromStdString(arg)});
        // A failing ASSERT here returns only from run(), not from the test. The caller then goes
        // on with exitCode and output from the last finished run, which are -1 and empty at first.
        ASSERT_TRUE(agent.waitForExit(ms)) << "the agent did not end by itself";
        exitCode = agent.exitCode();
        output = agent.output();
    }
    std::string trace() const { return root.read("/var/log/kiovahub/quillet.txt"); }
    // Reads the whole trace file again on every call, so it also sees lines written by earlier
    // runs in the same test.
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }
    std::string padLog() const { return root.read("/pad.log"); }

    TestRoot root;
    const EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    const EnvGuard scenarioFile{"KIOVAHUB_SIGPLUS_SCENARIO", root.at("/scenario.txt")};
    const std::string exchange = root.at("/run/kiovahub/");
    const std::string result = exchange + "sigresult.txt";
    // Stays -1 until run() sees the agent end by itself.
    int exitCode = -1;
    std::string output;
};

} // namespace

TEST_F(QuilletRun, AcceptedSignatureWritesSuccessThePictureTheRecordsAndTheTrigger) {
    FakeSnapora server(kTwoPages);
    TriggerHost trigger;
    // The trigger keys go to the pad device, so the agent sends its trigger to the loopback
    // TriggerHost on that host's own port.
    seed(server.Port(), "Timeout=30\r\nUseTCPTrigger=1\r\nTriggerHost=127.0.0.1\r\nTriggerPort=" +
                            std::to_string(trigger.Port()) + "\r\n");
    // "press next" pages past the first contract page. Only then is the signature window open for
    // the stroke and the OK press.
    scenario("step=press next\nstep=stroke 40,150 120,170 260,150\nstep=press ok\n");
    // A plain file name is placed in the exchange folder.
    const std::string sigFile = exchange + "sig.jpg";
    // SIG_FILE is a bare name. The test expects it under the exchange folder, beside the result
    // file, which is given as a full path inside that folder.
    const std::string arg =
        "SIG_ID=<12> TICKET_NBR=<004711> LOCATION=<Store 5> SIG_FILE=<sig.jpg> RESULTFILE=<" + result + ">";
    run(arg);
    EXPECT_EQ(exitCode, 0) << output;

    EXPECT_EQ(ReadWholeFile(result), "SUCCESS\r\n");
    const std::string jpeg = ReadWholeFile(sigFile);
    ASSERT_GT(jpeg.size(), 100u);
    QImage picture;
    ASSERT_TRUE(picture.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()),
                                     static_cast<int>(jpeg.size()), "JPG"));
    EXPECT_EQ(picture.width(), 636);
    EXPECT_GT(picture.height(), 15 + 60);
    // Only the two named files may remain in the exchange folder. Any other file the capture made
    // there counts as left behind.
    for (const auto& e : fs::directory_iterator(exchange))
        EXPECT_TRUE(e.path().filename() == "sig.jpg" || e.path().filename() == "sigresult.txt")
            << "left behind: " << e.path();

    ASSERT_TRUE(server.WaitForClose(10000));
    const auto requests = server.Requests();
    // Five requests in order: the contract, the delete of earlier records, the appended record,
    // and two blobs (the JPEG, then the vector data).
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].text, "fetch sql=<select * from contracts where contract_id=12>!");
    // Earlier images are deleted by ticket, location and contract together, with the values taken
    // from the request.
    EXPECT_EQ(requests[1].text, "fetch sql=<delete from images where TICKET_NBR='004711' and location='Store "
                                "5' and contract_id=12>!");
    // The appended record repeats the request's tags in request order. It then adds CONTRACT_NAME
    // from the contract reply and the fixed event code.
    EXPECT_EQ(requests[2].text, "fetch command=<append>contract_id=<12>table_name=<images>TICKET_NBR=<004711>"
                                "LOCATION=<Store 5>SIG_FILE=<sig.jpg>RESULTFILE=<" +
                                    result + ">CONTRACT_NAME=<Rental>event_code=<SIGNATURE CAPTURE>!");
    // BLOB_SIZE is the byte count of the JPEG that was written to sig.jpg. The blob itself must be
    // those same bytes.
    EXPECT_EQ(requests[3].text, "FETCH COMMAND=<SENDBLOB>FIELD_NAME=<jpeg_image>BLOB_SIZE=<" +
                                    std::to_string(jpeg.size()) + ">!");
    EXPECT_EQ(requests[3].blob, jpeg);
    // Only the first 51 characters are compared, up to "BLOB". The size that follows depends on
    // the stroke data.
    EXPECT_EQ(requests[4].text.substr(0, 51), "FETCH COMMAND=<SENDBLOB>FIELD_NAME=<vector_sig>BLOB");
    EXPECT_EQ(requests[4].blob.substr(0, 8), "SIGSIM1;") << "the stroke belongs to the vector data";

    ASSERT_TRUE(trigger.WaitForMessage(5000));
    EXPECT_EQ(trigger.Messages()[0], "SigCaptured@004711");

    // The contract was paged (one Next page, then the last page) with its placeholders filled.
    const std::string pad = padLog();
    // Exactly one hot spot with id 2 means the Next button was drawn once: one page before the
    // last one.
    EXPECT_EQ(Count(pad, "KeyPadAddHotSpot 2 "), 1u) << pad;
    EXPECT_NE(pad.find("SetSigWindow 1 14 130 292 58"), std::string::npos);
    EXPECT_NE(pad.find("LCDWriteBitmap 0 2 42 97 237 47"), std::string::npos) << "thanks picture";
    const std::string t = trace();
    // TEXT1 comes before TEXT2 although the reply sends TEXT2 first. The %page% mark becomes a
    // single byte, and the two placeholders are filled from the request's TICKET_NBR and LOCATION.
    EXPECT_NE(t.find("Work=I agree to the terms. \xB6 Page two. Ticket 004711 at Store 5."),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Status update: Good signature."), std::string::npos);
    EXPECT_NE(
        t.find("Sending TCP trigger: SigCaptured@004711 to host 127.0.0.1:" + std::to_string(trigger.Port())),
        std::string::npos);
    EXPECT_NE(t.find("Quillet terminating."), std::string::npos);
}

TEST_F(QuilletRun, ClearedThenTimeRunsOutGivesFailedAndNoRecords) {
    FakeSnapora server("TEXT1=<Short.>!");
    // Only the first pad's settings count.
    seed(server.Port(), "Timeout=2\r\n", "Model=11\r\nTimeout=99\r\n");
    // The stroke is cleared, and no new stroke comes before the 2-second timeout ends.
    scenario("step=stroke 40,150 120,170\nstep=press clear hold=2\n");
    run("SIG_ID=<5> TICKET_NBR=<1> RESULTFILE=<" + result + ">");
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
    ASSERT_TRUE(server.WaitForClose(10000));
    // Only the contract fetch reaches the server. Without a signature there is no delete, no
    // append and no blob.
    EXPECT_EQ(server.Requests().size(), 1u) << "no record without a signature";
    const std::string pad = padLog();
    EXPECT_NE(pad.find("ClearSigWindow 0"), std::string::npos) << pad;
    EXPECT_EQ(pad.find("WriteImageFile"), std::string::npos);
    EXPECT_NE(pad.find("LCDWriteBitmap 0 2 17 100 287 40"), std::string::npos) << "no-signature picture";
    EXPECT_TRUE(traced("Status update: NO SIGNATURE!"));
    EXPECT_TRUE(traced("Using timeout of 2"));
    EXPECT_FALSE(traced("Using timeout of 99"));
    // No "Model 2 is type" line is traced, so the device scan stops once the first pad is found.
    EXPECT_FALSE(traced("Model 2 is type")) << "the scan stops at the first pad";
}

TEST_F(QuilletRun, NextNeverTouchedEndsWithoutTheLastPage) {
    FakeSnapora server(kTwoPages);
    // With a 1-second timeout and an empty scenario, the two-page contract stays on its first page
    // until time runs out.
    seed(server.Port(), "Timeout=1\r\n");
    scenario("");
    run("SIG_ID=<5> RESULTFILE=<" + result + ">");
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
    // The signature window belongs to the last page only, so it is never set when Next is never
    // pressed.
    EXPECT_EQ(padLog().find("SetSigWindow"), std::string::npos);
}

TEST_F(QuilletRun, HiddenClearIsNeitherDrawnNorHeeded) {
    FakeSnapora server("TEXT1=<Short.>!");
    // HideClear=1 is given together with a 2-second timeout that ends the capture.
    seed(server.Port(), "Timeout=2\r\nHideClear=1\r\n");
    scenario("step=stroke 40,150 120,170\nstep=press clear\nstep=press ok\n");
    run("SIG_ID=<5> RESULTFILE=<" + result + ">");
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n") << "the OK after the Clear is never reached";
    const std::string pad = padLog();
    // No hot spot 1 and no bitmap at that place: Clear is neither drawn nor made touchable. Hot
    // spot 0 is still added.
    EXPECT_EQ(pad.find("KeyPadAddHotSpot 1 "), std::string::npos) << pad;
    EXPECT_EQ(pad.find("LCDWriteBitmap 0 2 20 200 45 35"), std::string::npos);
    EXPECT_NE(pad.find("KeyPadAddHotSpot 0 1 153 199 153 37"), std::string::npos);
}

TEST_F(QuilletRun, SignatureImageThatFailsIsTakenAgain) {
    FakeSnapora server("TEXT1=<Short.>!");
    seed(server.Port(), "Timeout=30\r\n");
    // image_failures=1 makes the first image write fail. The agent traces it, and the second
    // stroke and OK produce the image that is kept.
    scenario("image_failures=1\nstep=stroke 40,150 120,170\nstep=press ok\nstep=stroke 50,140 "
             "150,170\nstep=press ok\n");
    run("SIG_ID=<5> ID=<A7> RESULTFILE=<" + result + ">");
    EXPECT_EQ(ReadWholeFile(result), "SUCCESS\r\n");
    EXPECT_TRUE(traced("***Exception: Could not write the signature image"));
    // Two WriteImageFile calls, one for each OK press.
    EXPECT_EQ(Count(padLog(), "WriteImageFile"), 2u);
    ASSERT_TRUE(server.WaitForRequests(5, 10000));
    // With ID given, the delete targets the signatures table through key_field_name and
    // key_field_val, not the images table.
    EXPECT_EQ(server.Requests()[1].text, "fetch sql=<delete from signatures where key_field_name='ID' and "
                                         "key_field_val='A7' and contract_id=5>!");
}

// Requests that stop the capture before the contract: no pad activity, and FAILED at once.
TEST_F(QuilletRun, RequestsThatStopBeforeTheContract) {
    // Each case is one request argument plus the trace line that names why it stopped. The cases
    // are: no SIG_ID, a SIG_ID that is not all digits, a LOCATION holding braces and angle
    // brackets, and a TICKET_NBR holding a quote.
    struct Case {
        std::string arg;
        std::string traceLine;
    } cases[] = {
        {"TICKET_NBR=<1> RESULTFILE=<" + result + ">", "SIG_ID not found."},
        {"SIG_ID=<12a> RESULTFILE=<" + result + ">", "SIG_ID not found."},
        {"SIG_ID=<12> LOCATION={x<y>} RESULTFILE=<" + result + ">", "***Error: request refused: LOCATION"},
        {"SIG_ID=<12> TICKET_NBR=<1\\' or 1=1> RESULTFILE=<" + result + ">",
         "***Error: request refused: TICKET_NBR"},
    };
    FakeSnapora server("TEXT1=<Short.>!");
    seed(server.Port(), "Timeout=30\r\n");
    scenario("step=press ok\n");
    // Each run opens a connection to the server even though it sends no request. So the expected
    // connection count rises by one per case.
    int connections = 0;
    for (const Case& c : cases) {
        // The pad log is removed before each case, so the LCD check sees only this run.
        fs::remove(root.at("/pad.log"));
        run(c.arg);
        EXPECT_EQ(exitCode, 0) << c.arg;
        EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n") << c.arg;
        // The result file is removed so that the next case's FAILED must be written again by that
        // case.
        fs::remove(result);
        EXPECT_TRUE(traced(c.traceLine)) << c.arg;
        EXPECT_TRUE(server.WaitForConnections(++connections, 5000)) << c.arg;
        EXPECT_TRUE(server.Requests().empty()) << c.arg;
        EXPECT_EQ(padLog().find("LCD"), std::string::npos) << c.arg;
    }
}

TEST_F(QuilletRun, FilesOutsideTheExchangeFolderAreRefused) {
    FakeSnapora server("TEXT1=<Short.>!");
    seed(server.Port(), "Timeout=30\r\n");
    scenario("step=stroke 40,150 120,170\nstep=press ok\n");
    fs::create_directories(root.at("/outside"));
    const std::string outsideResult = root.at("/outside/sigresult.txt");
    // This path starts inside the exchange folder but climbs one level out through "..".
    const std::string escapingPicture = exchange + "../escape.jpg";
    run("SIG_ID=<5> SIG_FILE=<" + escapingPicture + "> RESULTFILE=<" + outsideResult + ">");
    EXPECT_FALSE(fs::exists(outsideResult));
    EXPECT_FALSE(fs::exists(root.at("/run/escape.jpg")));
    EXPECT_TRUE(traced("***Error: RESULTFILE refused"));
    EXPECT_TRUE(traced("***Error: SIG_FILE refused"));
    // A refused picture name is not redirected into the exchange folder either.
    EXPECT_FALSE(fs::exists(exchange + "escape.jpg"));
    // The signature itself still reaches the camera server.
    ASSERT_TRUE(server.WaitForRequests(4, 10000));
    // Four requests arrive, one fewer than usual because the refused picture sends no JPEG blob.
    // "FETCH COMMAND=<SENDBLOB>" is 24 characters long, so the last request is the vector blob.
    EXPECT_EQ(server.Requests().back().text.find("FIELD_NAME=<vector_sig>"), 24u);
}

TEST_F(QuilletRun, NoPadDeviceNoServerOrNoPadLibraryAnswersFailedAtOnce) {
    // A lone non-pad device and no server address: the agent ends after startup without opening
    // any connection.
    root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\n");
    scenario("");
    run("SIG_ID=<5> RESULTFILE=<" + result + ">");
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(traced("Finished with Startup."));
    EXPECT_FALSE(traced("Opening snapora connection."));
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
    fs::remove(result);

    // A port that refuses connections. The failed connect is traced as an exception, and the pad
    // is never drawn on.
    const TestPort noServer = TestPort::Refusing();
    seed(noServer, "");
    // The settings database is removed before each new seed is written.
    fs::remove(root.at("/var/lib/kiovahub/settings.db"));
    run("SIG_ID=<5> RESULTFILE=<" + result + ">");
    EXPECT_TRUE(traced("***Exception:")) << trace();
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
    EXPECT_EQ(padLog().find("LCD"), std::string::npos);
    fs::remove(result);

    // No pad library where the drivers are looked up.
    FakeSnapora server("TEXT1=<Short.>!");
    seed(server.Port(), "");
    fs::remove(root.at("/var/lib/kiovahub/settings.db"));
    fs::create_directories(root.at("/nodrivers"));
    // This guard overrides the fixture's drivers guard until the test ends.
    const EnvGuard noDrivers("KIOVAHUB_DRIVERS", root.at("/nodrivers"));
    run("SIG_ID=<5> RESULTFILE=<" + result + ">");
    // Exit code 1 and no server connection: the missing pad library is found before the server is
    // contacted. The engine still gets FAILED.
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
    EXPECT_EQ(server.Connections(), 0);
}

// One deadline from the agent's start bounds the whole capture: Clear does not restart it, and a
// signature touched after it is neither stored nor reported as taken.
TEST_F(QuilletRun, SignatureAfterTheDeadlineIsNotStored) {
    FakeSnapora server("TEXT1=<Short.>!");
    seed(server.Port(), "Timeout=3\r\n");
    // The first stroke, a 2000 ms wait, Clear and another 2000 ms wait bring the second stroke to
    // at least 4 s. That is past the 3-second deadline counted from the agent's start.
    scenario("step=stroke 40,150 120,170\nstep=wait 2000\nstep=press clear\nstep=wait 2000\n"
             "step=stroke 40,150 120,170\nstep=press ok\n");
    run("SIG_ID=<5> TICKET_NBR=<7> SIG_FILE=<late.jpg> RESULTFILE=<" + result + ">");
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
    ASSERT_TRUE(server.WaitForClose(10000));
    EXPECT_EQ(server.Requests().size(), 1u) << "only the contract was fetched";
    // No picture file is made for the late signature.
    EXPECT_FALSE(fs::exists(exchange + "late.jpg"));
}

// A "!" inside a tagged value of the contract reply is part of the text.
TEST_F(QuilletRun, ExclamationMarkInsideTheContractText) {
    // The "!" inside TEXT1's angle brackets is text. Only the "!" after the last tag ends the
    // reply.
    FakeSnapora server("TEXT1=<Rent the car. Thank you! Please sign below.>CONTRACT_NAME=<Rental>!");
    seed(server.Port(), "Timeout=30\r\n");
    scenario("step=stroke 40,150 120,170\nstep=press ok\n");
    run("SIG_ID=<5> TICKET_NBR=<7> RESULTFILE=<" + result + ">");
    EXPECT_EQ(ReadWholeFile(result), "SUCCESS\r\n");
    EXPECT_TRUE(traced("Work=Rent the car. Thank you! Please sign below.")) << trace();
    ASSERT_TRUE(server.WaitForRequests(5, 10000));
    EXPECT_NE(server.Requests()[2].text.find("CONTRACT_NAME=<Rental>event_code"), std::string::npos)
        << server.Requests()[2].text;
}

// A contract reply cut at the size limit before its end is no contract: nothing is offered for
// signing, and the engine hears FAILED.
TEST_F(QuilletRun, ContractCutAtTheSizeLimitFails) {
    // 1,100,000 characters after an unclosed TEXT1, with no closing bracket and no final "!". The
    // reply runs past the 1048576-byte limit the trace names.
    FakeSnapora server("CONTRACT_NAME=<Rental>TEXT1=<" + std::string(1100000, 'a'));
    seed(server.Port(), "Timeout=30\r\n");
    scenario("step=stroke 40,150 120,170\nstep=press ok\n");
    run("SIG_ID=<5> TICKET_NBR=<7> RESULTFILE=<" + result + ">");
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
    EXPECT_TRUE(traced("***Error: the contract reply passed 1048576 bytes without its end; no contract."))
        << trace().substr(0, 2000);
    EXPECT_EQ(padLog().find("LCD"), std::string::npos) << "the pad showed a contract";
    // Exactly one request: after the cut reply the agent asks for nothing more.
    EXPECT_EQ(server.Requests().size(), 1u) << "only the contract was asked for";
}

TEST_F(QuilletRun, MissingBackgroundPictureEndsTheProgram) {
    // A copy of the program in a folder of its own, without blank.bmp beside it.
    const std::string dir = root.at("/prog");
    fs::create_directories(dir);
    // A copy of the binary in a folder of its own, so the picture normally found beside the
    // program is missing.
    fs::copy_file(BinDir() + "/quillet", dir + "/quillet");
    FakeSnapora server("TEXT1=<Short.>!");
    seed(server.Port(), "");
    scenario("");

    // Started with QProcess rather than ProgramRun, so that this copied binary runs. The
    // environment is built by hand.
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KIOVAHUB_ROOT", QString::fromStdString(root.path()));
    // Points the runtime folder into the root, where the fixture's exchange folder lies.
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root.at("/run")));
    // The offscreen platform lets the Qt program run without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    agent.setProcessEnvironment(env);
    agent.start(QString::fromStdString(dir + "/quillet"),
                {QString::fromStdString("SIG_ID=<5> RESULTFILE=<" + result + ">")});
    ASSERT_TRUE(agent.waitForFinished(30000));
    // Exit code 1, and neither "Opening snapora connection." nor any server connection. So the
    // picture is loaded before the server is contacted, yet FAILED is still written.
    EXPECT_EQ(agent.exitCode(), 1);
    EXPECT_TRUE(traced("***Exception: Could not load " + dir + "/blank.bmp")) << trace();
    EXPECT_FALSE(traced("Opening snapora connection."));
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(ReadWholeFile(result), "FAILED\r\n");
}

namespace {

// A trigger host that takes no connection until told to: its queue of pending connections is kept
// full, so that a sender's connect waits (and retries) until Open().
class ClosedTriggerHost {
public:
    // The address starts with port 0, so bind takes a free loopback port. getsockname then reads
    // that port back into a.
    ClosedTriggerHost() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int& f : fillers) {
            // The fillers are non-blocking, so each connect returns at once instead of waiting on
            // the full queue.
            f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~ClosedTriggerHost() {
        // After OpenAndReceive the fillers are -1. close(-1) only fails with EBADF and touches no
        // other descriptor.
        for (int f : fillers)
            ::close(f);
        ::close(listener);
    }
    int Port() const { return port; }
    // Takes the connections from now on; what the first real one sends, within ms.
    std::string OpenAndReceive(int ms) {
        for (int f : fillers)
            ::close(f);
        // Marks the fillers closed, so the destructor does not close descriptor numbers that may
        // have been reused since.
        fillers[0] = fillers[1] = -1;
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{listener, POLLIN, 0};
            // Polls in 100 ms slices, so the deadline is checked at least that often.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char buf[256];
            ssize_t n;
            std::string text;
            // Reads until end of file, so the sender must close its end before the text is
            // returned.
            while ((n = ::read(c, buf, sizeof buf)) > 0)
                text.append(buf, static_cast<std::size_t>(n));
            ::close(c);
            if (!text.empty())
                return text;
        }
        // Reached only when the deadline passes with no connection carrying text. The result is
        // then the empty string.
        return got;
    }

private:
    int listener = -1;
    int port = 0;
    int fillers[2] = {-1, -1};
};

} // namespace

// The trigger message still on its way when the capture ends is waited for, a bounded while.
TEST_F(QuilletRun, TriggerStillConnectingIsWaitedFor) {
    FakeSnapora server("TEXT1=<Short.>!");
    ClosedTriggerHost trigger;
    seed(server.Port(), "Timeout=30\r\nUseTCPTrigger=1\r\nTriggerHost=127.0.0.1\r\nTriggerPort=" +
                            std::to_string(trigger.Port()) + "\r\n");
    scenario("step=stroke 40,150 120,170\nstep=press ok\n");
    // Started without waiting, because the trigger host must stay closed until the agent reaches
    // its closing step.
    ProgramRun agent("quillet", root.path(),
                     {QString::fromStdString("SIG_ID=<5> TICKET_NBR=<0815> RESULTFILE=<" + result + ">")});
    // The host opens only once the capture is closing, after the agent's own pause.
    ASSERT_TRUE(WaitForFileText(root.at("/var/log/kiovahub/quillet.txt"), "Closing socket.", 30000));
    // The message still arrives after the host opens, so the agent kept its trigger going through
    // the close.
    EXPECT_EQ(trigger.OpenAndReceive(15000), "SigCaptured@0815");
    EXPECT_TRUE(agent.waitForExit(15000));
    EXPECT_EQ(agent.exitCode(), 0);
}
