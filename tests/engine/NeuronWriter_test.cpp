// The serial card reader/encoder in the engine: its start-up and the card-writing worker driving it,
// with a pseudo-terminal playing the device.
#include "../devices/NeuronPeer.h"
#include "EngineFixture.h"
#include "Gate.h"
#include "RecordingConnection.h"
#include "TestRoutes.h"
#include "devices/Encoders.h"
#include "devices/Neuron.h"
#include "engine/EngineRun.h"
#include "engine/Startup.h"
#include "engine/commands/CommandProcessor.h"
#include "engine/tickets/kiovathread.h"
#include "support/Workers.h"

#include <atomic>
#include <memory>

using namespace neuron;

namespace {

constexpr int kNeuronCom = 12;

} // namespace

class NeuronWriterTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        seed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=2\r\n" + deviceSettings() +
             "[Port1]\r\nType=none\r\nEncPort=" + std::to_string(kNeuronCom) +
             "\r\nEncBaud=38400\r\nEncStop=2\r\n");
        line = std::make_unique<SerialPeer>(kNeuronCom);
        ASSERT_TRUE(Startup(engine(), true));
        encoder = dynamic_cast<TNeuron*>(engine().Device(0));
        ASSERT_NE(encoder, nullptr);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        line.reset();
    }

    // The host's reply from the worker, once it has come.
    std::string replyOf(const std::shared_ptr<RecordingConnection>& host, int ms) {
        PumpUntil([&] { return !host->sent.empty(); }, ms);
        return host->sent;
    }

    bool WaitForTrace(const std::string& text) {
        return PumpUntil([&] { return traced(text); }, 5000);
    }

    // Lines of the device's settings section.
    virtual std::string deviceSettings() const { return ""; }

    std::unique_ptr<SerialPeer> line;
    TNeuron* encoder = nullptr;
};

// An encoder whose write time limit is configured.
class NeuronWriterTimeoutTest : public NeuronWriterTest {
protected:
    std::string deviceSettings() const override { return "Timeout=1\r\n"; }
};

TEST_F(NeuronWriterTest, StartUpGivesTheEncoderItsLineClosed) {
    EXPECT_EQ(encoder->CommPort->Port(), kNeuronCom);
    EXPECT_EQ(encoder->CommPort->Baudrate(), 38400);
    EXPECT_EQ(encoder->CommPort->ByteSize(), 7);
    EXPECT_EQ(encoder->CommPort->Parity(), ptEven);
    EXPECT_EQ(encoder->CommPort->StopBits(), sbTwo);
    EXPECT_FALSE(encoder->CommPort->Open());
    EXPECT_EQ(encoder->Timeout(), 15); // the write time limit when none is configured
    ASSERT_TRUE(encoder->ZkSettings);
    EXPECT_EQ(line->readFor(100), ""); // nothing is sent at start-up
}

TEST_F(NeuronWriterTest, HostTrackIsWrittenAndAnsweredSuccess) {
    auto host = std::make_shared<RecordingConnection>();
    TInStr buffer;
    buffer.strData = ";12345678901234567890?"; // not a value code: written as it is
    ProcessInput(engine(), host, buffer, 0);
    PlayEncodeUpToReply(*line, WriteCommand("12345678901234567890"), true);
    ASSERT_FALSE(HasFatalFailure());
    line->write(Frame("CWC" + s(US) + "O"));
    EXPECT_EQ(line->read(2), AckEot);
    EXPECT_EQ(replyOf(host, 5000), "SUCCESS\r\n");
    ASSERT_TRUE(PumpUntil([&] { return !encoder->CommPort->Open(); }, 3000)) << "the worker closes the line";
    EXPECT_TRUE(WaitForTrace("Thread terminating."));
    EXPECT_TRUE(traced("Good encode."));
    EXPECT_FALSE(traced("12345678901234567890"));
}

// A host that sends each track as soon as the one before is answered: the write before still ends
// (its last steps come after its reply) when the next begins, which waits for the device.
TEST_F(NeuronWriterTest, TracksSentRightAfterEachReplyAreAllWritten) {
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        const std::string track = "1234567890" + std::to_string(i);
        auto host = std::make_shared<RecordingConnection>();
        TInStr buffer;
        buffer.strData = ";" + track + "?";
        ProcessInput(engine(), host, buffer, 0);
        PlayEncodeUpToReply(*line, WriteCommand(track), true);
        ASSERT_FALSE(HasFatalFailure()) << trace();
        line->write(Frame("CWC" + s(US) + "O"));
        EXPECT_EQ(line->read(2), AckEot);
        ASSERT_EQ(replyOf(host, 5000), "SUCCESS\r\n") << trace();
    }
    EXPECT_TRUE(Workers::WaitForAll(WorkerEndMs)) << "a worker still runs";
    EXPECT_FALSE(traced("Device busy.")) << trace();
    EXPECT_FALSE(encoder->CommPort->Open());
}

TEST_F(NeuronWriterTest, WriteTheDeviceRefusesIsAnsweredFailed) {
    auto host = std::make_shared<RecordingConnection>();
    TKiovaThread::Create(engine(), *encoder, ";5555?", host, false, nullptr);
    PlayEncodeUpToReply(*line, WriteCommand("5555"), false);
    ASSERT_FALSE(HasFatalFailure());
    line->write(Frame("CWC" + s(US) + "N"));
    EXPECT_EQ(line->read(2), AckEot);
    EXPECT_EQ(replyOf(host, 5000), "FAILED\r\n");
    EXPECT_TRUE(Workers::WaitForAll(WorkerEndMs)) << "the worker still runs";
    EXPECT_TRUE(traced("Bad encode."));
}

TEST_F(NeuronWriterTimeoutTest, DeviceThatNeverAnswersIsAnsweredFailedAfterTheConfiguredTimeout) {
    EXPECT_EQ(encoder->Timeout(), 1);
    auto host = std::make_shared<RecordingConnection>();
    TKiovaThread::Create(engine(), *encoder, ";7777?", host, false, nullptr);
    EXPECT_EQ(line->read(1), s(ENQ));
    EXPECT_EQ(replyOf(host, 5000), "FAILED\r\n");
    EXPECT_TRUE(WaitForTrace("Encode timed out."));
    ASSERT_TRUE(PumpUntil([&] { return !encoder->CommPort->Open(); }, 3000));

    // The device is free again for the next request.
    encoder->SetTimeout(30);
    auto next = std::make_shared<RecordingConnection>();
    TKiovaThread::Create(engine(), *encoder, ";8888?", next, false, nullptr);
    PlayEncodeUpToReply(*line, WriteCommand("8888"), true);
    ASSERT_FALSE(HasFatalFailure());
    line->write(Frame("CWC" + s(US) + "O"));
    EXPECT_EQ(replyOf(next, 5000), "SUCCESS\r\n");
    EXPECT_TRUE(Workers::WaitForAll(WorkerEndMs)) << "the worker still runs";
    EXPECT_TRUE(traced("Good encode."));
}

TEST_F(NeuronWriterTest, StopDuringAWriteWaitsForTheWorkerBeforeFreeingTheDevice) {
    encoder->SetTimeout(1);
    auto host = std::make_shared<RecordingConnection>();
    TKiovaThread::Create(engine(), *encoder, ";7777?", host, false, nullptr);
    EXPECT_EQ(line->read(1), s(ENQ)); // the write has begun and is never answered
    EXPECT_TRUE(StopEngine(engine(), WorkerEndMs));
    EXPECT_EQ(Workers::Running(), 0);
    EXPECT_EQ(host->sent, "FAILED\r\n");
    EXPECT_TRUE(traced("Thread terminating."));
    EXPECT_FALSE(traced("still running at the stop"));
}

TEST_F(NeuronWriterTest, AStopThatAWorkerOutlivesLeavesTheDeviceToIt) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> port{0};
    TNeuron* device = encoder;
    Workers::Start("test", [gate, device, &port] {
        gate->pass();
        port = device->CommPort->Port();
    });
    EXPECT_FALSE(StopEngine(engine(), 20));
    testEngine.Abandon(); // as a program does after such a stop: the state is left to the worker
    EXPECT_TRUE(traced("1 worker(s) still running at the stop; the engine's objects are left to them."));
    gate->open();
    ASSERT_TRUE(Workers::WaitForAll(WorkerEndMs));
    EXPECT_EQ(port.load(), kNeuronCom) << "the device went from under its worker";
}
