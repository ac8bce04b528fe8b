// The device listeners' connection handling over real TCP on loopback.
#include "EngineFixture.h"
#include "FreePort.h"
#include "Startup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

namespace {

// Runs the event loop until the socket has received `until` or the time is up.
std::string receive(QTcpSocket& socket, const std::string& until, int ms = 5000) {
    std::string got;
    QElapsedTimer t;
    t.start();
    while (got.find(until) == std::string::npos && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        got += socket.readAll().toStdString();
    }
    return got;
}

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

class HostPortsTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        port = FreeTcpPort();
        seed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\nATMKey=1234567890123456\r\n"
             "[Port1]\r\nType=tcp\r\nPort=" + std::to_string(port) + "\r\n");
        ASSERT_TRUE(Startup(false));
    }
    std::unique_ptr<QTcpSocket> connectHost() {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost("127.0.0.1", static_cast<quint16>(port));
        EXPECT_TRUE(s->waitForConnected(3000));
        pump(50);
        return s;
    }
    int port = 0;
};

TEST_F(HostPortsTest, OversizedInputIsDroppedAndTheConnectionGoesOn) {
    auto host = connectHost();
    host->write(QByteArray(70000, 'A'));
    host->waitForBytesWritten(3000);
    pump(300);
    EXPECT_TRUE(traced("bytes without a command; dropped."));
    EXPECT_EQ(Engine().PortList[0].Listener->ActiveConnections.at(0)->InStr.strData.size(), 0u);

    host->write("ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(receive(*host, "\r\n"), "FAILED\r\n");
}

TEST_F(HostPortsTest, EachConnectionHasItsOwnBufferAndReply) {
    auto a = connectHost();
    auto b = connectHost();
    a->write("ENCODE PAYMENT_");
    a->waitForBytesWritten(3000);
    b->write("ENCODE PAYMENT_NBR=<2>AMOUNT=<x>!");
    EXPECT_EQ(receive(*b, "\r\n"), "FAILED\r\n");
    pump(100);
    EXPECT_EQ(a->readAll().toStdString(), "");
    a->write("NBR=<1>!");
    EXPECT_EQ(receive(*a, "\r\n"), "FAILED\r\n");
}

TEST_F(HostPortsTest, ClosedConnectionLeavesTheListener) {
    auto host = connectHost();
    ASSERT_EQ(Engine().PortList[0].Listener->ActiveConnections.size(), 1u);
    auto handle = Engine().PortList[0].Listener->ActiveConnections[0];
    host->write("READ");
    host->disconnectFromHost();
    pump(300);
    EXPECT_TRUE(Engine().PortList[0].Listener->ActiveConnections.empty());
    EXPECT_TRUE(handle->IsClosed());
    handle->Send("late reply");  // a worker's reply after the host left is dropped
}
