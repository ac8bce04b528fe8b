/*
 * Starts built programs with a per-test environment and drives them from tests. ProgramRun wraps
 * one QProcess: waitForOutput keeps what it reads in pending so output() still returns it, and the
 * destructor fails the test when the process still runs or its end was never read through
 * exitCode(), which counts only once the process has ended. The free functions talk to programs
 * over loopback TCP: connect with retries, send, read until a marker or time-out, take one reply
 * line from many sockets at once, and sort ticket replies. PeerHasRead polls the kernel's
 * /proc/net/tcp queues, because no socket event reports that the far end has read.
 */
#include "ProgramRun.h"

#include "TestPort.h"
#include "TestRoot.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

ProgramRun::ProgramRun(const std::string& program, const std::string& root, const QStringList& args)
    : name(program) {
    // Starts from this process's environment, so PATH and any libpq variables set by the test
    // reach the program, then points it at the test's root and needs no display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KIOVAHUB_ROOT", QString::fromStdString(root));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root + "/run"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    // Merged channels keep stdout and stderr in one stream, in the order they were written.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // An absolute path is used as given; any other name is taken from BinDir().
    const std::string path = !program.empty() && program[0] == '/' ? program : BinDir() + "/" + program;
    process.start(QString::fromStdString(path), args);
    process.waitForStarted(10000);
}

ProgramRun::~ProgramRun() {
    CheckProgramEnded(process, name, endChecked);
}

void CheckProgramEnded(QProcess& process, const std::string& name, bool endChecked) {
    // After a failure the test may have stopped early: that failure says enough.
    const bool failed = ::testing::Test::HasFailure();
    if (process.state() != QProcess::NotRunning) {
        if (!failed)
            ADD_FAILURE() << name << " still runs at the end of the test: end it and check how it ended";
        // Killed and waited for so the process does not outlive the test.
        process.kill();
        process.waitForFinished(5000);
    } else if (!endChecked && !failed) {
        ADD_FAILURE() << name << " ended, but the test never checked how (its exit code)";
    }
}

ProgramOutcome RunToItsEnd(const std::string& Program, const QStringList& Args,
                           const std::map<QString, QString>& Env, int ms) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : Env)
        e.insert(name, value);
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromStdString(Program), Args);
    ProgramOutcome r;
    // On time-out the process is killed and waited for; code stays -1 and the output only says it
    // did not finish.
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        r.output = Program + " did not finish";
        return r;
    }
    // A death by signal gives -1, matching ProgramRun::exitCode().
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = p.readAll().toStdString();
    return r;
}

void ProgramRun::stop() {
    process.terminate();
}
void ProgramRun::signal(int Signal) {
    // processId() is 0 when no process runs; kill() with pid 0 would signal this whole process
    // group.
    if (process.processId() > 0)
        ::kill(static_cast<pid_t>(process.processId()), Signal);
}

bool ProgramRun::waitForExit(int ms) {
    // The state is checked first because waitForFinished returns false when no process is running,
    // which here means it already ended.
    return process.state() == QProcess::NotRunning || process.waitForFinished(ms);
}

int ProgramRun::exitCode() {
    // Calling this before the process ends does not mark its end as checked.
    endChecked = process.state() == QProcess::NotRunning;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
bool ProgramRun::running() const {
    return process.state() != QProcess::NotRunning;
}
std::string ProgramRun::output() {
    // pending comes first: it holds what waitForOutput read earlier, so the order is kept.
    std::string all = pending + process.readAll().toStdString();
    pending.clear();
    return all;
}

bool ProgramRun::waitForOutput(const std::string& needle, int ms) {
    QElapsedTimer timer;
    timer.start();
    // Bytes already buffered are taken before any wait.
    pending += process.readAll().toStdString();
    while (pending.find(needle) == std::string::npos) {
        // The rest of the budget: with ms 1000 and 400 elapsed, the next wait is at most 600 ms.
        const qint64 left = ms - timer.elapsed();
        if (left <= 0 || !process.waitForReadyRead(static_cast<int>(left)))
            return pending.find(needle) != std::string::npos;
        pending += process.readAll().toStdString();
    }
    return true;
}

std::unique_ptr<QTcpSocket> ConnectWhenListening(int port, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost("127.0.0.1", static_cast<quint16>(port));
        if (socket->waitForConnected(1000))
            return HandedConnectionsTaken(port, static_cast<int>(std::max<qint64>(0, ms - timer.elapsed())))
                       ? std::move(socket)
                       : nullptr;
        // A refused or timed-out attempt is retried after 50 ms until ms runs out.
        QThread::msleep(50);
    }
    return nullptr;
}

namespace {

// The queues of a loopback TCP connection between the two ports as the kernel lists them
// (/proc/net/tcp): bytes sent and not yet taken by the other end, from either end.
bool loopbackQueuesEmpty(int localPort, int remotePort) {
    // Each row reads "slot local remote state tx:rx ...", with ports and queue sizes in hex.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // header
    bool seen = false;
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        auto portOf = [](const std::string& address) {
            const auto colon = address.find(':');
            // The port is the hex after the colon: "0100007F:1F90" gives 8080.
            return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
        };
        const int a = portOf(local), b = portOf(remote);
        // Rows of both ends match, so the sending and the receiving side are each checked.
        if (!((a == localPort && b == remotePort) || (a == remotePort && b == localPort)))
            continue;
        seen = true;
        const auto colon = queues.find(':');
        // Any nonzero transmit or receive queue means bytes not yet taken.
        if (colon == std::string::npos || std::stoul(queues.substr(0, colon), nullptr, 16) != 0 ||
            std::stoul(queues.substr(colon + 1), nullptr, 16) != 0)
            return false;
    }
    // With no matching row it returns false, so PeerHasRead keeps polling until its time-out.
    return seen;
}

} // namespace

bool PeerHasRead(const QTcpSocket& socket, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!loopbackQueuesEmpty(socket.localPort(), socket.peerPort())) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polled: no event tells it
    }
    return true;
}

void SendText(QTcpSocket& socket, const std::string& text) {
    socket.write(text.data(), static_cast<qint64>(text.size()));
    socket.waitForBytesWritten(5000);
}

std::string ReceiveFor(QTcpSocket& socket, int ms) {
    std::string got;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        // The wait never drops below 1 ms, so the last slice still waits for data.
        if (socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, ms - timer.elapsed()))))
            got += socket.readAll().toStdString();
        else if (socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    // Picks up bytes that arrived together with the close.
    got += socket.readAll().toStdString();
    return got;
}

std::string ReceiveUntil(QTcpSocket& socket, const std::string& until, int ms) {
    std::string got;
    QElapsedTimer timer;
    timer.start();
    while (got.find(until) == std::string::npos && timer.elapsed() < ms) {
        // Waits in 100 ms slices so a closed connection ends the loop early; bytes past `until`
        // stay in the result.
        if (socket.waitForReadyRead(100))
            got += socket.readAll().toStdString();
        else if (socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    return got;
}

std::string AskForReply(QTcpSocket& socket, const std::string& request, int ms) {
    SendText(socket, request);
    return ReceiveUntil(socket, "\r\n", ms);
}

int SortTicketReplies(const std::vector<TLineArrival>& Lines, const std::vector<int>& Tickets,
                      std::vector<int>& Succeeded, std::vector<int>& Failed) {
    int ok = 0;
    // Tickets must hold at least Lines.size() entries.
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        EXPECT_GE(Lines[i].Ms, 0) << "ticket " << Tickets[i] << " had no reply";
        EXPECT_LE(Lines[i].Ms, TicketReplyBoundMs)
            << "ticket " << Tickets[i] << " answered late: " << Lines[i].Text;
        // rfind at position 0 tests for the prefix.
        if (Lines[i].Text.rfind("SUCCESS ", 0) == 0) {
            Succeeded.push_back(Tickets[i]);
            ++ok;
        } else {
            // Anything else is still filed under Failed, and the test fails unless it is exactly
            // "FAILED\r\n".
            EXPECT_EQ(Lines[i].Text, "FAILED\r\n") << "ticket " << Tickets[i];
            Failed.push_back(Tickets[i]);
        }
    }
    return ok;
}

std::vector<TLineArrival> ReceiveLineEach(const std::vector<QTcpSocket*>& sockets, int ms) {
    std::vector<TLineArrival> lines(sockets.size());
    QElapsedTimer timer;
    timer.start();
    // open counts the sockets still waiting on each pass; the loop ends when none is.
    std::size_t open = sockets.size();
    while (open > 0 && timer.elapsed() < ms) {
        open = 0;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            TLineArrival& line = lines[i];
            // A closed socket without a line keeps Ms at -1.
            if (line.Ms >= 0 || sockets[i]->state() != QAbstractSocket::ConnectedState)
                continue;
            ++open;
            // Each socket waits at most 5 ms per pass, so a silent one delays the others only
            // briefly.
            if (sockets[i]->bytesAvailable() > 0 || sockets[i]->waitForReadyRead(5))
                line.Text += sockets[i]->readAll().toStdString();
            if (line.Text.find("\r\n") != std::string::npos)
                line.Ms = timer.elapsed();
        }
    }
    return lines;
}

bool WaitForFileText(const std::string& path, const std::string& needle, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        // The whole file is reread every 50 ms; the needle may span writes.
        if (ReadWholeFile(path).find(needle) != std::string::npos)
            return true;
        QThread::msleep(50);
    }
    return false;
}
