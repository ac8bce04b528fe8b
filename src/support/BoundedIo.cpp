/*
 * Wraps poll() and send() for non-blocking descriptors so that an interrupting signal leads to a
 * retry instead of an error. Time limits come from deadlines on the steady clock. WaitReady builds
 * on Poll, with a timeout worked out anew from the deadline on each retry. SendAll loops over
 * send() and turns to the caller's wait callback whenever the socket is full.
 */
#include "support/BoundedIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/socket.h>

namespace BoundedIo {

int MsLeft(Clock::time_point Deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    // The clamp keeps a past deadline at 0, so poll returns at once, and keeps a far one from
    // overflowing int; for example, -30 ms gives 0.
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

int Poll(pollfd* Fds, nfds_t Count, const std::function<int()>& TimeoutMs,
         const std::function<bool()>& Stop) {
    for (;;) {
        const int r = ::poll(Fds, Count, TimeoutMs());
        if (r >= 0 || errno != EINTR)
            return r;
        if (Stop && Stop()) {
            errno = EINTR;
            return -1;
        }
    }
}

bool WaitReady(int Fd, short Events, Clock::time_point Deadline) {
    pollfd p{Fd, Events, 0};
    return Poll(&p, 1, [Deadline] { return MsLeft(Deadline); }) > 0;
}

TSendEnd SendAll(int Fd, std::string_view Data, const std::function<int()>& WaitWritable, std::string& Why) {
    std::size_t sent = 0;
    while (sent < Data.size()) {
        const ssize_t n = ::send(Fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int w = WaitWritable();
            if (w < 0)
                return TSendEnd::Stopped;
            if (w == 0) {
                Why = "timed out";
                return TSendEnd::Failed;
            }
            continue;
        }
        // A return of 0 leaves errno unset, so the text for EPIPE is reported in its place.
        Why = std::strerror(n < 0 ? errno : EPIPE);
        return TSendEnd::Failed;
    }
    return TSendEnd::Sent;
}

} // namespace BoundedIo
