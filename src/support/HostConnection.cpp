#include "HostConnection.h"

#include "EventThread.h"

void THostConnection::Send(const std::string& bytes) {
    if (IsClosed())
        return;
    if (OnEventThread()) {
        WriteNow(bytes);
        return;
    }
    std::weak_ptr<THostConnection> self = weak_from_this();
    PostToEventThread([self, bytes]() {
        if (auto conn = self.lock()) {
            if (!conn->IsClosed())
                conn->WriteNow(bytes);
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
