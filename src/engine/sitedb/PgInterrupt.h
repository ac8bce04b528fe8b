#pragma once
// Reaching a PostgreSQL connection from outside the thread that uses it: a statement that runs past
// its request's bound is cancelled, and a connection whose server does not answer even that is cut
// (its socket shut down), which ends the wait of the thread that uses it. The server rolls back what
// a client that is gone had not committed.
#include <memory>
#include <mutex>

class QSqlDatabase;

class TPgInterrupt : public std::enable_shared_from_this<TPgInterrupt> {
public:
    TPgInterrupt() = default;
    ~TPgInterrupt();
    TPgInterrupt(const TPgInterrupt&) = delete;
    TPgInterrupt& operator=(const TPgInterrupt&) = delete;

    // The thread that uses Db, once it has connected: the connection that Cancel and Cut reach.
    void Attach(const QSqlDatabase& Db);
    // The same thread, before the connection is closed: Cancel and Cut reach nothing any more.
    void Detach();
    // Any thread: asks the server to cancel the statement that runs, and waits for its answer.
    void Cancel();
    // Any thread: the same on a thread of its own, which a server that does not answer holds. At most
    // one such wait per connection and MaxCancelsWaiting in all: past that the cancel is skipped (the
    // cut that follows ends the statement all the same). False when skipped.
    bool CancelInBackground();
    static constexpr int MaxCancelsWaiting = 16;
    // Any thread: shuts the connection's socket down.
    void Cut();

private:
    std::mutex lock;
    void* cancel = nullptr; // PGcancel
    int socket = -1;
};

// The connection of Db (PostgreSQL) is lost: a statement that failed on it may or may not have been
// carried out by the server.
bool PgConnectionLost(const QSqlDatabase& Db);
