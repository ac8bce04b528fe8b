#pragma once
// The listening socket of a stand-in peer: TCP on a port of 127.0.0.1 the kernel chose, closed on exec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// Returns the socket and sets Port; throws std::runtime_error when there is none. Rcvbuf > 0 caps
// the receive buffer of the connections it accepts (so that a sender blocks sooner).
inline int ListenOnLoopback(int Backlog, int& Port, int Rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && Rcvbuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &Rcvbuf, sizeof Rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, Backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no loopback listener");
    }
    Port = ntohs(sa.sin_port);
    return fd;
}
