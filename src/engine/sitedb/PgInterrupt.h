#pragma once
// Reaching a PostgreSQL connection from outside the thread that uses it: a statement that runs past
// its request's bound is cancelled, and a connection whose server does not answer even that is cut
// (its socket shut down), which ends the wait of the thread that uses it. The server rolls back what
// a client that is gone had not committed.
//
// The cut holds a descriptor of its own for the socket (a duplicate taken when it is armed), never the
// number libpq uses: libpq closes its descriptor when the connection breaks, and may open another
// socket under the same connection, without a word to us, and the kernel hands a closed number to the
// next socket opened anywhere in the program (a host's connection, another lane's database
// connection). A shutdown through our own descriptor reaches the socket it was armed for, or one that
// nobody else uses any more, and nothing else: its number is ours until we close it. (Checking libpq's
// number at the cut instead would read the connection from a thread that does not own it, while its
// own thread may be closing it, and the number could still change hands between the check and the
// shutdown.)
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>

class QSqlDatabase;

class TPgInterrupt : public std::enable_shared_from_this<TPgInterrupt> {
public:
    TPgInterrupt() = default;
    ~TPgInterrupt();
    TPgInterrupt(const TPgInterrupt&) = delete;
    TPgInterrupt& operator=(const TPgInterrupt&) = delete;

    // The thread that uses Db, once it has connected and before each statement: arms Cancel and Cut
    // for the socket the connection has now. Armed for that socket already, it changes nothing; a
    // connection that has none (lost, or closed) disarms them.
    void Attach(const QSqlDatabase& Db);
    // The same thread, before the connection is closed: Cancel and Cut reach nothing any more, and the
    // socket is let go (while armed it stays open, whatever libpq does with its own descriptor).
    void Detach();
    // Any thread: asks the server to cancel the statement that runs, and waits for its answer.
    void Cancel();
    // Any thread: the same on a thread of its own, which a server that does not answer holds. At most
    // one such wait per connection and MaxCancelsWaiting in all: past that the cancel is skipped (the
    // cut that follows ends the statement all the same). False when skipped.
    bool CancelInBackground();
    static constexpr int MaxCancelsWaiting = 16;
    // Any thread: shuts the socket it was armed for down.
    void Cut();

private:
    void disarm(); // under lock

    std::mutex lock;
    void* cancel = nullptr; // PGcancel of the armed connection
    int owned = -1;         // our duplicate of the armed socket
    dev_t device = 0;       // which socket that is: no two open sockets share these
    ino_t inode = 0;
    std::uint64_t armed = 0; // counts armings, so that a cancel taken out goes back only to its own
};

// The connection of Db (PostgreSQL) is lost: a statement that failed on it may or may not have been
// carried out by the server.
bool PgConnectionLost(const QSqlDatabase& Db);
