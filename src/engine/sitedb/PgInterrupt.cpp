#include "engine/sitedb/PgInterrupt.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <atomic>
#include <cstring>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <thread>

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
    std::lock_guard<std::mutex> hold(lock);
    if (cancel)
        PQfreeCancel(static_cast<PGcancel*>(cancel));
    cancel = conn ? PQgetCancel(conn) : nullptr;
    socket = conn ? PQsocket(conn) : -1;
}

void TPgInterrupt::Detach() {
    std::lock_guard<std::mutex> hold(lock);
    if (cancel)
        PQfreeCancel(static_cast<PGcancel*>(cancel));
    cancel = nullptr;
    socket = -1;
}

void TPgInterrupt::Cancel() {
    PGcancel* taken = nullptr;
    int takenSocket = -1;
    {
        // Taken out, so that a Detach meanwhile does not wait for the server's answer to the cancel,
        // and a second cancel of the same connection does not wait beside this one.
        std::lock_guard<std::mutex> hold(lock);
        taken = static_cast<PGcancel*>(cancel);
        takenSocket = socket;
        cancel = nullptr;
    }
    if (!taken)
        return;
    char error[256];
    PQcancel(taken, error, sizeof error);
    {
        // Kept for the connection's next request, unless the connection went meanwhile.
        std::lock_guard<std::mutex> hold(lock);
        if (!cancel && socket == takenSocket) {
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
    std::lock_guard<std::mutex> hold(lock);
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

bool PgConnectionLost(const QSqlDatabase& Db) {
    PGconn* conn = ConnectionOf(Db);
    return conn && PQstatus(conn) == CONNECTION_BAD;
}
