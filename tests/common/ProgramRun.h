#pragma once
// Starts one of the built programs as a process under a test's KIOVAHUB_ROOT and talks to it.
#include <QProcess>
#include <QTcpSocket>
#include <memory>
#include <string>

class ProgramRun {
public:
    // program: a file name in build/bin; root: the KIOVAHUB_ROOT to give it.
    ProgramRun(const std::string& program, const std::string& root, const QStringList& args = {});
    ~ProgramRun();

    // Waits for the process to end; false on time-out.
    bool waitForExit(int ms);
    int exitCode() const;
    bool running() const;
    // stdout and stderr together, for failure messages.
    std::string output();

private:
    QProcess process;
};

// Connects to 127.0.0.1:port, retrying while the program starts; nullptr after the time limit.
std::unique_ptr<QTcpSocket> ConnectWhenListening(int port, int ms = 10000);
// Sends bytes and waits until they are written.
void SendText(QTcpSocket& socket, const std::string& text);
// Reads what arrives within ms milliseconds (all of it once the peer closes).
std::string ReceiveFor(QTcpSocket& socket, int ms);
// Reads until the text holds `until` or the time runs out.
std::string ReceiveUntil(QTcpSocket& socket, const std::string& until, int ms = 10000);
// Polls a file until it holds `needle`; true when it does within ms.
bool WaitForFileText(const std::string& path, const std::string& needle, int ms = 10000);
