// kiovasim: one end of a serial line for the engine to talk to. It makes a pseudo-terminal, links
// its other side as COM<n> under $KIOVAHUB_ROOT/dev/kiovahub/ and runs one mode on it until the mode
// ends or the program gets SIGINT or SIGTERM.
#include "SimLine.h"
#include "SimMode.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace {

void usage(std::ostream& out) {
    out << "usage: kiovasim <mode> --com <n> [mode options]\n"
           "Links a pseudo-terminal as $KIOVAHUB_ROOT/dev/kiovahub/COM<n> and speaks one side of the line.\n"
           "modes:\n";
    for (const auto& m : SimModes())
        out << "  " << m.name << "  " << m.summary << "\n";
}

// Writes everything or fails.
bool writeAll(int fd, const std::string& bytes) {
    // Blocks until every byte is written: a partial write continues where it stopped, EINTR
    // retries, and a full non-blocking descriptor is waited on for up to 100 ms per turn. A
    // zero-length write or any other error gives false.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

// The context handed to the mode. Line bytes from a callback are only buffered and go out at the
// top of the next loop turn, after the callback has returned.
class Frame : public TSimContext {
public:
    Frame(TSimLine& line, int com) : line(line), com(com) {}

    void WriteLine(const std::string& bytes) override { pendingLine += bytes; }
    void WriteOut(const std::string& bytes) override {
        if (!writeAll(STDOUT_FILENO, bytes))
            Exit(1); // nobody reads us any more
    }
    void Log(const std::string& text) override { std::cerr << "kiovasim: " << text << std::endl; }
    // The first exit code wins; later calls, such as a second rejection, do not change it.
    void Exit(int code) override {
        if (exitCode < 0)
            exitCode = code;
    }
    int ComNumber() const override { return com; }

    int Run(TSimMode& mode) {
        // SIGINT and SIGTERM stay blocked except inside ppoll, whose mask is the previous one
        // without them. A stop can then only land during the wait, where it makes ppoll fail with
        // EINTR and stopSignal set, instead of slipping in between the check and the wait.
        sigset_t blocked, waitMask;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, &waitMask);
        sigdelset(&waitMask, SIGINT);
        sigdelset(&waitMask, SIGTERM);

        bool stdinOpen = mode.ReadsStdin();
        mode.Start(*this);
        char buf[4096];
        while (exitCode < 0) {
            flushLine();
            int ms = mode.TimerMs();
            // A descriptor of -1 makes poll ignore the stdin entry when the mode does not read it
            // or standard input has ended.
            pollfd p[2] = {{line.Fd(), static_cast<short>(POLLIN | (pendingLine.empty() ? 0 : POLLOUT)), 0},
                           {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
            timespec ts{};
            timespec* timeout = nullptr;
            // Example: 1500 ms becomes 1 s and 500000000 ns; with no timer the wait has no limit.
            if (ms >= 0) {
                ts.tv_sec = ms / 1000;
                ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
                timeout = &ts;
            }
            int rc = ::ppoll(p, 2, timeout, &waitMask);
            if (rc < 0) {
                if (errno == EINTR && stopSignal)
                    break;
                if (errno == EINTR)
                    continue;
                Log(std::string("poll: ") + std::strerror(errno));
                return 1;
            }
            if (rc == 0) {
                mode.OnTimer(*this);
                continue;
            }
            if (p[0].revents & POLLIN) {
                // One read takes at most 4096 bytes, so a message may reach the mode in several
                // pieces.
                ssize_t n = ::read(line.Fd(), buf, sizeof buf);
                if (n > 0)
                    mode.OnLineData(*this, std::string(buf, static_cast<size_t>(n)));
            } else if (p[0].revents & POLLHUP) {
                // Not expected while we hold the other side; do not spin on it.
                ::usleep(50000);
            }
            // End of input, or a read error other than EINTR, ends standard input for good:
            // OnStdinEnd is called once and the entry is no longer polled.
            if (p[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n > 0) {
                    mode.OnStdinData(*this, std::string(buf, static_cast<size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    stdinOpen = false;
                    mode.OnStdinEnd(*this);
                }
            }
        }
        // Bytes the mode wrote in its last callback still go out before the exit.
        flushLine();
        return exitCode < 0 ? 0 : exitCode;
    }

    static volatile std::sig_atomic_t stopSignal;

private:
    void flushLine() {
        if (pendingLine.empty())
            return;
        // pendingLine is cleared even on failure, so those bytes are dropped and the loop ends
        // through exitCode.
        if (!writeAll(line.Fd(), pendingLine)) {
            Log(std::string("writing to the line: ") + std::strerror(errno));
            Exit(1);
        }
        pendingLine.clear();
    }

    TSimLine& line;
    int com;
    std::string pendingLine;
    int exitCode = -1;
};

volatile std::sig_atomic_t Frame::stopSignal = 0;

void onStop(int) {
    Frame::stopSignal = 1;
}

} // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed stdout fails with an error that WriteOut turns
    // into exit code 1, rather than killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        usage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }

    const std::string modeName = args[0];
    std::unique_ptr<TSimMode> mode;
    for (const auto& m : SimModes())
        if (m.name == modeName)
            mode = m.make();
    if (!mode) {
        std::cerr << "kiovasim: unknown mode " << modeName << "\n";
        usage(std::cerr);
        return 2;
    }

    long long com = 0;
    std::vector<std::string> modeArgs;
    // --com takes the next argument as its value, and a repeated --com keeps the last one. Every
    // other argument, including a --com with nothing after it, goes to the mode in order.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--com" && i + 1 < args.size()) {
            if (!ParseNumber(args[++i], com) || com < 1 || com > 256) {
                std::cerr << "kiovasim: --com takes a port number from 1 to 256\n";
                return 2;
            }
        } else {
            modeArgs.push_back(args[i]);
        }
    }
    // 0 can only mean --com was not given, since a given value outside 1 to 256 has already ended
    // the program.
    if (com == 0) {
        std::cerr << "kiovasim: --com <n> is required\n";
        return 2;
    }
    std::string error;
    if (!mode->Configure(modeArgs, error)) {
        std::cerr << "kiovasim: " << modeName << ": " << error << "\n";
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    TSimLine line;
    // On failure, returning destroys line, whose destructor closes what Create opened.
    if (!line.Create(static_cast<int>(com), error)) {
        std::cerr << "kiovasim: " << error << "\n";
        return 1;
    }
    Frame frame(line, static_cast<int>(com));
    frame.Log("COM" + std::to_string(com) + " is " + line.SlaveName() + " (" + modeName + " mode)");
    // When Run returns, frame and then line are destroyed, and line's destructor removes the COM
    // link if it still points at this pseudo-terminal.
    return frame.Run(*mode);
}
