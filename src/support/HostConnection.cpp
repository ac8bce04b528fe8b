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
