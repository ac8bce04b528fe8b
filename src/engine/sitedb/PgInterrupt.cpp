#include "engine/sitedb/PgInterrupt.h"

#include "support/TraceStuff.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

PGconn* ConnectionOf(const QSqlDatabase& Db) {
    if (!Db.isValid() || !Db.driver())
        return nullptr;
    const QVariant handle = Db.driver()->handle();
    // The driver names the type by its struct: "pg_conn*".
    if (!handle.isValid() ||
        (std::strcmp(handle.typeName(), "pg_conn*") != 0 && std::strcmp(handle.typeName(), "PGconn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

} // namespace

TPgInterrupt::~TPgInterrupt() {
    Detach();
}

void TPgInterrupt::Attach(const QSqlDatabase& Db) {
    PGconn* conn = ConnectionOf(Db);
    const int fd = conn && PQstatus(conn) == CONNECTION_OK ? PQsocket(conn) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        Detach();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        // The socket we hold stays open, so a socket of the same identity is that very one.
        if (owned >= 0 && st.st_dev == device && st.st_ino == inode)
            return;
    }
    // Made on this thread, the only one that uses the connection, before the lock is taken.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int error = errno;
    PGcancel* made = copy >= 0 ? PQgetCancel(conn) : nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        disarm();
        if (copy >= 0) {
            owned = copy;
            device = st.st_dev;
            inode = st.st_ino;
            cancel = made;
        }
    }
    if (copy < 0)
        TraceWrite(std::string("***A statement of this database connection cannot be cut short: ") +
                   std::strerror(error));
}

void TPgInterrupt::Detach() {
    std::lock_guard<std::mutex> hold(lock);
    disarm();
}

void TPgInterrupt::disarm() {
    if (cancel)
        PQfreeCancel(static_cast<PGcancel*>(cancel));
    cancel = nullptr;
    if (owned >= 0)
        ::close(owned);
    owned = -1;
    device = 0;
    inode = 0;
    ++armed;
}

void TPgInterrupt::Cancel() {
    PGcancel* taken = nullptr;
    std::uint64_t takenFrom = 0;
    {
        // Taken out, so that a Detach meanwhile does not wait for the server's answer to the cancel,
        // and a second cancel of the same connection does not wait beside this one.
        std::lock_guard<std::mutex> hold(lock);
        taken = static_cast<PGcancel*>(cancel);
        takenFrom = armed;
        cancel = nullptr;
    }
    if (!taken)
        return;
    char error[256];
    PQcancel(taken, error, sizeof error);
    {
        // Kept for the connection's next request, unless the connection went or changed meanwhile.
        std::lock_guard<std::mutex> hold(lock);
        if (!cancel && armed == takenFrom) {
            cancel = taken;
            taken = nullptr;
        }
    }
    if (taken)
        PQfreeCancel(taken);
}

bool TPgInterrupt::CancelInBackground() {
    static std::atomic<int> waiting{0};
    if (waiting.fetch_add(1) >= MaxCancelsWaiting) {
        --waiting;
        return false;
    }
    std::thread([self = shared_from_this()] {
        self->Cancel();
        --waiting;
    }).detach();
    return true;
}

void TPgInterrupt::Cut() {
    // Our own descriptor: a shutdown through it reaches the socket libpq shares with it, or, should
    // libpq have let go of that socket, a socket nobody uses any more.
    std::lock_guard<std::mutex> hold(lock);
    if (owned >= 0)
        ::shutdown(owned, SHUT_RDWR);
}

bool PgConnectionLost(const QSqlDatabase& Db) {
    PGconn* conn = ConnectionOf(Db);
    return conn && PQstatus(conn) == CONNECTION_BAD;
}
