#include "support/HostConnection.h"

#include "support/EventThread.h"
#include "support/TraceStuff.h"

void THostConnection::Send(const std::string& bytes) {
    if (IsClosed())
        return;
    if (OnEventThread()) {
        TraceWriteHeldLines();
        WriteNow(bytes);
        return;
    }
    std::weak_ptr<THostConnection> self = weak_from_this();
    PostToEventThread([self, bytes]() {
        if (auto conn = self.lock()) {
            if (!conn->IsClosed()) {
                TraceWriteHeldLines();
                conn->WriteNow(bytes);
            }
        }
    });
}

void THostConnection::Close() {
    if (IsClosed())
        return;
    // Queued behind the writes sent before it; the flag is set only then, so that those still go out.
    auto closeNow = [](THostConnection& conn) {
        conn.CloseNow();
        conn.MarkClosed();
    };
    if (OnEventThread()) {
        closeNow(*this);
        return;
    }
    std::weak_ptr<THostConnection> self = weak_from_this();
    PostToEventThread([self, closeNow]() {
        if (auto conn = self.lock()) {
            if (!conn->IsClosed())
                closeNow(*conn);
        }
    });
}

std::shared_ptr<void> THostConnection::HoldInput() {
    ++holds;
    // The hold keeps the connection, so that the input held back is still there for its turn.
    auto self = shared_from_this();
    return std::shared_ptr<void>(this, [self](void*) {
        if (!OnEventThread()) {
            // A fresh event on the event thread: the input may be taken at once.
            PostToEventThread([self] { self->releaseHold(true); });
            return;
        }
        self->releaseHold(false);
    });
}

void THostConnection::releaseHold(bool Fresh) {
    if (--holds > 0 || !OnReleased)
        return;
    if (Fresh) {
        OnReleased();
        return;
    }
    // Not from inside whatever dropped the hold: the command processor may be running right now.
    std::weak_ptr<THostConnection> self = weak_from_this();
    PostToEventThread([self] {
        if (auto conn = self.lock(); conn && conn->holds == 0 && conn->OnReleased)
            conn->OnReleased();
    });
}
