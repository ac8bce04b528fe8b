#include "Gate.h"
#include "LoopbackSocket.h"
#include "support/BoundedIo.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 20s; // generous: these waits normally end in milliseconds

// A non-blocking loopback TCP connection whose far end (Peer) reads only when the test makes it. Both
// buffers are small, so that a send of a few MiB makes the sender wait.
struct Connection {
    Connection() {
        int port = 0;
        const int listener = ListenOnLoopback(1, port, 64 * 1024);
        near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int sndbuf = 64 * 1024;
        ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(near, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("no loopback connection");
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL) | O_NONBLOCK);
    }
    ~Connection() {
        ::close(near);
        ::close(peer);
    }

    // Reads Count bytes at the peer, each wait bounded.
    std::string PeerReads(std::size_t Count) {
        std::string got;
        char buf[65536];
        while (got.size() < Count) {
            if (!BoundedIo::WaitReady(peer, POLLIN, BoundedIo::Clock::now() + Bound))
                break;
            const ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    int near = -1;
    int peer = -1;
};

std::string Pattern(std::size_t Size) {
    std::string s(Size, '\0');
    for (std::size_t i = 0; i < Size; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// A peer that takes the bytes only after the sender had to wait for it: the send goes on where it
// stopped and every byte arrives once, in order.
TEST(BoundedIoTest, SendAllWaitsForASlowPeerAndSendsEveryByte) {
    Connection c;
    const std::string data = Pattern(4 * 1024 * 1024 + 13);
    Gate waiting;
    int waits = 0;
    BoundedIo::TSendEnd end = BoundedIo::TSendEnd::Failed;
    std::string why;
    std::thread sender([&] {
        end = BoundedIo::SendAll(
            c.near, data,
            [&] {
                ++waits;
                waiting.mark();
                return BoundedIo::WaitReady(c.near, POLLOUT, BoundedIo::Clock::now() + Bound) ? 1 : 0;
            },
            why);
    });
    ASSERT_TRUE(waiting.waitReached(Bound)) << "the sender never had to wait";
    const std::string got = c.PeerReads(data.size());
    sender.join();
    EXPECT_EQ(end, BoundedIo::TSendEnd::Sent) << why;
    EXPECT_GE(waits, 1);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or other bytes";
}

// The ends of a send to a peer that reads nothing, by what the wait for the socket answers.
TEST(BoundedIoTest, SendAllToAPeerThatReadsNothingEndsAsItsWaitSays) {
    struct Case {
        const char* name;
        int answer; // of the wait: 0 time up, -1 called off
        BoundedIo::TSendEnd end;
        const char* why;
    };
    const Case cases[] = {
        {"time up", 0, BoundedIo::TSendEnd::Failed, "timed out"},
        {"called off", -1, BoundedIo::TSendEnd::Stopped, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        int waits = 0;
        std::string why;
        const auto end = BoundedIo::SendAll(
            c.near, Pattern(4 * 1024 * 1024),
            [&] {
                ++waits;
                return k.answer;
            },
            why);
        EXPECT_EQ(end, k.end);
        EXPECT_EQ(why, k.why);
        EXPECT_EQ(waits, 1);
    }
}

// A deadline that passes with nothing to read, then a byte that arrives.
TEST(BoundedIoTest, WaitReadyEndsAtItsDeadlineOrWhenReady) {
    Connection c;
    EXPECT_FALSE(BoundedIo::WaitReady(c.near, POLLIN, BoundedIo::Clock::now() + 50ms));
    EXPECT_FALSE(BoundedIo::WaitReady(c.near, POLLIN, BoundedIo::Clock::now() - 1s));
    ASSERT_EQ(::write(c.peer, "x", 1), 1);
    EXPECT_TRUE(BoundedIo::WaitReady(c.near, POLLIN, BoundedIo::Clock::now() + Bound));
}

} // namespace
