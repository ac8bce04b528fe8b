#pragma once
// Capture drivers: the video devices of the machine (V4L2, /dev/video<n> that can capture) followed
// by the drivers of the capture simulator libvfwsim.so when that library can be loaded. A driver's
// index is its position in GetCaptureDriverList.
#include <QImage>
#include <memory>
#include <string>
#include <vector>

// The description of every installed capture driver, in index order (UTF-8, at most 255 bytes each).
std::vector<std::string> GetCaptureDriverList();

// One connection to a capture driver, for grabbing frames. Used on one thread at a time.
class TCaptureSession {
public:
    TCaptureSession();
    ~TCaptureSession(); // disconnects
    TCaptureSession(const TCaptureSession&) = delete;
    TCaptureSession& operator=(const TCaptureSession&) = delete;

    // Connects the driver at index of GetCaptureDriverList. False with a reason when there is no
    // driver there or it cannot be opened.
    bool Connect(int index, std::string& error);
    bool Connected() const;
    // The frame size the driver delivers now.
    bool GetFormat(int& width, int& height, std::string& error);
    // Asks the driver for another frame size. A driver may keep a size of its own (false with a
    // reason) or deliver the nearest it has (true; GetFormat tells).
    bool SetFormat(int width, int height, std::string& error);
    // Grabs one frame, waiting at most a few seconds for it.
    bool GrabFrame(QImage& frame, std::string& error);
    void Disconnect();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
