#pragma once
// The far end of a serial line for tests: a pseudo-terminal whose slave side is linked as
// $KIOVAHUB_ROOT/dev/kiovahub/COM<n>, so that a port of the engine (or a program started under the
// same root) opens it as COMn, while the test plays the device or the host on the master side. The
// slave side stays open, so bytes written before the line's user opens it wait there for it. Reads
// run the event loop, where the port's events arrive.
#include "PumpUntil.h"
#include "support/Locations.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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
        hangUp();
        ::close(slave);
        std::error_code ec;
        std::filesystem::remove(link, ec);
    }
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    // Closes the master side: the line's user sees the peer hang up.
    void hangUp() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    // The peer's bytes to the line, all of them (the event loop runs while the line is full).
    void write(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << "the line is closed";
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 20);
                QCoreApplication::processEvents();
            }
        }
    }

    // What the line's user wrote, until `count` bytes came or ms passed; taken from what is kept.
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

    // Everything written within ms, taken from what is kept.
    std::string readFor(int ms) {
        PumpFor(ms);
        drain();
        std::string out;
        out.swap(got);
        return out;
    }

    // Everything the line's user wrote since the last take, once it holds `until` (or ms passed);
    // it stays kept, so that a later call sees it again.
    std::string receiveUntil(const std::string& until, int ms = 5000) {
        PumpUntil(
            [&]() {
                drain();
                return got.find(until) != std::string::npos;
            },
            ms);
        return got;
    }

    // Bytes the peer wrote that the line's user has not read yet.
    int unread() const {
        int n = 0;
        ::ioctl(slave, FIONREAD, &n);
        return n;
    }

    // The line's settings as its user set them.
    termios lineSettings() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }

    // Gives the line other settings, as its user would.
    void setLineSettings(const termios& t) const { ::tcsetattr(slave, TCSANOW, &t); }

    // The master side, for a test that reads it itself (from another thread, say).
    int masterFd() const { return master; }

    std::string link;

private:
    void drain() {
        if (master < 0)
            return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    }

    int master = -1;
    int slave = -1;
    std::string got;
};
