#pragma once
// The ID-scanner SDK, as the vendor library libscanw.so exports it: one C entry point that makes the
// SDK's objects by class, each freed through its own Release. Only the members the scanner wrapper
// calls are declared. Text given to the SDK is single-byte; the ID-data fields come back as wide
// text. A member may raise std::exception when the call itself fails (the SDK's dispatch error), as
// opposed to returning one of its result codes.
#include <cstddef>
#include <cstdint>
#include <string>

// The classes scanw_create makes.
enum TScanWClass : std::int32_t {
    scanwSLibEx = 1,  // the scanner
    scanwCImage = 2,  // image processing
    scanwCOcr = 3,    // text recognition
    scanwIdData = 4,  // the ID data of the scanned document
    scanwIdDataEx = 5 // the extension library's ID data (its region selection)
};

class IScanWObject {
public:
    // Frees the object; it must not be used afterwards.
    virtual void Release() = 0;

protected:
    ~IScanWObject() = default;
};

// Results of ISLibEx::LastErrorStatus.
enum TScanWStatus : std::int32_t {
    swsOK = 1,
    swsNotSupported = -1,
    swsGeneralFailure = -2,
    swsCanceled = -3,
    swsScannerNotFound = -4,
    swsHardwareFailure = -5,
    swsPaperFeed = -6,
    swsAborted = -7,
    swsNoPaper = -8,
    swsPaperJammed = -9,
    swsHardwareIO = -10,
    swsPortInUse = -11,
    swsOutOfMemory = -12
};

class ISLibEx : public IScanWObject {
public:
    // Property DebugFlag (written): 0 turns the SDK's own debug output off.
    virtual void SetDebugFlag(std::int32_t Value) = 0;
    // The attached scanner's model code.
    virtual std::int16_t ScannerType() = 0;
    // Not 0 while a document lies in the tray.
    virtual std::int32_t PaperInTray() = 0;
    // -1 when no usable scanner is attached.
    virtual std::int32_t IsScannerValid() = 0;
    // Not 0 while the scanner must be calibrated before it scans well.
    virtual std::int32_t IsNeedCalibration() = 0;
    // Scan settings for the next scan: dots per inch, colour scheme (4 = 24-bit colour), and the
    // scanned area in hundredths of an inch.
    virtual void SetResolution(std::int32_t Value) = 0;
    virtual void SetScannerColorScheme(std::int32_t Value) = 0;
    virtual void SetScanHeight(std::int32_t Value) = 0;
    virtual void SetScanWidth(std::int32_t Value) = 0;
    // Scans the document into FileName (a full path) as a bitmap and keeps the image in the SDK's
    // buffer; the outcome is read from LastErrorStatus.
    virtual void ScanToFile(const char* FileName) = 0;
    // swsOK after a good scan, else one of the negative TScanWStatus codes.
    virtual std::int32_t LastErrorStatus() = 0;
    // The maintenance cycles (a calibration card or a cleaning card in the tray); a result code.
    virtual std::int32_t CalibrateScanner() = 0;
    virtual std::int32_t Clean() = 0;

protected:
    ~ISLibEx() = default;
};

class ICImage : public IScanWObject {
public:
    virtual void SetDebugFlag(std::int32_t Value) = 0;

protected:
    ~ICImage() = default;
};

class ICOcr : public IScanWObject {
protected:
    ~ICOcr() = default;
};

class IIdData : public IScanWObject {
public:
    virtual void SetDebugFlag(std::int32_t Value) = 0;
    // Detects the issuing state of the document in FileName ("" for the scanner's image buffer):
    // the state's id (0 or more), or a negative code.
    virtual std::int32_t AutoDetectState(const char* FileName) = 0;
    // Reads the document's fields as a document of State: 0 or more on success, else a negative code
    // (-1 scanner not responding, -2 state not supported).
    virtual std::int32_t ProcState(const char* FileName, std::int32_t State) = 0;
    // The fields read by the last successful ProcState; dates in the form mm-dd-yy.
    virtual std::u16string NameFirst() = 0;
    virtual std::u16string NameMiddle() = 0;
    virtual std::u16string NameLast() = 0;
    virtual std::u16string NameSuffix() = 0;
    virtual std::u16string Address() = 0;
    virtual std::u16string City() = 0;
    virtual std::u16string State() = 0;
    virtual std::u16string Zip() = 0;
    virtual std::u16string Id() = 0;
    virtual std::u16string DateOfBirth() = 0;
    virtual std::u16string Sex() = 0;
    virtual std::u16string ExpirationDate() = 0;
    virtual std::u16string IssueDate() = 0;
    virtual std::u16string Height() = 0;

protected:
    ~IIdData() = default;
};

class IIdDataEx : public IScanWObject {
public:
    // Selects the template region for the following detections: 0 USA, 1 Canada. Returns 0 on
    // success, a negative code on failure; Current receives the region in force afterwards.
    virtual std::int32_t SetRegion(std::int32_t Region, std::int32_t& Current) = 0;

protected:
    ~IIdDataEx() = default;
};

extern "C" {
// Creates one SDK object of the class (a TScanWClass); nullptr on failure, with a NUL-terminated
// reason written into error (when it is not null and errorSize > 0). The object is returned as its
// base; the caller converts it to the class's interface with static_cast.
IScanWObject* scanw_create(std::int32_t ClassId, char* error, std::size_t errorSize);
}

using ScanWCreateFn = IScanWObject* (*)(std::int32_t, char*, std::size_t);

constexpr const char* ScanWLibrary = "libscanw.so";
constexpr const char* ScanWCreateSymbol = "scanw_create";
