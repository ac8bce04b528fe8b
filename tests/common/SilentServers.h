#pragma once
// Servers on loopback that take connections and never answer (a PostgreSQL server that hangs): the
// kernel completes each handshake from the backlog, and nobody reads what comes.
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

class SilentServers {
public:
    explicit SilentServers(int n = 1) {
        for (int i = 0; i < n; ++i) {
            servers.push_back(std::make_unique<QTcpServer>());
            EXPECT_TRUE(servers.back()->listen(QHostAddress::LocalHost, 0));
        }
    }
    int port(std::size_t i = 0) const { return servers.at(i)->serverPort(); }
    // A service entry that names them all.
    std::string service() const {
        std::string hosts, ports;
        for (const auto& s : servers) {
            hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1");
            ports += (ports.empty() ? "" : ",") + std::to_string(s->serverPort());
        }
        return "[paylonix]\nhost=" + hosts + "\nport=" + ports + "\ndbname=none\nuser=none\n";
    }
    // How many connected to any of them (the kernel keeps a connection for the taking after its
    // client has given up on it).
    int connected() {
        int n = 0;
        for (auto& s : servers)
            for (s->waitForNewConnection(0); s->hasPendingConnections(); s->waitForNewConnection(0))
                while (s->hasPendingConnections()) {
                    delete s->nextPendingConnection();
                    ++n;
                }
        return n;
    }

private:
    std::vector<std::unique_ptr<QTcpServer>> servers;
};
