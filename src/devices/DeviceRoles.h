#pragma once
// The roles a device can take in the engine beyond the base operations of TEncoder: a device class
// takes a role by deriving from it and returning itself from the role's accessor on TEncoder
// (AsRelayLine, AsIdScanner, ...), which every other device answers with null. The engine serves a
// device by the roles it finds, so it reaches every device through these faces and names no device
// class; a device that takes a role is, by construction, of the type the engine then uses.
//
// A role is no owner: the device object is, and the engine keeps it for the run.
#include "support/HostConnection.h"

#include <cstdint>
#include <string>
#include <vector>

class QDateTime;
class QImage;
class TJPEGImage;
enum class TMcpLEDClr : std::uint8_t;

// The motorised reader behind the driver library (model 1): opened for each request by the thread
// that serves it, the card taken all the way in before its tracks are fetched, a lamp that shows the
// outcome. Ejecting, the card's presence and closing are the base operations.
class TDriverCardReader {
public:
    // Opens the reader the settings name for this thread; raises EEncoderError when it cannot.
    virtual void OpenInstance() = 0;
    // Opens the reader for a licence read: the one the settings name, or else the first the library
    // lists. Raises EEncoderError when none could be opened.
    virtual void OpenForRead() = 0;
    // A card is all the way in.
    virtual bool AllTheWayIn() = 0;
    // Takes the card's three tracks from the reader into the device's tracks.
    virtual void FetchTracks() = 0;
    virtual void SetLED(TMcpLEDClr Color, bool Flashing) = 0;

protected:
    ~TDriverCardReader() = default;
};

// A licence reader read through its agent, which writes the licence's fields as name=value lines
// (the E-Seek reader, model 6).
class TAgentLicenceReader {
public:
    // The agent's lines become the device's fields, in their order; the fields of an earlier read go.
    virtual void TakeFields(const std::vector<std::string>& Lines) = 0;
    // The field-list reply of the fields on the host's connection; nothing without one.
    virtual void SendFields(const THostConnectionPtr& Socket) = 0;

protected:
    ~TAgentLicenceReader() = default;
};

// The ID scanner (model 5): its last scan, which the ID-scanner agent fills through the request
// workers (READ for its fields, GET for its image). No lock: the workers serve one request at a time.
class TIdScanner {
public:
    // When the last scan was taken; invalid once it has been forgotten.
    virtual QDateTime ScanTime() const = 0;
    virtual void SetScanTime(const QDateTime& When) = 0;
    // The name=value lines of the last scan.
    virtual std::vector<std::string>& ScanLines() = 0;
    virtual TJPEGImage& ScanImage() = 0;
    // The scan region handed to the agent: 0 USA, 1 Canada.
    virtual int ScanRegion() const = 0;
    // The image reply of the last scan's image; a connection that has gone is not an error.
    virtual void SendImage(const THostConnectionPtr& Connection) = 0;
    // The field-list reply of the last scan's lines.
    virtual void SendFields(const THostConnectionPtr& Connection) = 0;

protected:
    ~TIdScanner() = default;
};

// The fingerprint scanner (model 12): the last fingerprint, which its agent gives through the
// fingerprint worker.
class TFingerprintScanner {
public:
    virtual QImage& Fingerprint() = 0;
    // The fingerprint as a JPEG in the image reply (raises EJpegError when it cannot be compressed).
    virtual void SendImage(const THostConnectionPtr& Connection) = 0;

protected:
    ~TFingerprintScanner() = default;
};

// A camera behind a capture driver (model 13): every host input grabs a frame, which is the reply.
class TFrameCamera {
public:
    // Looks the camera's driver up among the capture drivers as they are now; false when it is not
    // there.
    virtual bool FindCamera() = 0;
    virtual const std::string& CameraName() const = 0;
    // The capture driver's index as FindCamera last found it.
    virtual int CaptureIndex() const = 0;
    // Keeps the frame as the camera's image (raises EJpegError when it cannot be compressed).
    virtual void StoreFrame(const QImage& Frame) = 0;
    // The image reply with the kept frame; the not-found reply.
    virtual void SendImage(const THostConnectionPtr& Connection) = 0;
    virtual void SendError(const THostConnectionPtr& Connection) = 0;

protected:
    ~TFrameCamera() = default;
};

// A serial line relayed to the host (model 7): host text goes to the line as it is, the line's
// output back to the connection that last wrote.
class TRelayLine {
public:
    // Sends Text on the line, opening it first when it is closed, and makes Connection the one the
    // line's output goes to. Raises when the line cannot be opened.
    virtual void RelayHostText(const THostConnectionPtr& Connection, const std::string& Text) = 0;

protected:
    ~TRelayLine() = default;
};

// The signature pad (model 11): each command goes to the signature agent, whose result is the reply.
class TSignaturePad {
public:
    // How long the agent may take for its result, in seconds; 0 or less: not set.
    virtual int ResultTimeout() const = 0;

protected:
    ~TSignaturePad() = default;
};

// An LED message sign (model 8): each command's texts are shown; the sign gives no answer.
class TMessageSign {
public:
    // Shows the text on the sign at once.
    virtual void QuickText(const std::string& S) = 0;

protected:
    ~TMessageSign() = default;
};
