#pragma once
// Loopback stand-ins for the signature agent's peers: a camera server that answers the contract
// request and takes the records and blobs, and a trigger host that keeps what it receives. Both run
// on threads of their own, so a test can wait for a program without running an event loop.
#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class LoopbackListener {
public:
    LoopbackListener() { fd = ListenOnLoopback(8, port); }
    virtual ~LoopbackListener() {
        Stop();
        ::close(fd);
    }
    int Port() const { return port; }

    // Waits until Done() holds, at most ms.
    bool WaitFor(const std::function<bool()>& Done, int ms) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), Done);
    }

protected:
    void Start() {
        worker = std::thread([this] { AcceptLoop(); });
    }
    // Ends the worker; each derived class calls it first in its destructor, before its members go.
    void Stop() {
        stopping = true;
        if (worker.joinable())
            worker.join();
    }
    virtual void Serve(int client) = 0;

    // Waits for data up to 200 ms at a time until the test ends; false when the peer closed.
    bool ReadSome(int client, std::string& into) {
        while (!stopping) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[65536];
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            into.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }
    void SendAll(int client, const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(client, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    void Notify() { changed.notify_all(); }

    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> stopping{false};

private:
    void AcceptLoop() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            Serve(client);
            ::close(client);
        }
    }

    int fd = -1;
    int port = 0;
    std::thread worker;
};

// One request of the camera server's protocol: its text up to and including "!", and the blob that
// followed it for a SENDBLOB request.
struct SnaporaRequest {
    std::string text;
    std::string blob;
};

class FakeSnapora : public LoopbackListener {
public:
    // ContractReply: the bytes sent after the contract request (the first request of a connection).
    explicit FakeSnapora(std::string ContractReply) : contractReply(std::move(ContractReply)) { Start(); }
    ~FakeSnapora() override { Stop(); }

    std::vector<SnaporaRequest> Requests() {
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }
    int Connections() {
        std::lock_guard<std::mutex> g(lock);
        return connections;
    }
    int ClosedConnections() {
        std::lock_guard<std::mutex> g(lock);
        return closed;
    }
    // Waits until n requests have arrived.
    bool WaitForRequests(std::size_t n, int ms) {
        return WaitFor([&] { return requests.size() >= n; }, ms);
    }
    bool WaitForConnections(int n, int ms) {
        return WaitFor([&] { return connections >= n; }, ms);
    }
    bool WaitForClose(int ms) {
        return WaitFor([&] { return closed > 0; }, ms);
    }

private:
    void Serve(int client) override {
        {
            std::lock_guard<std::mutex> g(lock);
            ++connections;
        }
        Notify();
        std::string buf;
        bool first = true;
        for (;;) {
            std::size_t bang;
            while ((bang = buf.find('!')) == std::string::npos)
                if (!ReadSome(client, buf))
                    return Closed();
            SnaporaRequest r;
            r.text = buf.substr(0, bang + 1);
            buf.erase(0, bang + 1);
            const std::string sizeTag = "BLOB_SIZE=<";
            if (r.text.rfind("FETCH COMMAND=<SENDBLOB>", 0) == 0 &&
                r.text.find(sizeTag) != std::string::npos) {
                std::size_t at = r.text.find(sizeTag) + sizeTag.size();
                std::size_t n = std::stoul(r.text.substr(at, r.text.find('>', at) - at));
                while (buf.size() < n)
                    if (!ReadSome(client, buf))
                        return Closed();
                r.blob = buf.substr(0, n);
                buf.erase(0, n);
            }
            {
                std::lock_guard<std::mutex> g(lock);
                requests.push_back(r);
            }
            Notify();
            if (first)
                SendAll(client, contractReply);
            else if (r.text.rfind("fetch sql=<delete", 0) == 0)
                SendAll(client, "OK!!");
            else if (r.text.find("FIELD_NAME=<jpeg_image>") != std::string::npos)
                SendAll(client, "OK!");
            first = false;
        }
    }
    void Closed() {
        {
            std::lock_guard<std::mutex> g(lock);
            ++closed;
        }
        Notify();
    }

    std::string contractReply;
    std::vector<SnaporaRequest> requests;
    int connections = 0;
    int closed = 0;
};

// Keeps the bytes of each connection it receives.
class TriggerHost : public LoopbackListener {
public:
    TriggerHost() { Start(); }
    ~TriggerHost() override { Stop(); }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> g(lock);
        return messages;
    }
    bool WaitForMessage(int ms) {
        return WaitFor([&] { return !messages.empty(); }, ms);
    }

private:
    void Serve(int client) override {
        std::string got;
        while (ReadSome(client, got)) {
        }
        {
            std::lock_guard<std::mutex> g(lock);
            messages.push_back(got);
        }
        Notify();
    }
    std::vector<std::string> messages;
};
