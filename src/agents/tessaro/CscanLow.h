#pragma once
// The one class through which the system drives the ID-document scanner: paper check, scan to a file,
// recognition of the issuing state and the licence fields, JPEG of the scan, calibration and
// cleaning. The SDK (libscanw.so) is loaded on the first operation. Progress and every SDK error go
// to the trace; nothing is shown on the screen. Not thread-safe: one thread uses an object.
#include "imports/ScanW.h"
#include "support/JpegImage.h"

#include <QDateTime>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TDriverLibrary;

class EScanWError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TScanShellLow {
public:
    // Creates no SDK object yet; TimeCaptured starts a day in the past.
    explicit TScanShellLow(bool IsInteractive);
    // Releases the SDK objects and the library.
    ~TScanShellLow();
    TScanShellLow(const TScanShellLow&) = delete;
    TScanShellLow& operator=(const TScanShellLow&) = delete;

    bool Initialized = false; // the SDK objects exist
    bool Interactive;         // false: the scan also sends two progress texts to ScannerMessage
    // The SDK's objects, null until the first operation. CImage and OCR are only made.
    ISLibEx* SLibEx = nullptr;
    ICImage* CImage = nullptr;
    ICOcr* OCR = nullptr;
    IIdData* IdData = nullptr;
    IIdDataEx* IdDataEx = nullptr;
    std::string FileName;           // the bitmap of the current scan
    QDateTime TimeCaptured;         // when the last scan ended
    std::vector<std::string> Lines; // "name=value" lines of the last recognised document (single-byte)
    TJPEGImage TheImage{70};        // the last good scan
    int DefaultRegion = 0;          // region tried first: 1 Canada, any other value USA

    // Pause after the SDK objects are made, before the first call on them.
    std::chrono::milliseconds InitWait{350};

    // The scanner's model code; 13 needs no paper check. Raises (EScanWError, EDriverError or the
    // SDK's std::exception) when the SDK cannot be used.
    std::int16_t ScannerType();
    // A document lies in the tray. Raises as ScannerType does.
    bool HasPaper();

    // Scans one document; never raises. Returns true when TheImage holds this scan (or, with Force
    // false, when a scan younger than 15 s with lines is reused unchanged).
    // - PassedFileName ending in "jpg" (any case): the JPEG (quality 70) goes there, replacing the
    //   file through a temporary name; an older file there is removed first, so after a failed scan
    //   none is left. Ending in "bmp": the scanner writes its bitmap there and it is kept. Anything
    //   else (also ""): a temporary bitmap in the exchange folder, removed afterwards.
    // - PerformOCR: Lines receives the 14 fields of a recognised document, or nothing when it was
    //   not recognised.
    // A failed scan (no scanner, an SDK error code or failure, an image that cannot be read, a
    // failure in recognition) returns false, leaves TheImage as it was and Lines empty.
    bool Scan(bool Force, const std::string& PassedFileName, bool PerformOCR);

    // The maintenance cycles; errors are traced and otherwise ignored.
    void Calibrate();
    void Clean();

private:
    void EnsureSdk();
    void ReleaseSdk();
    bool DoScan(const std::string& Name);
    void DoOCR();
    void ScannerMessage(const std::string& Msg);

    std::unique_ptr<TDriverLibrary> library;
    bool tempBitmap = false; // FileName is our own temporary bitmap
};

// Conversions of the SDK's field texts, applied by the recognition.
// MmDdYy, month, day and year parted by "-" or "/" ("mm-dd-yy", "m-d-yy", "mm-dd-yyyy"), as
// "yyyy-mm-dd". A two-digit year takes CurrentYear's thousand (2000 for 2000..2999), less 100 when
// it would pass YearLimit; a four-digit year stands as it is. An empty date stays empty; any other
// form, or a day that does not exist, raises EScanWError (its message holds no part of the date).
std::string ConvertScanDate(const std::string& MmDdYy, int YearLimit, int CurrentYear);
// "f-i" as f'i" (feet and inches); any other form as it is.
std::string ConvertScanHeight(const std::string& Height);
