/*
 * Lets a listener take over a listening TCP socket handed to the process, as a descriptor number
 * in an environment variable, and falls back to binding the port itself. TakeHandedListener checks
 * each listed descriptor and sets close-on-exec on every listening one. It returns a duplicate of
 * the first one on the wanted port and records that socket's inode. OpenListener gives the
 * duplicate to a QTcpServer and removes the inode from the record when that server is destroyed.
 */
#include "support/HandedListeners.h"

#include "support/IntText.h"

#include <QHostAddress>
#include <QTcpServer>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<int> handedDescriptors() {
    std::vector<int> fds;
    const char* text = std::getenv(HandedListenersVariable);
    if (!text)
        return fds;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        std::int32_t fd = -1;
        // Items that are not numbers, and descriptors 0 to 2, are skipped; for example, "3,x,1,7"
        // gives 3 and 7.
        if (ParseInt32(item, fd) && fd > 2)
            fds.push_back(fd);
    }
    return fds;
}

// The TCP port a listening socket is bound to; 0 when fd is no such socket.
int listeningPort(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    // SO_ACCEPTCONN is nonzero only for a socket in the listening state, so files and connected
    // sockets give 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
        return 0;
    int type = 0;
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return 0;
    sockaddr_storage address{};
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// The sockets (by inode) that a listener of this process holds: each serves one at a time, so two
// listeners configured on one port fail as they would when binding it.
std::mutex takenLock;
std::set<ino_t> taken;

ino_t socketInode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

} // namespace

int TakeHandedListener(int Port) {
    const std::vector<int> fds = handedDescriptors();
    int found = -1;
    for (int fd : fds) {
        const int port = listeningPort(fd);
        if (port == 0)
            continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // A Port of 0 or below never matches, so OpenListener binds such a port by itself.
        if (Port > 0 && port == Port && found < 0)
            found = fd;
    }
    if (found < 0)
        return -1;
    std::lock_guard lock(takenLock);
    // A socket whose inode is already recorded gives -1 until the server holding it is destroyed.
    if (!taken.insert(socketInode(found)).second)
        return -1;
    // The copy is numbered 3 or above and is close-on-exec. The handed descriptor stays open, so
    // it can be taken again once the server holding the copy is gone.
    return ::fcntl(found, F_DUPFD_CLOEXEC, 3);
}

bool OpenListener(QTcpServer& Server, int Port) {
    const int handed = TakeHandedListener(Port);
    if (handed < 0)
        return Server.listen(QHostAddress::Any, static_cast<quint16>(Port));
    const ino_t inode = socketInode(handed);
    QObject::connect(&Server, &QObject::destroyed, [inode] {
        std::lock_guard lock(takenLock);
        taken.erase(inode);
    });
    // When the server refuses the descriptor, the copy is closed; the inode stays recorded until
    // Server is destroyed.
    if (Server.setSocketDescriptor(handed))
        return true;
    ::close(handed);
    return false;
}
