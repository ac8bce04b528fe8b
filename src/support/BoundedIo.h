#pragma once
// The waits on a descriptor and the whole writes to a socket that every peer exchange of the programs
// needs, written once: each is bounded by its caller, and a signal never cuts one short.
#include <chrono>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>

namespace BoundedIo {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until Deadline; 0 once it has passed, at most the largest int.
int MsLeft(Clock::time_point Deadline);

// poll() over Fds, called again as long as a signal interrupts it. TimeoutMs gives each call's limit
// in milliseconds and is asked anew for every call, so that a retry may count down to a deadline.
// Before a retry, Stop (when given) may call the wait off. Returns poll's result: above 0 ready, 0 time
// up, -1 failed with errno set (EINTR only when Stop called the wait off).
int Poll(pollfd* Fds, nfds_t Count, const std::function<int()>& TimeoutMs,
         const std::function<bool()>& Stop = {});

// Waits until Fd reports one of Events, at most until Deadline. False when the time is up or poll
// fails.
bool WaitReady(int Fd, short Events, Clock::time_point Deadline);

// How SendAll ended.
enum class TSendEnd { Sent, Stopped, Failed };

// Writes all of Data to the non-blocking socket Fd, without SIGPIPE. Whenever the socket takes no more,
// WaitWritable is called: above 0 when it may take bytes again, 0 when the time is up (Failed, Why
// "timed out"), below 0 when the send is called off (Stopped). A write that fails gives Failed with the
// system's text for its error in Why.
TSendEnd SendAll(int Fd, std::string_view Data, const std::function<int()>& WaitWritable, std::string& Why);

} // namespace BoundedIo
