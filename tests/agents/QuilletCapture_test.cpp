// The whole capture in-process: the status window, the hidden form with the simulated pad and the
// capture thread, with the preview dialog answered by a click.
#include "PumpUntil.h"
#include "QuilletFakes.h"
#include "agents/quillet/SigObjects.h"
#include "agents/quillet/SigPreview.h"
#include "agents/quillet/SigStatus.h"

#include "EnvGuard.h"
#include "TestRoot.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Runs once accepting and once declining the preview. The members are built in declaration order,
// so root exists before the scenario guard asks it for a path; the guards put the simulated
// drivers and the scenario file in the environment for the test's length.
class QuilletCapture : public ::testing::TestWithParam<bool> {
protected:
    // The agent's trace log under the test root, streamed into failed assertions so that a failure
    // shows how far the capture got.
    std::string trace() const { return root.read("/var/log/kiovahub/quillet.txt"); }

    TestRoot root;
    const EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    const EnvGuard scenario{"KIOVAHUB_SIGPLUS_SCENARIO", root.at("/scenario.txt")};
};

} // namespace

TEST_P(QuilletCapture, PreviewDecidesTheResult) {
    const bool accept = GetParam();
    // The contract reply: its CONTRACT_NAME comes back in the append request checked in the
    // accepted case.
    FakeSnapora server("TEXT1=<Please sign.>CONTRACT_NAME=<Waiver>!");
    root.writeSeed(
        "[Settings]\r\nDevices=1\r\nSnaporaAddr=127.0.0.1\r\nSnaporaPort=" + std::to_string(server.Port()) +
        "\r\n[Device1]\r\nModel=11\r\nTimeout=30\r\nShowSig=1\r\n");
    // The simulated pad draws one three-point stroke, then has its OK pressed.
    root.write("/scenario.txt", "step=stroke 40,150 120,170 260,150\nstep=press ok\n");
    const std::string result = root.at("/run/kiovahub/sigresult.txt");

    // Armed() false means the status window did not start the capture, so nothing below could
    // finish.
    TfrmSigStatus status({"SIG_ID=<7>", "TICKET_NBR=<42>", "RESULTFILE=<" + result + ">"}, BinDir() + "/");
    ASSERT_TRUE(status.Armed()) << trace();
    EXPECT_EQ(status.windowTitle(), "Signature Status");
    EXPECT_EQ(status.Label1->text(), "Initializing...");
    TfrmSigObjects objects;
    status.SetSigObjects(&objects);
    status.show();
    bool finished = false;
    QObject::connect(&status, &TfrmSigStatus::Finished, [&] { finished = true; });

    // Answers the preview once it is up, and notes what it showed.
    bool answered = false;
    QString statusWhilePreviewing;
    QTimer clicker;
    // Polled every 50 ms because the preview runs its own modal loop; answered makes sure only the
    // first preview seen gets a click.
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        auto* preview = qobject_cast<TSigPreview*>(QApplication::activeModalWidget());
        if (!preview || answered)
            return;
        answered = true;
        statusWhilePreviewing = status.Label1->text();
        EXPECT_FALSE(preview->Image1->pixmap().isNull());
        (accept ? preview->btnAccept : preview->btnDecline)->click();
    });
    clicker.start(50);

    // Finished fires on the GUI thread, so events are pumped until then; WaitForCapture then waits
    // for the capture thread to end before its results are read.
    ASSERT_TRUE(PumpUntil([&] { return finished; }, 30000)) << trace();
    ASSERT_TRUE(status.WaitForCapture(5000));
    EXPECT_TRUE(answered);
    EXPECT_EQ(statusWhilePreviewing, "Showing preview");
    EXPECT_FALSE(status.isVisible());

    EXPECT_EQ(ReadWholeFile(result), accept ? "SUCCESS\r\n" : "FAILED\r\n");
    const std::string t = trace();
    EXPECT_NE(t.find("Calling showmodal..."), std::string::npos);
    EXPECT_NE(t.find("Back from showmodal..."), std::string::npos);
    EXPECT_NE(t.find("Quillet terminating."), std::string::npos);
    if (accept) {
        // Five requests must arrive before the third one, the append record, can be compared.
        ASSERT_TRUE(server.WaitForRequests(5, 5000));
        EXPECT_EQ(server.Requests()[2].text,
                  "fetch command=<append>contract_id=<7>table_name=<images>TICKET_NBR=<42>"
                  "RESULTFILE=<" +
                      result + ">CONTRACT_NAME=<Waiver>event_code=<SIGNATURE CAPTURE>!");
        EXPECT_NE(t.find("TCP Trigger is off."), std::string::npos);
    } else {
        // Declining ends the connection after the contract request alone.
        ASSERT_TRUE(server.WaitForClose(5000));
        EXPECT_EQ(server.Requests().size(), 1u) << "a declined signature is not stored";
        EXPECT_NE(t.find("Status update: NO SIGNATURE!"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(AcceptAndDecline, QuilletCapture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Accepted" : "Declined";
                         });
