// The engine serving a relay (model 7): the device's line is kiovasim in relay mode, or a
// pseudo-terminal held by the test; the host talks over TCP on loopback.
#include "EngineFixture.h"
#include "PumpUntil.h"
#include "SerialPeer.h"
#include "TestPort.h"
#include "devices/Encoders.h"
#include "devices/Relay.h"
#include "engine/Startup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A host on the device's TCP port, served by the engine's event loop in this thread.
class RelayHost {
public:
    // Connects over loopback and pumps the event loop until the socket reports ConnectedState,
    // because the engine's listener runs on this same thread and only makes progress while the
    // loop is pumped.
    explicit RelayHost(int port) {
        socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
        PumpUntil([this]() { return socket.state() == QAbstractSocket::ConnectedState; });
        // Let the listener accept it.
        PumpFor(50);
    }
    // Pumps until bytesToWrite() is zero, so the text has left the socket's buffer before the test
    // looks for it on the device's side.
    void send(const std::string& text) {
        socket.write(text.data(), static_cast<qint64>(text.size()));
        PumpUntil([this]() { return socket.bytesToWrite() == 0; });
    }
    // Appends everything read to got and returns all of it, not only what arrived during this
    // call; on timeout it returns whatever has come so far, so a mismatch shows up in the
    // comparison rather than as a hang.
    std::string receiveUntil(const std::string& until, int ms = 5000) {
        PumpUntil(
            [&]() {
                got += socket.readAll().toStdString();
                return got.find(until) != std::string::npos;
            },
            ms);
        return got;
    }
    // The predicate never succeeds, so this always pumps for the full ms and then returns the
    // accumulated text; tests use it to show that nothing new arrived.
    std::string receiveFor(int ms) {
        PumpUntil(
            [&]() {
                got += socket.readAll().toStdString();
                return false;
            },
            ms);
        return got;
    }

    QTcpSocket socket;
    // Never cleared, so each receive call returns this host's whole history, e.g. "ECHO
    // PING\r\nECHO READ\r\n..." after two sends.
    std::string got;
};

// Builds an ini with one model-7 device: Port is the TCP port where hosts connect, EncPort is the
// COM number of the device's line, and lineSettings is appended verbatim inside the [Port1]
// section.
std::string relayDevice(int port, int com, const std::string& lineSettings = "") {
    return "[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=7\r\nNiceName=Gate\r\n[Port1]\r\nType="
           "tcp\r\nPort=" +
           std::to_string(port) + "\r\nEncPort=" + std::to_string(com) + "\r\n" + lineSettings;
}

// Yields nullptr when the device at that index is not a TRelay, which the tests turn into a failed
// assertion.
TRelay* relayOf(TEngineState& engine, int device) {
    return dynamic_cast<TRelay*>(engine.Device(device));
}

// Returns the nth active connection on the device's listener, or nullptr when there are fewer than
// n+1; PortList.at throws on a bad device index.
THostConnectionPtr connectionOf(TEngineState& engine, int device, size_t n) {
    auto& list = engine.PortList.at(static_cast<size_t>(device)).Listener->ActiveConnections;
    return n < list.size() ? list[n] : nullptr;
}

} // namespace

class RelayTest : public EngineFixture {};

TEST_F(RelayTest, HostTextReachesTheKiovasimDeviceAndItsAnswerComesBack) {
    QProcess sim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KIOVAHUB_ROOT", QString::fromStdString(root.path()));
    sim.setProcessEnvironment(env);
    // KIOVAHUB_ROOT points kiovasim at the test root, so its COM5 appears under that root, where
    // the engine looks.
    sim.start(QString::fromStdString(BinDir() + "/kiovasim"), {"relay", "--com", "5"});
    ASSERT_TRUE(sim.waitForStarted(10000));
    ASSERT_TRUE(PumpUntil([&]() { return std::filesystem::exists(root.at("/dev/kiovahub/COM5")); }, 10000))
        << sim.readAllStandardError().toStdString();
    std::string deviceGot;
    // kiovasim prints on stdout what its device received; this accumulates that output, like
    // RelayHost::got.
    auto deviceReceived = [&](const std::string& until) {
        PumpUntil([&]() {
            deviceGot += sim.readAllStandardOutput().toStdString();
            return deviceGot.find(until) != std::string::npos;
        });
        return deviceGot;
    };

    const TestPort port = TestPort::ForListener();
    // Per the checks below, EncParity=2 maps to ptNone and EncStop=1 to sbOne.
    seed(relayDevice(port, 5, "EncBaud=19200\r\nEncData=8\r\nEncParity=2\r\nEncStop=1\r\n"));
    ASSERT_TRUE(Startup(engine(), true)) << trace();
    TRelay* relay = relayOf(engine(), 0);
    ASSERT_NE(relay, nullptr) << trace();
    EXPECT_EQ(relay->CommPort->Port(), 5);
    EXPECT_EQ(relay->CommPort->Baudrate(), 19200);
    EXPECT_EQ(relay->CommPort->ByteSize(), 8);
    EXPECT_EQ(relay->CommPort->Parity(), ptNone);
    EXPECT_EQ(relay->CommPort->StopBits(), sbOne);
    // No host has spoken yet, so the relay has no host connection.
    EXPECT_EQ(relay->MySocket, nullptr);

    RelayHost host(port);
    host.send("PING\r\n");
    EXPECT_EQ(host.receiveUntil("ECHO PING\r\n"), "ECHO PING\r\n");
    EXPECT_EQ(deviceReceived("PING\r\n"), "PING\r\n");
    // After the first exchange the line is open and the one connected host is the relay's host.
    EXPECT_TRUE(relay->CommPort->Open());
    EXPECT_EQ(relay->MySocket, connectionOf(engine(), 0, 0));

    // Everything goes to the device unread: text that would be a command elsewhere included.
    host.send("READ\r\nENCODE PAYMENT_NBR=<1>!\n");
    // The expected string starts with the first echo because got accumulates.
    EXPECT_EQ(host.receiveUntil("ECHO ENCODE PAYMENT_NBR=<1>!\n"),
              "ECHO PING\r\nECHO READ\r\nECHO ENCODE PAYMENT_NBR=<1>!\n");
    EXPECT_EQ(deviceReceived("!\n"), "PING\r\nREAD\r\nENCODE PAYMENT_NBR=<1>!\n");
    EXPECT_FALSE(traced("Processing on device")) << trace();

    // The device speaks unasked.
    sim.write("DOOR OPEN\n");
    sim.waitForBytesWritten(5000);
    // A find rather than an equality check, since got still holds the earlier echoes; the device's
    // bare "\n" arrives as "\r\n".
    EXPECT_NE(host.receiveUntil("DOOR OPEN\r\n").find("DOOR OPEN\r\n"), std::string::npos);

    sim.terminate();
    EXPECT_TRUE(sim.waitForFinished(5000));
}

TEST_F(RelayTest, OutputFollowsTheLastWriterAndStopsWhenItCloses) {
    SerialPeer device(6);
    const TestPort port = TestPort::ForListener();
    // EncParity=3 gives ptOdd and EncStop=2 gives two stop bits, checked both on the engine's port
    // object and on the pseudo-terminal.
    seed(relayDevice(port, 6, "EncBaud=4800\r\nEncData=7\r\nEncParity=3\r\nEncStop=2\r\n"));
    ASSERT_TRUE(Startup(engine(), true)) << trace();
    TRelay* relay = relayOf(engine(), 0);
    ASSERT_NE(relay, nullptr);

    RelayHost a(port);
    a.send("from A");
    EXPECT_EQ(device.receiveUntil("from A"), "from A");
    // A pseudo-terminal always reports 8 data bits and no parity check; the rest shows on it.
    EXPECT_EQ(relay->CommPort->ByteSize(), 7);
    EXPECT_EQ(relay->CommPort->Parity(), ptOdd);
    termios t = device.lineSettings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);

    // Bytes 0x01 and 0xff reach the host unaltered.
    device.write("to A\x01\xff");
    EXPECT_EQ(a.receiveUntil("to A\x01\xff"), "to A\x01\xff");

    RelayHost b(port);
    b.send("from B");
    // The device's text accumulates, so B's bytes follow A's.
    EXPECT_EQ(device.receiveUntil("from B"), "from Afrom B");
    // B, the last to write, is now the relay's host: the second active connection.
    EXPECT_EQ(relay->MySocket, connectionOf(engine(), 0, 1));
    device.write("to B");
    EXPECT_EQ(b.receiveUntil("to B"), "to B");
    // A hears nothing of "to B"; it has only its earlier text.
    EXPECT_EQ(a.receiveFor(100), "to A\x01\xff");

    // B goes: the relay forgets it, and what the device says meanwhile is dropped, not kept.
    b.socket.disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&]() { return relay->MySocket == nullptr; })) << trace();
    device.write("nobody hears this");
    PumpFor(200);
    // The device's text from while there was no host never reaches A, even after A is connected
    // again.
    EXPECT_EQ(a.receiveFor(50), "to A\x01\xff");

    // Writing again makes A the relay's host, so "after" reaches A.
    a.send("again");
    EXPECT_EQ(device.receiveUntil("again"), "from Afrom Bagain");
    device.write("after");
    EXPECT_EQ(a.receiveUntil("after"), "to A\x01\xff"
                                       "after");
}

TEST_F(RelayTest, ClosingAnotherConnectionKeepsTheRelaysHost) {
    SerialPeer device(7);
    const TestPort port = TestPort::ForListener();
    seed(relayDevice(port, 7));
    ASSERT_TRUE(Startup(engine(), true)) << trace();
    TRelay* relay = relayOf(engine(), 0);
    ASSERT_NE(relay, nullptr);

    RelayHost idle(port);
    RelayHost writer(port);
    writer.send("x");
    EXPECT_EQ(device.receiveUntil("x"), "x");
    // The idle connection is not the relay's host; once it is gone the writer is the only active
    // connection, at index 0.
    idle.socket.disconnectFromHost();
    ASSERT_TRUE(PumpUntil([this] { return engine().PortList[0].Listener->ActiveConnections.size() == 1; }));
    EXPECT_EQ(relay->MySocket, connectionOf(engine(), 0, 0));
    device.write("still here");
    EXPECT_EQ(writer.receiveUntil("still here"), "still here");
}

TEST_F(RelayTest, LineThatCannotBeOpenedKeepsTheTextUntilItCan) {
    const TestPort port = TestPort::ForListener();
    // COM200 does not exist at startup, so the line stays closed.
    seed(relayDevice(port, 200)); // no COM200 yet
    ASSERT_TRUE(Startup(engine(), true)) << trace();
    TRelay* relay = relayOf(engine(), 0);
    ASSERT_NE(relay, nullptr);
    EXPECT_FALSE(relay->CommPort->Open());

    RelayHost host(port);
    host.send("first ");
    // The failed attempt to open is traced, and "first " is kept rather than dropped.
    ASSERT_TRUE(PumpUntil([&]() { return traced("Cannot open port"); })) << trace();
    EXPECT_FALSE(relay->CommPort->Open());

    SerialPeer device(200);
    host.send("second");
    // Once the peer creates COM200, the next send opens the line and delivers the kept text first.
    EXPECT_EQ(device.receiveUntil("second"), "first second");
    EXPECT_TRUE(relay->CommPort->Open());
    device.write("ok");
    EXPECT_EQ(host.receiveUntil("ok"), "ok");
}
