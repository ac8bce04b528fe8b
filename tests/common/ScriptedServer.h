#pragma once
// A peer on loopback (a camera server, KiovaApp) that serves one connection with a script, on a
// thread of its own, so a test can wait for the client without running an event loop.
#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

class ScriptedServer {
public:
    static constexpr int WaitMs = 20000; // generous bound; exchanges normally end in milliseconds

    class Conn {
    public:
        Conn(int f, ScriptedServer& s) : fd(f), server(s) {}
        // Reads until marker has arrived after what earlier calls consumed; false on close or timeout.
        bool ReadUntil(const std::string& marker, int timeoutMs = WaitMs) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                std::size_t at = seen.find(marker, consumed);
                if (at != std::string::npos) {
                    consumed = at + marker.size();
                    return true;
                }
                if (!ReadMore(deadline))
                    return false;
            }
        }
        // True when the client closed the connection within timeoutMs.
        bool WaitClosed(int timeoutMs = WaitMs) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (ReadMore(deadline)) {
            }
            return closed;
        }
        void Send(const std::string& data) {
            std::size_t sent = 0;
            while (sent < data.size()) {
                ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return; // the client may have gone; that is its business
                sent += static_cast<std::size_t>(n);
            }
        }
        void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    private:
        bool ReadMore(std::chrono::steady_clock::time_point deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return false;
            }
            seen.append(buf, static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> g(server.lock);
            server.received.append(buf, static_cast<std::size_t>(n));
            return true;
        }

        int fd;
        ScriptedServer& server;
        std::string seen;
        std::size_t consumed = 0;
        bool closed = false;
    };
    using Script = std::function<void(Conn&)>;
    // Reads one request (through its '!') and answers it with Reply.
    static Script AnswerOnce(std::string Reply) {
        return [Reply = std::move(Reply)](Conn& c) {
            c.ReadUntil("!");
            c.Send(Reply);
        };
    }

    explicit ScriptedServer(Script script) {
        listenFd = ListenOnLoopback(4, port);
        worker = std::thread([this, script] {
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, WaitMs) <= 0)
                return;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            Conn c(fd, *this);
            script(c);
            ::close(fd);
            done = true;
        });
    }
    ~ScriptedServer() {
        worker.join();
        ::close(listenFd);
    }
    std::string Received() {
        std::lock_guard<std::mutex> g(lock);
        return received;
    }
    bool Done() const { return done; }

    int port = 0;

private:
    int listenFd = -1;
    std::thread worker;
    std::mutex lock;
    std::string received;
    std::atomic<bool> done{false};
};
