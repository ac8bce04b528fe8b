// The engine's signature road end to end: kiovaapp serves a signature pad and starts the real agent,
// which signs on the simulated pad and stores the records on a camera server on loopback.
#include "QuilletFakes.h"

#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

TEST(QuilletRoad, HostGetsTheAgentsResult) {
    TestRoot root;
    const EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
    const EnvGuard scenario("KIOVAHUB_SIGPLUS_SCENARIO", root.at("/scenario.txt"));
    root.write("/scenario.txt", "step=stroke 40,150 120,170 260,150\nstep=press ok\n");
    FakeSnapora server("TEXT1=<Ticket %ticket_nbr%.>!");
    const TestPort port = TestPort::ForListener();
    root.writeSeed(
        "[Settings]\r\nDevices=1\r\nSnaporaAddr=127.0.0.1\r\nSnaporaPort=" + std::to_string(server.Port()) +
        "\r\n[Device1]\r\nModel=11\r\nTimeout=8\r\n[Port1]\r\nType=tcp\r\nPort=" + std::to_string(port) +
        "\r\n");
    ProgramRun app("kiovaapp", root.path());
    auto host = ConnectWhenListening(port);
    ASSERT_TRUE(host) << app.output();

    SendText(*host, "SIGN SIG_ID=<12> TICKET_NBR=<004711> LOCATION=<Store 5>!");
    EXPECT_EQ(ReceiveUntil(*host, "\r\n", 30000), "SUCCESS\r\n");
    ASSERT_TRUE(server.WaitForRequests(5, 10000));
    const std::string resultFile = root.at("/run/kiovahub/sigresult.txt");
    EXPECT_EQ(server.Requests()[2].text,
              "fetch command=<append>contract_id=<12>table_name=<images>TICKET_NBR=<004711>LOCATION=<Store 5>"
              "RESULTFILE=<" +
                  resultFile + ">event_code=<SIGNATURE CAPTURE>!");
    ASSERT_TRUE(server.WaitForClose(10000));

    // Without SIG_ID the agent answers FAILED at once.
    SendText(*host, "SIGN TICKET_NBR=<004712>!");
    EXPECT_EQ(ReceiveUntil(*host, "\r\n", 30000), "FAILED\r\n");
    EXPECT_NE(root.read("/var/log/kiovahub/quillet.txt").find("SIG_ID not found."), std::string::npos);
    const std::string engineTrace = root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_EQ(engineTrace.find("No results."), std::string::npos) << "the engine waited out its limit";

    SendText(*host, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(10000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
}

// The host's answer and what is stored agree: a signature touched after the agent's deadline is
// answered FAILED and stores nothing, also once the agent has ended.
TEST(QuilletRoad, LateSignatureIsFailedAndNotStored) {
    TestRoot root;
    const EnvGuard drivers("KIOVAHUB_DRIVERS", SimDir());
    const EnvGuard scenario("KIOVAHUB_SIGPLUS_SCENARIO", root.at("/scenario.txt"));
    root.write("/scenario.txt",
               "step=stroke 40,150 120,170\nstep=wait 2000\nstep=press clear\nstep=wait 2000\n"
               "step=stroke 40,150 120,170\nstep=press ok\n");
    FakeSnapora server("TEXT1=<Short.>!");
    const TestPort port = TestPort::ForListener();
    root.writeSeed(
        "[Settings]\r\nDevices=1\r\nSnaporaAddr=127.0.0.1\r\nSnaporaPort=" + std::to_string(server.Port()) +
        "\r\n[Device1]\r\nModel=11\r\nTimeout=3\r\n[Port1]\r\nType=tcp\r\nPort=" + std::to_string(port) +
        "\r\n");
    ProgramRun app("kiovaapp", root.path());
    auto host = ConnectWhenListening(port);
    ASSERT_TRUE(host) << app.output();

    SendText(*host, "SIGN SIG_ID=<12> TICKET_NBR=<004711>!");
    EXPECT_EQ(ReceiveUntil(*host, "\r\n", 30000), "FAILED\r\n");
    ASSERT_TRUE(server.WaitForClose(15000));
    EXPECT_EQ(server.Requests().size(), 1u) << "only the contract was fetched";

    SendText(*host, "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0);
}
