#pragma once
// A TCP port on loopback that nothing listens on right now.
#include <QTcpServer>

inline int FreeTcpPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}
