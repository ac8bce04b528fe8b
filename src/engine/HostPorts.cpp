/*
 * Gives TCP host connections their peer address and loopback flag, writes and closes them only
 * while the socket is connected, and finds a listener's connection by its socket.
 */
#include "HostPorts.h"

#include <QHostAddress>

TTcpHostConnection::TTcpHostConnection(QTcpSocket* s) : socket(s) {
    QHostAddress address = s->peerAddress();
    bool mapped = false;
    quint32 v4 = address.toIPv4Address(&mapped);  // an IPv4 peer on a dual-stack listener
    if (mapped)
        address = QHostAddress(v4);
    peer = address.toString().toStdString();
    loopback = address.isLoopback();
}

void TTcpHostConnection::WriteNow(const std::string& bytes) {
    // When the socket is gone (the QPointer is null) or not connected, the bytes are dropped
    // without an error.
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void TTcpHostConnection::CloseNow() {
    // Qt writes what is still buffered before the connection goes.
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->disconnectFromHost();
}

TTcpHostConnectionPtr TDeviceListener::Find(QTcpSocket* socket) const {
    // The search runs in connection order and returns null when no connection has this socket.
    for (const auto& conn : ActiveConnections)
        if (conn->Socket() == socket)
            return conn;
    return nullptr;
}
