#pragma once
// The far end of a serial line for tests: a pseudo-terminal whose slave side is linked as
// $KIOVAHUB_ROOT/dev/kiovahub/COM<n>, so that a port of the engine opens it as COMn, while the test
// plays the device on the master side. Reads run the event loop, where the port's events arrive.
#include "support/Locations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

// Runs the event loop until pred holds or ms pass.
inline bool PumpUntil(const std::function<bool()>& pred, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Runs the event loop for ms.
inline void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

class SerialPeer {
public:
    explicit SerialPeer(int com) {
        termios t{};
        ::cfmakeraw(&t);
        EXPECT_EQ(::openpty(&master, &slave, nullptr, &t, nullptr), 0);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        std::string dir = Locations::UnderRoot("/dev/kiovahub");
        Locations::MakePath(dir);
        link = dir + "/COM" + std::to_string(com);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(::ttyname(slave), link);
    }
    ~SerialPeer() {
        ::close(master);
        ::close(slave);
        std::filesystem::remove(link);
    }
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    // The device's bytes to the line.
    void write(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 20);
                QCoreApplication::processEvents();
            }
        }
    }

    // What the line's user wrote, until `count` bytes came or ms passed.
    std::string read(size_t count, int ms = 5000) {
        PumpUntil(
            [&]() {
                drain();
                return got.size() >= count;
            },
            ms);
        std::string out = got.substr(0, std::min(count, got.size()));
        got.erase(0, out.size());
        return out;
    }

    // Everything written within ms.
    std::string readFor(int ms) {
        PumpFor(ms);
        drain();
        std::string out;
        out.swap(got);
        return out;
    }

private:
    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    }

    int master = -1;
    int slave = -1;
    std::string link;
    std::string got;
};
