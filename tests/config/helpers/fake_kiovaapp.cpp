// Stands in for KiovaApp in the configuration tool's tests: listens at the port named by
// FAKE_KIOVAAPP_PORT (on the listener handed to it for that port, as KiovaApp would) and exits 0 once a
// connection has sent "TERMINATE!". Each step is appended to the file FAKE_KIOVAAPP_LOG: "start <pid>",
// "listening <pid>", "TERMINATE! <pid>". It ends by itself (exit 2) after FAKE_KIOVAAPP_LIFE seconds (default
// 60), so a failing test leaves nothing behind.
#include "support/HandedListeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string logPath;

void Log(const std::string& line) {
    std::ofstream(logPath, std::ios::app) << line << " " << ::getpid() << "\n";
}

int Listen(int port) {
    if (const int handed = TakeHandedListener(port); handed >= 0)
        return handed;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* port = std::getenv("FAKE_KIOVAAPP_PORT");
    const char* log = std::getenv("FAKE_KIOVAAPP_LOG");
    if (!port || !log)
        return 3;
    logPath = log;
    const char* lifeText = std::getenv("FAKE_KIOVAAPP_LIFE");
    const int life = lifeText ? std::atoi(lifeText) : 60;
    Log("start");
    const int server = Listen(std::atoi(port));
    if (server < 0)
        return 4;
    Log("listening");

    std::map<int, std::string> input;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(life);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> fds{{server, POLLIN, 0}};
        for (const auto& [fd, text] : input)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                input[c];
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[512];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                input.erase(fds[i].fd);
                continue;
            }
            std::string& text = input[fds[i].fd];
            text.append(buf, static_cast<std::size_t>(n));
            if (text.find("TERMINATE!") != std::string::npos) {
                Log("TERMINATE!");
                return 0;
            }
        }
    }
    return 2;
}
