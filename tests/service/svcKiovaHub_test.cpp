// The service's start and stop handlers in this process, on a private root with a stand-in systemctl.
#include "../engine/TestRoutes.h"
#include "FakeSystemctl.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"
#include "engine/state/EngineState.h"
#include "service/svcKiovaHub.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

class ServiceStartTest : public ::testing::Test {
protected:
    void TearDown() override { engine.Drop(); }

    std::string trace() const { return root.read(kHubTrace); }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }
    // Runs the event loop until the trace holds text or ms pass.
    bool waitForTrace(const std::string& text, int ms) const {
        // PumpUntil rereads the whole trace file at each poll, giving false if ms pass first.
        return PumpUntil([&] { return traced(text); }, ms);
    }
    void seedTicketDevice() {
        // The seed names one device on a tcp port set to the listener port reserved for this test.
        root.writeSeed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=0\r\n[Port1]\r\nType="
                       "tcp\r\nPort=" +
                       port.text() + "\r\n");
    }

    TestRoot root;
    FakeSystemctl fake;
    TTestEngine engine;
    const TestPort port = TestPort::ForListener();
};

} // namespace

TEST_F(ServiceStartTest, StartsWithTheRegisteredProgramAndAttachesTheTimerAfterTheStartUp) {
    fake.answer("LoadState", "loaded\n");
    // The path is quoted in the answer, yet ProgramPath comes out without the quotes.
    fake.answer("ExecStart",
                "{ path=\"/srv/kiosk/kiovahub\" ; argv[]=/srv/kiosk/kiovahub ; ignore_errors=no }\n");
    seedTicketDevice();

    TsvcKiovaHub service(engine.State());
    bool started = false;
    service.ServiceStart(started);
    EXPECT_TRUE(started);
    EXPECT_EQ(engine.State().ProgramPath, "/srv/kiosk/kiovahub");
    EXPECT_EQ(TraceFileName(), root.at(kHubTrace));
    EXPECT_TRUE(service.Timer1.isActive());
    EXPECT_EQ(service.Timer1.interval(), 1000);
    EXPECT_TRUE(traced("Finished with Startup."));

    // With the heartbeat due, the next tick (within a second) writes it: TimerProc is attached.
    QDateTime later = QDateTime::currentDateTime().addSecs(400);
    // The clock is moved 400 seconds ahead so the heartbeat is due. Timer1's 1000 ms tick then
    // writes it within the 3 s wait.
    engine.SetClock([later] { return later; });
    EXPECT_TRUE(waitForTrace("Heartbeat", 3000)) << trace();
    // Both lines are in one trace, so their offsets show the startup line was written first.
    EXPECT_LT(trace().find("Finished with Startup."), trace().find("Heartbeat"));
}

TEST_F(ServiceStartTest, WithoutARegisteredProgramTheRunningFileIsTheProgram) {
    // LoadState "not-found" leaves no unit selected, so ProgramPath falls back to
    // Locations::ProgramPath().
    fake.answer("LoadState", "not-found\n");
    seedTicketDevice();
    TsvcKiovaHub service(engine.State());
    bool started = false;
    service.ServiceStart(started);
    EXPECT_TRUE(started);
    EXPECT_EQ(engine.State().ProgramPath, Locations::ProgramPath());
    EXPECT_FALSE(engine.State().ProgramPath.empty());
}

TEST_F(ServiceStartTest, OnlyDesktopDevicesIsAFailedStart) {
    fake.answer("LoadState", "not-found\n");
    root.writeSeed(
        "[Settings]\r\nDevices=2\r\n[Device1]\r\nModel=11\r\nNiceName=Pad\r\n[Port1]\r\nType=tcp\r\n"
        "Port=1\r\n[Device2]\r\nModel=10\r\nPrintFlag=1\r\n[Port2]\r\nType=tcp\r\nPort=1\r\n");
    TsvcKiovaHub service(engine.State());
    // started begins true so the test shows ServiceStart setting it to false.
    bool started = true;
    service.ServiceStart(started);
    EXPECT_FALSE(started);
    EXPECT_TRUE(traced("Not responsible for device Pad"));
    EXPECT_TRUE(traced("Not responsible for device Device2"));
    // Neither device is taken on, so no listen port is opened.
    EXPECT_FALSE(traced("Opening listen port"));
}

TEST_F(ServiceStartTest, StopTracesAndLeavesStoppedTrue) {
    fake.answer("LoadState", "not-found\n");
    seedTicketDevice();
    TsvcKiovaHub service(engine.State());
    bool started = false;
    service.ServiceStart(started);
    ASSERT_TRUE(started);
    // stopped begins true; the test checks ServiceStop leaves it true.
    bool stopped = true;
    service.ServiceStop(stopped);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(traced("kiovahub terminating..."));
}
