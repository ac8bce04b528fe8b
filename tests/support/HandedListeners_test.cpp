// A listener takes the listening socket handed to the program for its port instead of binding it.
#include "TestPort.h"
#include "support/HandedListeners.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

TEST(HandedListeners, AListenerTakesTheSocketHandedForItsPortOnceAtATime) {
    const TestPort handed = TestPort::ForListener();
    auto first = std::make_unique<QTcpServer>();
    ASSERT_TRUE(OpenListener(*first, handed)) << first->errorString().toStdString();
    EXPECT_EQ(first->serverPort(), handed.port());
    QTcpSocket host;
    host.connectToHost("127.0.0.1", static_cast<quint16>(handed.port()));
    ASSERT_TRUE(host.waitForConnected(5000));
    ASSERT_TRUE(first->waitForNewConnection(5000)) << "the listener does not serve the handed socket";

    // A second listener on the same port fails as it would when binding it.
    QTcpServer second;
    EXPECT_FALSE(OpenListener(second, handed));
    // Once the first is gone, the socket serves the next one.
    first.reset();
    QTcpServer third;
    EXPECT_TRUE(OpenListener(third, handed)) << third.errorString().toStdString();
}

TEST(HandedListeners, APortWithoutAHandedSocketIsBound) {
    const TestPort handed = TestPort::ForListener();
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::Any, 0));
    const int port = other.serverPort();
    other.close();
    EXPECT_EQ(TakeHandedListener(port), -1);
    EXPECT_EQ(TakeHandedListener(0), -1);
    const TestPort refusing = TestPort::Refusing();
    EXPECT_EQ(TakeHandedListener(refusing), -1) << "a socket that does not listen is not handed";
}
