#include "LoopbackSocket.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "support/Locations.h"
#include "support/SlaveSender.h"
#include "support/TraceStuff.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int SenderWaitMs = 20000; // generous bound; tests normally finish in milliseconds

// A loopback TCP listener on a free port.
class Listener {
public:
    // rcvbuf > 0 caps the receive buffer of accepted connections (so that a sender blocks sooner).
    explicit Listener(int rcvbuf = 0) { fd = ListenOnLoopback(8, port, rcvbuf); }
    ~Listener() { Close(); }
    void Close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // One accepted connection, or -1 when none came within timeout_ms.
    int Accept(int timeout_ms = SenderWaitMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // True when a connection is waiting to be accepted.
    bool Pending() {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    int port = 0;

private:
    int fd = -1;
};

// Reads a connection until the peer closes it; false when it stayed open past timeout_ms.
bool ReadToEof(int cfd, std::string& out, int timeout_ms = SenderWaitMs) {
    std::string buf(1 << 20, '\0');
    for (;;) {
        pollfd p{cfd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        ssize_t n = ::read(cfd, buf.data(), buf.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Sends and returns what one connection to the listener carried (EOF required).
std::string Receive(Listener& l) {
    int cfd = l.Accept();
    EXPECT_GE(cfd, 0) << "no connection";
    if (cfd < 0)
        return "<none>";
    std::string got;
    EXPECT_TRUE(ReadToEof(cfd, got)) << "sender did not close the connection";
    ::close(cfd);
    return got;
}

class SlaveSenderTest : public ::testing::Test {
protected:
    void SetUp() override { StartTrace(Locations::TraceFile("Sender.txt"), ""); }
    void TearDown() override { EXPECT_TRUE(TSlaveSender::WaitForAll(SenderWaitMs)); }
    std::string Trace() { return ReadWholeFile(TraceFileName()); }

    TestRoot root;
};

TEST_F(SlaveSenderTest, SendsExactBytesAndCloses) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    const std::string cases[] = {
        "capture camera_name=<Lane 1>receipt_nbr=<001234>!",
        std::string("a\0b\r\n\xE9\xFF end", 12), // single-byte text, nothing translated or added
        "x",
        big, // larger than the socket buffers: sent in many pieces
    };
    for (const std::string& msg : cases) {
        Listener l;
        TSlaveSender::Create(msg, "127.0.0.1", l.port);
        std::string got = Receive(l);
        EXPECT_EQ(got.size(), msg.size());
        EXPECT_TRUE(got == msg);
    }
    EXPECT_TRUE(TSlaveSender::WaitForAll(SenderWaitMs));
    EXPECT_EQ(TSlaveSender::Running(), 0);
}

TEST_F(SlaveSenderTest, RefusedConnectionIsDroppedAndTracedWithoutText) {
    const TestPort port = TestPort::Refusing();
    TSlaveSender::Create("private-text-7781!", "127.0.0.1", port);
    ASSERT_TRUE(TSlaveSender::WaitForAll(SenderWaitMs));
    EXPECT_EQ(TSlaveSender::Running(), 0);
    std::string trace = Trace();
    EXPECT_NE(trace.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << trace;
    EXPECT_EQ(trace.find("private-text-7781"), std::string::npos) << trace;
}

TEST_F(SlaveSenderTest, OnlyDottedAddressesAreUsed) {
    Listener l;
    for (const char* addr : {"localhost", "127.1", "127.0.0.1 ", "", "::1", "127.0.0.256"}) {
        TSlaveSender::Create("hello!", addr, l.port);
        ASSERT_TRUE(TSlaveSender::WaitForAll(SenderWaitMs)) << addr;
        EXPECT_FALSE(l.Pending()) << "connected for \"" << addr << "\"";
    }
    for (int port : {0, -1, 65536}) {
        TSlaveSender::Create("hello!", "127.0.0.1", port);
        EXPECT_TRUE(TSlaveSender::WaitForAll(SenderWaitMs)) << port;
    }
}

TEST_F(SlaveSenderTest, AttachmentFollowsFirstFourBytes) {
    const std::string blob("\xFF\xD8\xFF\xE0 jpeg\0data\xFF\xD9", 16);
    root.write("/pic.jpg", blob);
    { // from a file
        Listener l;
        TSlaveSender::Create("JPEGIMAGE", "127.0.0.1", l.port, root.at("/pic.jpg"));
        EXPECT_EQ(Receive(l), "JPEG" + blob);
    }
    { // from a stream, whole content from its start
        Listener l;
        std::istringstream in(blob);
        in.seekg(5);
        TSlaveSender::Create("IMG1xyz", "127.0.0.1", l.port, "", &in);
        EXPECT_EQ(Receive(l), "IMG1" + blob);
    }
    { // the file wins over the stream
        Listener l;
        std::istringstream in("stream");
        TSlaveSender::Create("ABCD", "127.0.0.1", l.port, root.at("/pic.jpg"), &in);
        EXPECT_EQ(Receive(l), "ABCD" + blob);
    }
    { // an unreadable file gives no attachment: the whole text goes
        Listener l;
        TSlaveSender::Create("plain text!", "127.0.0.1", l.port, root.at("/missing.jpg"));
        EXPECT_EQ(Receive(l), "plain text!");
    }
    { // a text shorter than 4 bytes sends nothing after connecting
        Listener l;
        TSlaveSender::Create("AB", "127.0.0.1", l.port, root.at("/pic.jpg"));
        EXPECT_EQ(Receive(l), "");
    }
}

TEST_F(SlaveSenderTest, WaitForAllWaitsForASenderStillSending) {
    Listener l(64 * 1024);
    std::string msg(24 * 1024 * 1024, 'z'); // more than the socket buffers hold
    TSlaveSender::Create(msg, "127.0.0.1", l.port);
    int cfd = l.Accept();
    ASSERT_GE(cfd, 0);
    EXPECT_FALSE(TSlaveSender::WaitForAll(100)); // blocked: nobody reads yet
    EXPECT_EQ(TSlaveSender::Running(), 1);
    std::string got;
    EXPECT_TRUE(ReadToEof(cfd, got));
    ::close(cfd);
    EXPECT_EQ(got.size(), msg.size());
    EXPECT_TRUE(TSlaveSender::WaitForAll(SenderWaitMs));
    EXPECT_EQ(TSlaveSender::Running(), 0);
}

TEST_F(SlaveSenderTest, PeerClosingEarlyEndsTheSender) {
    // SIGPIPE at its default action, as in a program that forgot to ignore it.
    auto old = std::signal(SIGPIPE, SIG_DFL);
    Listener l;
    TSlaveSender::Create(std::string(16 * 1024 * 1024, 'q'), "127.0.0.1", l.port);
    int cfd = l.Accept();
    ASSERT_GE(cfd, 0);
    char b[16];
    ASSERT_GT(::read(cfd, b, sizeof b), 0);
    ::close(cfd); // unread data: the sender's next writes fail
    EXPECT_TRUE(TSlaveSender::WaitForAll(SenderWaitMs));
    std::signal(SIGPIPE, old);
    EXPECT_NE(Trace().find("127.0.0.1:" + std::to_string(l.port)), std::string::npos);
}

} // namespace
