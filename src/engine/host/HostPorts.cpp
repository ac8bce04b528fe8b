#include "engine/host/HostPorts.h"

#include "support/TraceStuff.h"

#include <QHostAddress>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes taken from a host's socket at one read: what one call of the command processor sees.
constexpr std::size_t ReadChunk = 64 * 1024;
// How often a host that has finished sending is checked for replies still to come.
constexpr int HoldersCheckMs = 100;

// Why a socket error ended a connection, as the trace of its unanswered commands tells it.
std::string causeOf(int error) {
    if (error == ECONNRESET || error == EPIPE)
        return "the host reset the connection";
    return "socket error " + std::to_string(error);
}

std::int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void peerOf(int fd, std::string& text, bool& loopback) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return;
    QHostAddress address(reinterpret_cast<const sockaddr*>(&storage));
    bool mapped = false;
    quint32 v4 = address.toIPv4Address(&mapped); // an IPv4 peer on a dual-stack listener
    if (mapped)
        address = QHostAddress(v4);
    text = address.toString().toStdString();
    loopback = address.isLoopback();
}

} // namespace

TTcpHostConnection::TTcpHostConnection(int socket) : fd(socket), lastInputMs(steadyMs()) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    peerOf(fd, peer, loopback);
}

TTcpHostConnection::~TTcpHostConnection() {
    // A connection that was never started or finished still has its socket.
    if (fd >= 0)
        ::close(fd);
}

void TTcpHostConnection::Start() {
    reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(reader.get(), &QSocketNotifier::activated, reader.get(), [this]() { readable(); });
    writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    writer->setEnabled(false);
    QObject::connect(writer.get(), &QSocketNotifier::activated, writer.get(), [this]() { flush(); });
    stall = std::make_unique<QTimer>();
    stall->setSingleShot(true);
    QObject::connect(stall.get(), &QTimer::timeout, stall.get(), [this]() {
        auto self = shared_from_this();
        TraceDev("Connection from " + peer + ": " + std::to_string(out.size() - written) +
                 " bytes not taken by the host in " + std::to_string(WriteStallMs / 1000) + " s; closed.");
        finish("the host did not take its replies");
    });
    holders = std::make_unique<QTimer>();
    holders->setInterval(HoldersCheckMs);
    QObject::connect(holders.get(), &QTimer::timeout, holders.get(), [this]() { finishWhenUnheld(0); });
}

void TTcpHostConnection::PauseReading() {
    paused = true;
    if (reader)
        reader->setEnabled(false);
}

void TTcpHostConnection::ResumeReading() {
    paused = false;
    if (reader && fd >= 0 && !peerDone)
        reader->setEnabled(true);
}

std::int64_t TTcpHostConnection::IdleMs() const {
    return steadyMs() - lastInputMs;
}

bool TTcpHostConnection::Writing() const {
    return written < out.size();
}

void TTcpHostConnection::readable() {
    auto self = shared_from_this(); // a handler may drop the listener's reference
    // Only the event thread reads, one socket at a time: one buffer serves them all.
    static char buffer[ReadChunk];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        lastInputMs = steadyMs();
        if (OnData)
            OnData(std::string(buffer, static_cast<std::size_t>(n)));
        return;
    }
    if (n == 0) {
        peerDone = true;
        reader->setEnabled(false);
        if (OnPeerDone)
            OnPeerDone();
        finishWhenUnheld(1);
        if (fd >= 0)
            holders->start();
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return;
    const int error = errno;
    if (OnError)
        OnError(error);
    finish(causeOf(error));
}

void TTcpHostConnection::WriteNow(const std::string& bytes) {
    if (fd < 0)
        return;
    if (out.size() - written + bytes.size() > MaxQueuedOutput) {
        TraceDev("Connection from " + peer + ": more than " + std::to_string(MaxQueuedOutput) +
                 " bytes not taken by the host; closed.");
        auto self = shared_from_this();
        finish("the host did not take its replies");
        return;
    }
    out += bytes;
    flush();
}

void TTcpHostConnection::flush() {
    if (fd < 0)
        return;
    auto self = shared_from_this();
    bool progress = false;
    while (written < out.size()) {
        const ssize_t n = ::send(fd, out.data() + written, out.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            progress = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The host has gone: what was queued for it is dropped with the connection.
        const int error = errno;
        if (OnError && error != EPIPE && error != ECONNRESET)
            OnError(error);
        finish(causeOf(error));
        return;
    }
    if (written < out.size()) {
        writer->setEnabled(true);
        if (progress || !stall->isActive())
            stall->start(WriteStallMs);
        return;
    }
    out.clear();
    written = 0;
    writer->setEnabled(false);
    stall->stop();
    finishWhenDone();
}

void TTcpHostConnection::CloseNow() {
    if (fd < 0)
        return;
    auto self = shared_from_this();
    closing = true;
    finishWhenDone();
}

void TTcpHostConnection::finishWhenDone() {
    if (fd >= 0 && written == out.size() && closing)
        finish("closed by the engine");
}

void TTcpHostConnection::finishWhenUnheld(long ownHolds) {
    if (fd < 0 || !peerDone)
        return;
    // A host that has closed altogether answers a write with a reset: nothing more reaches it.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        auto self = shared_from_this();
        finish(causeOf(error));
        return;
    }
    // After a half-close every command the host sent is still answered: the connection stays while a
    // reply is still to go out (from a place or from the socket's queue), while commands wait in the
    // input for their turn, and while anyone but the listener (and the caller) holds it.
    if (written < out.size() || RepliesPending() || InStr.Waiting)
        return;
    if (weak_from_this().use_count() <= 1 + ownHolds) {
        auto self = shared_from_this();
        finish("the host had finished sending and every command was answered");
    }
}

void TTcpHostConnection::finish(const std::string& cause) {
    if (fd < 0)
        return;
    release(cause);
    if (OnGone) {
        auto gone = std::move(OnGone);
        OnGone = nullptr;
        gone();
    }
}

void TTcpHostConnection::Drop() {
    if (fd < 0)
        return;
    OnData = nullptr;
    OnPeerDone = nullptr;
    OnError = nullptr;
    OnGone = nullptr;
    release("the engine stopped");
}

namespace {

// A notifier or timer may be the one whose signal is being handled: it goes once that is over.
void retire(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier)
        return;
    notifier->setEnabled(false);
    QObject::disconnect(notifier.get(), nullptr, nullptr, nullptr);
    notifier.release()->deleteLater();
}

void retire(std::unique_ptr<QTimer>& timer) {
    if (!timer)
        return;
    timer->stop();
    QObject::disconnect(timer.get(), nullptr, nullptr, nullptr);
    timer.release()->deleteLater();
}

} // namespace

void TTcpHostConnection::release(const std::string& cause) {
    retire(reader);
    retire(writer);
    retire(stall);
    retire(holders);
    ::close(fd);
    fd = -1;
    out.clear();
    written = 0;
    MarkClosed(cause);
}

TDeviceListener::~TDeviceListener() {
    for (const auto& conn : ActiveConnections)
        conn->Drop();
}

void TDeviceListener::incomingConnection(qintptr fd) {
    auto conn = std::make_shared<TTcpHostConnection>(static_cast<int>(fd));
    if (ActiveConnections.size() >= MaxHostConnections && !cutIdlest()) {
        if (refusals.Allow())
            TraceDev("Connection from " + conn->PeerAddress() + " to port " + std::to_string(serverPort()) +
                     " refused: " + std::to_string(MaxHostConnections) +
                     " connections are open, the most taken" + refusals.HeldText() + ".");
        return; // the socket closes with the object
    }
    ActiveConnections.push_back(conn);
    if (OnConnect)
        OnConnect(conn);
    conn->Start();
}

bool TDeviceListener::cutIdlest() {
    TTcpHostConnectionPtr idlest;
    for (const auto& conn : ActiveConnections) {
        // Busy: an unanswered command, a reply not yet taken, or a worker that holds the connection
        // (the listener's reference is the only other one).
        if (conn->IdleMs() < IdleCut || conn->InputHeld() || conn->Writing() || conn.use_count() > 1)
            continue;
        if (!idlest || conn->IdleMs() > idlest->IdleMs())
            idlest = conn;
    }
    if (!idlest)
        return false;
    TraceDev("Connection from " + idlest->PeerAddress() + " to port " + std::to_string(serverPort()) +
             " idle for " + std::to_string(idlest->IdleMs() / 1000) +
             " s; closed to make room for a new one.");
    idlest->Close();
    return true;
}

TTcpHostConnectionPtr TDeviceListener::Find(const TTcpHostConnection* connection) const {
    for (const auto& conn : ActiveConnections)
        if (conn.get() == connection)
            return conn;
    return nullptr;
}

void TInStr::Append(const std::string& Bytes, TArrivalClock::time_point ReadAt) {
    strData += Bytes;
    pieces.push_back({strData.size(), ReadAt});
}

TArrivalClock::time_point TInStr::ArrivalOf(std::size_t Offset) const {
    // The pieces end in order: the first that ends past Offset holds it. A search, not a walk, since
    // input held back behind a command may have come in as many small reads.
    const auto holder = std::upper_bound(pieces.begin(), pieces.end(), Offset,
                                         [](std::size_t At, const TPiece& piece) { return At < piece.End; });
    return holder == pieces.end() ? TArrivalClock::now() : holder->At;
}

void TInStr::Consumed(std::size_t Count) {
    if (strData.empty()) {
        pieces.clear();
        return;
    }
    while (!pieces.empty() && pieces.front().End <= Count)
        pieces.pop_front();
    for (TPiece& piece : pieces)
        piece.End -= Count;
}

bool DropUnfinishedOverCap(TInStr& Buffer, const std::string& Source) {
    if (Buffer.strData.size() <= MaxInputBuffer)
        return false;
    TraceDev(Source + ": " + std::to_string(Buffer.strData.size()) + " bytes without a command (more than " +
             std::to_string(MaxInputBuffer) + "); dropped.");
    Buffer.strData.clear();
    Buffer.strData.shrink_to_fit();
    Buffer.Consumed(0);
    Buffer.Traced = 0;
    return true;
}

bool TTraceRation::Allow() {
    using namespace std::chrono;
    const std::int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    if (any && now - lastMs < 1000) {
        ++held;
        return false;
    }
    any = true;
    lastMs = now;
    reported = held;
    held = 0;
    return true;
}

std::string TTraceRation::HeldText() const {
    return reported > 0 ? " (" + std::to_string(reported) + " more since the last report)" : std::string();
}
