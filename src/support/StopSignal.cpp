/*
 * Carries SIGTERM and SIGINT to the Qt event thread through a pipe. The handler writes a
 * fixed-size record of the signal number and the sending process into the non-blocking write end.
 * A QSocketNotifier on the read end wakes the event loop, which drains every queued record, keeps
 * the text of the last one as the cause and emits Received. The destructor puts the default
 * actions back before it closes the pipe, so no handler runs against a closed descriptor.
 */
#include "support/StopSignal.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeFds[2] = {-1, -1};

// What the handler tells the event thread: small enough to reach the pipe in one piece.
struct TStopRecord {
    int Signal;
    pid_t Sender;
};

// Only write is called here, and errno is put back because write may change it under the
// interrupted code.
extern "C" void onStopSignal(int Signal, siginfo_t* Info, void*) {
    int saved = errno;
    TStopRecord record{Signal, Info ? Info->si_pid : 0};
    // A full pipe already holds a pending stop.
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &record, sizeof record);
    errno = saved;
}

std::string causeText(const TStopRecord& Record) {
    std::string text = Record.Signal == SIGINT ? "SIGINT" : Record.Signal == SIGTERM ? "SIGTERM" : "a signal";
    if (Record.Sender > 0)
        text += " from process " + std::to_string(Record.Sender);
    return text;
}

} // namespace

TStopSignal::TStopSignal() {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, [this]() {
        drain();
        emit Received();
    });
    struct sigaction sa {};
    sa.sa_sigaction = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    installed = ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

TStopSignal::~TStopSignal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    notifier.reset();
    for (int& fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TStopSignal::drain() {
    TStopRecord record{};
    while (::read(pipeFds[0], &record, sizeof record) == static_cast<ssize_t>(sizeof record))
        cause = causeText(record);
}
