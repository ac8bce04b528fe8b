#pragma once
// A TCP port a test holds for its whole life: a socket bound to port 0 of every address, so the
// kernel chose the port, the test reads it back, and nobody else can take it while the test runs.
//  - TestPort::ForListener(): the socket listens and is handed (KIOVAHUB_LISTEN_FDS, inherited by the
//    programs the test starts) to the listener that the test configures on this port: the engine's
//    listener takes it instead of binding the port itself.
//  - TestPort::Refusing(): the socket is bound without listening: a connection to it is refused.
#include "support/HandedListeners.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

class TestPort {
public:
    static TestPort ForListener() { return TestPort(true); }
    static TestPort Refusing() { return TestPort(false); }

    TestPort(TestPort&& other) noexcept
        : fd(std::exchange(other.fd, -1)), number(other.number), handed(std::exchange(other.handed, false)) {}
    TestPort& operator=(TestPort&&) = delete;
    ~TestPort() {
        if (handed)
            SetHanded(Without(Handed(), fd));
        if (fd >= 0)
            ::close(fd);
    }

    int port() const { return number; }
    std::string text() const { return std::to_string(number); }
    operator int() const { return number; }

private:
    explicit TestPort(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | (listening ? 0 : SOCK_CLOEXEC), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (listening && ::listen(fd, 64) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            ADD_FAILURE() << "no port for the test: " << std::strerror(errno);
            return;
        }
        number = ntohs(a.sin_port);
        if (listening) {
            std::vector<int> fds = Handed();
            fds.push_back(fd);
            SetHanded(fds);
            handed = true;
        }
    }

    static std::vector<int> Handed() {
        std::vector<int> fds;
        if (const char* text = std::getenv(HandedListenersVariable)) {
            std::istringstream in(text);
            for (std::string item; std::getline(in, item, ',');)
                fds.push_back(std::atoi(item.c_str()));
        }
        return fds;
    }
    static std::vector<int> Without(std::vector<int> fds, int gone) {
        std::erase(fds, gone);
        return fds;
    }
    // One variable lists the ports of every living TestPort; each adds and removes its own entry, in
    // whatever order the ports go, so it is written here rather than held by a scope guard.
    static void SetHanded(const std::vector<int>& fds) {
        std::string text;
        for (int f : fds)
            text += (text.empty() ? "" : ",") + std::to_string(f);
        if (text.empty())
            ::unsetenv(HandedListenersVariable);
        else
            ::setenv(HandedListenersVariable, text.c_str(), 1);
    }

    int fd = -1;
    int number = 0;
    bool handed = false;
};

// For a port this process hands to a program: waits until the program has taken every connection
// waiting on it, which shows that it is listening. A connection to a handed port completes before
// anyone listens on it (the kernel queues it), so a connection alone proves nothing. True at once
// for a port that is not handed; false when the connections still wait after ms.
inline bool HandedConnectionsTaken(int port, int ms) {
    const char* text = std::getenv(HandedListenersVariable);
    if (!text)
        return true;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        const int fd = std::atoi(item.c_str());
        sockaddr_in a{};
        socklen_t size = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 || ntohs(a.sin_port) != port)
            continue;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // On a listening socket the kernel reports its queue of connections not yet taken here.
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_unacked == 0)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polled: no event tells it
        }
    }
    return true;
}
