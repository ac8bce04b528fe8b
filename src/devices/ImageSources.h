#pragma once
// Image sources: the ID scanner (model 5), the fingerprint scanner (model 12) and the capture-driver
// camera (model 13). Each keeps its last image and writes the host replies for it: the image reply,
// the not-found reply and the field list.
#include "devices/Encoders.h"
#include "support/HostConnection.h"
#include "support/JpegImage.h"

#include <QDateTime>
#include <QImage>
#include <string>
#include <vector>

// The image reply's header; the JPEG data follows it directly.
inline constexpr const char* ImageReplyHeader = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr const char* NotFoundReply = "HTTP/1.1 404 Not Found\r\n\r\n";

// The header and the JPEG data, then the connection is closed once they are written.
void SendImageReply(const THostConnectionPtr& Connection, const std::string& jpeg);
// The not-found reply, then the connection is closed.
void SendNotFoundReply(const THostConnectionPtr& Connection);
// Each line followed by CR LF, then "EOF" CR LF; the connection stays open. Control characters in a
// line go as blanks, so that no line can end early.
void SendFieldList(const THostConnectionPtr& Connection, const std::vector<std::string>& lines);

// Model 5: the last scan of the ID-scanner agent, filled and replied by the scan workers. No lock:
// two requests on one scanner must not use it at the same time.
class TScanShell : public TEncoder, public TIdScanner {
public:
    explicit TScanShell(bool IsInteractive);

    bool Initialized = false;
    bool Interactive;
    // When the last scan was taken; a day before creation at first, so the first request scans.
    QDateTime TimeCaptured;
    std::vector<std::string> Lines; // name=value lines of the last scan
    TJPEGImage TheImage{70};
    int DefaultRegion = 0; // scan region handed to the agent: 0 USA, 1 Canada

    void ReadTrack2() override {}
    void EncodeTrack2() override {}

    std::string ExchangeFamily() const override { return "scanshell"; }

    TIdScanner* AsIdScanner() override { return this; }
    bool IssuesTickets() const override { return false; }
    QDateTime ScanTime() const override { return TimeCaptured; }
    void SetScanTime(const QDateTime& When) override { TimeCaptured = When; }
    std::vector<std::string>& ScanLines() override { return Lines; }
    TJPEGImage& ScanImage() override { return TheImage; }
    int ScanRegion() const override { return DefaultRegion; }
    // The image reply with TheImage as it is; a connection that has gone is not an error.
    void SendImage(const THostConnectionPtr& Connection) override;
    // The field list of Lines.
    void SendFields(const THostConnectionPtr& Connection) override;
};

// Model 12: the last fingerprint, filled by the fingerprint worker. No camera-server link.
class TCrossmatch : public TEncoder, public TFingerprintScanner {
public:
    TCrossmatch() : TEncoder(NoCameraLink{}) {}

    bool Initialized = false;
    bool Interactive = false;
    TJPEGImage TheJpg{90};
    QImage TheImage;

    std::string ExchangeFamily() const override { return "crossmatch"; }

    TFingerprintScanner* AsFingerprintScanner() override { return this; }
    bool IssuesTickets() const override { return false; }
    QImage& Fingerprint() override { return TheImage; }
    // Compresses TheImage into TheJpg (raises EJpegError when it cannot), then the image reply.
    void SendImage(const THostConnectionPtr& Connection) override;
};

// Model 13: a camera behind a capture driver; the command processor grabs its frames. No
// camera-server link.
class TVFWCamera : public TEncoder, public TFrameCamera {
public:
    TVFWCamera() : TEncoder(NoCameraLink{}) {}

    TJPEGImage TheImage{90}; // the last grabbed frame
    // Index of CameraName in GetCaptureDriverList as last looked up; 0 when the name is empty or was
    // not there.
    int CamIndex = 0;

    // The description of the capture driver to use (UTF-8). Setting it looks the driver up.
    const std::string& CameraName() const override { return cameraName; }
    void SetCameraName(const std::string& Name);

    TFrameCamera* AsFrameCamera() override { return this; }
    bool IssuesTickets() const override { return false; }
    int CaptureIndex() const override { return CamIndex; }
    // Compresses the frame into TheImage.
    void StoreFrame(const QImage& Frame) override { TheImage.Assign(Frame); }

    // Looks CameraName up in the capture-driver list as it is now (cameras come and go), sets
    // CamIndex and returns true; an empty name means the first driver. False, with CamIndex 0, when
    // no driver has the name.
    bool FindCamera() override;

    void SendImage(const THostConnectionPtr& Connection) override;
    void SendError(const THostConnectionPtr& Connection) override;

private:
    std::string cameraName;
};
