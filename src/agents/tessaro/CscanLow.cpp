/*
 * Drives an ID-card scanner through an SDK loaded at run time. TScanShellLow creates the SDK's
 * five objects lazily in EnsureSdk and releases them together. Scan is the entry point: DoScan
 * scans the card into a bitmap file, DoOCR optionally reads one region's fields into "Name=value"
 * lines, and the picture is kept as a quality-70 JPEG. Scan reuses a result under 15 seconds old
 * unless forced. Every failure is traced and turned into false, and Lines is cleared. Dates and
 * heights read off the card are normalized by ConvertScanDate and ConvertScanHeight.
 */
#include "agents/tessaro/CscanLow.h"

#include "imports/DriverLoader.h"
#include "support/Locations.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QDate>
#include <QFile>
#include <QImage>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Turns a byte path into a QString with Qt's local file-name encoding, so that QImage and
// QSaveFile open the same file as unlink does.
QString LocalName(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// The text reported for a LastErrorStatus code; null for 1 and for codes the SDK does not list.
const char* ScanStatusText(int status) {
    switch (status) {
    case swsOutOfMemory:
        return "ERROR: Out of memory";
    case swsPortInUse:
        return "ERROR: Printer port already used by other utility (for parallel models only)";
    case swsHardwareIO:
        return "ERROR: Hardware IO failure";
    case swsPaperJammed:
        return "ERROR: Paper Jammed";
    case swsNoPaper:
        return "ERROR: No paper found";
    case swsAborted:
        return "ERROR: Scanner aborted";
    case swsPaperFeed:
        return "ERROR: Paper feed problem";
    case swsHardwareFailure:
        return "ERROR: Hardware failure";
    case swsScannerNotFound:
        return "ERROR: Scanner not found";
    case swsCanceled:
        return "ERROR: Scan canceled by the user";
    case swsGeneralFailure:
        return "ERROR: General failure";
    case swsNotSupported:
        return "ERROR: Scanner type is not supported";
    default:
        return nullptr;
    }
}

// The text reported for a negative AutoDetectState result; null for the others.
const char* DetectText(int result) {
    switch (result) {
    case -132:
        return "ERROR: No image found in the scanners image buffer - using the current state from the list";
    case -16:
        return "ERROR: USA template database file not found - using the current state from the list";
    case -15:
    case -2:
        return "ERROR: State recognision faild - using the current state from the list";
    default:
        return nullptr;
    }
}

// The SDK's wide text as single-byte text; characters without a single byte become "?", control
// characters blanks: each field is one line of the result file, and no text on a document can make a
// line of its own.
std::string SingleByte(const std::u16string& wide) {
    return OneLineValue(QString::fromStdU16String(wide).toLatin1().toStdString());
}

// Removes a file that is about to be produced again, so that an older one is never taken for it.
void RemoveStale(const std::string& path) {
    // A file that is already absent (ENOENT) is the wanted state, not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw EScanWError("Cannot remove " + path + ": " + std::strerror(errno));
}

// A fresh, empty bitmap file in the exchange folder, named after the time of day.
std::string MakeTempBitmap() {
    const std::string folder = Locations::ExchangeDir();
    if (folder.empty())
        throw EScanWError("The private exchange folder cannot be used");
    // mkostemps fills in the six X's and keeps the last 4 characters, ".bmp", as the suffix. It
    // rewrites name in place. At 14:03:07 the result is the folder string followed by "140307_"
    // plus six random characters and ".bmp".
    std::string name = folder + QDateTime::currentDateTime().toString("hhmmss").toStdString() + "_XXXXXX.bmp";
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0)
        throw EScanWError("Cannot create a file in " + folder + ": " + std::strerror(errno));
    ::close(fd);
    return name;
}

void WriteWhole(const std::string& path, const std::string& data) {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any earlier file untouched.
    QSaveFile out(LocalName(path));
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(data.data(), static_cast<qint64>(data.size())) != static_cast<qint64>(data.size()) ||
        !out.commit())
        throw EScanWError("Cannot write " + path + ": " + out.errorString().toStdString());
}

} // namespace

namespace {

// A number of MinDigits to MaxDigits decimal digits; -1 otherwise.
int DateNumber(const std::string& Text, std::size_t MinDigits, std::size_t MaxDigits) {
    // The length check comes first, so "123" for a 1-2 digit field gives -1. With at most 4
    // digits, n cannot overflow.
    if (Text.size() < MinDigits || Text.size() > MaxDigits)
        return -1;
    int n = 0;
    for (char c : Text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

// Worked example: "7/4/98" with YearLimit 2025 and CurrentYear 2025 gives yy 98. 98 + 2000 = 2098
// is over the limit, so the year becomes 1998 and the result is "1998-07-04". Note that
// CurrentYear / 1000 * 1000 gives 2000 for 2025. Blank input yields "" rather than an error.
std::string ConvertScanDate(const std::string& MmDdYy, int YearLimit, int CurrentYear) {
    const std::string text = Trim(MmDdYy);
    if (text.empty())
        return "";
    std::string parts[3];
    int part = 0;
    for (char c : text) {
        if (c == '-' || c == '/') {
            // '-' and '/' both count as separators and may be mixed. A third separator throws. An
            // empty part, as in "7//98", fails later in DateNumber.
            if (++part > 2)
                throw EScanWError("the date has more than three parts");
        } else {
            parts[part] += c;
        }
    }
    if (part != 2)
        throw EScanWError("the date is not month, day and year");
    const int month = DateNumber(parts[0], 1, 2);
    const int day = DateNumber(parts[1], 1, 2);
    int year = -1;
    // A four-digit year is taken as it stands. Any length other than 2 or 4 leaves year at -1, and
    // the check below throws.
    if (parts[2].size() == 4) {
        year = DateNumber(parts[2], 4, 4);
    } else if (const int yy = DateNumber(parts[2], 2, 2); yy >= 0) {
        year = yy + CurrentYear / 1000 * 1000;
        if (year > YearLimit)
            year -= 100;
    }
    if (month < 0 || day < 0 || year < 0)
        throw EScanWError("the date's month, day or year is not a number of 1-2, 1-2 and 2 or 4 digits");
    // QDate rejects month 0 or 13, day 0, and days past the month's end, such as February 30.
    if (!QDate(year, month, day).isValid())
        throw EScanWError("the date does not exist");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

// Exactly two dash-separated fields become feet and inches: "5-11" gives 5'11". Any other text is
// returned unchanged.
std::string ConvertScanHeight(const std::string& Height) {
    if (CountFields(Height, '-') == 2)
        return GetField(Height, 1, '-') + "'" + GetField(Height, 2, '-') + "\"";
    return Height;
}

TScanShellLow::TScanShellLow(bool IsInteractive)
    : Interactive(IsInteractive), TimeCaptured(QDateTime::currentDateTime().addDays(-1)) {}

TScanShellLow::~TScanShellLow() {
    ReleaseSdk();
}

// Initialized drops first so the next call to EnsureSdk rebuilds everything. The library is reset
// last because the objects' Release code lives in it.
void TScanShellLow::ReleaseSdk() {
    Initialized = false;
    // Each pointer is nulled after release, so running ReleaseSdk again (for example from the
    // destructor after a failed EnsureSdk) releases nothing twice.
    auto release = [](auto*& object) {
        if (object)
            object->Release();
        object = nullptr;
    };
    release(IdDataEx);
    release(IdData);
    release(OCR);
    release(CImage);
    release(SLibEx);
    library.reset();
}

void TScanShellLow::EnsureSdk() {
    if (Initialized)
        return;
    // What a failed attempt left behind goes first; every attempt starts clean.
    ReleaseSdk();
    library = std::make_unique<TDriverLibrary>(ScanWLibrary);
    const auto create = library->ResolveAs<ScanWCreateFn>(ScanWCreateSymbol);
    auto make = [create](TScanWClass id, const char* what) {
        // Zeroed so the message stays terminated even when the SDK writes no text.
        char error[256] = {};
        IScanWObject* object = create(id, error, sizeof error);
        if (!object)
            throw EScanWError(std::string("Cannot create the SDK's ") + what + " object: " + error);
        return object;
    };
    SLibEx = static_cast<ISLibEx*>(make(scanwSLibEx, "scanner"));
    CImage = static_cast<ICImage*>(make(scanwCImage, "image"));
    OCR = static_cast<ICOcr*>(make(scanwCOcr, "OCR"));
    IdData = static_cast<IIdData*>(make(scanwIdData, "ID data"));
    IdDataEx = static_cast<IIdDataEx*>(make(scanwIdDataEx, "extension ID data"));
    SLibEx->SetDebugFlag(0);
    IdData->SetDebugFlag(0);
    CImage->SetDebugFlag(0);
    // Set only after all five objects exist. A throw partway leaves it false, so the next call
    // starts over from ReleaseSdk.
    Initialized = true;
    std::this_thread::sleep_for(InitWait);
}

void TScanShellLow::ScannerMessage(const std::string& Msg) {
    TraceWrite("Message: " + Msg);
}

std::int16_t TScanShellLow::ScannerType() {
    EnsureSdk();
    return SLibEx->ScannerType();
}

bool TScanShellLow::HasPaper() {
    EnsureSdk();
    return SLibEx->PaperInTray() != 0;
}

// Calibrate and Clean trace every failure and swallow it, so the caller never learns whether they
// worked.
void TScanShellLow::Calibrate() {
    try {
        EnsureSdk();
        SLibEx->CalibrateScanner();
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception: ") + e.what());
    } catch (...) {
        TraceWrite("Exception: unknown error");
    }
}

void TScanShellLow::Clean() {
    try {
        EnsureSdk();
        SLibEx->Clean();
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception: ") + e.what());
    } catch (...) {
        TraceWrite("Exception: unknown error");
    }
}

bool TScanShellLow::Scan(bool Force, const std::string& PassedFileName, bool PerformOCR) {
    // Unless forced, fields from a scan at most 15000 ms old are reused without scanning again. A
    // negative age, such as after a clock change, is never reused.
    if (!Force && !Lines.empty()) {
        const qint64 age = TimeCaptured.msecsTo(QDateTime::currentDateTime());
        if (age >= 0 && age <= 15000)
            return true;
    }
    // The ending picks the flow. "JPG" means scan to a temporary bitmap, then write the JPEG to
    // the passed name. "BMP" means the SDK scans straight to the passed name. Anything else means
    // a temporary bitmap, with only TheImage kept. The check is case-insensitive.
    const std::string ending = UpperAscii(RightStr(PassedFileName, 3));
    const bool toJpeg = ending == "JPG";
    const bool toBitmap = ending == "BMP";
    bool ok = false;
    FileName.clear();
    tempBitmap = false;
    try {
        // Removing the old JPEG first means a failed scan cannot leave an earlier one at that
        // name.
        if (toJpeg)
            RemoveStale(PassedFileName);
        EnsureSdk();
        TraceWrite("Calling DoScan");
        ok = DoScan(toBitmap ? PassedFileName : std::string());
        if (ok && PerformOCR) {
            TraceWrite("Calling DoOCR");
            DoOCR();
            TraceWrite("Back from DoOCR");
        }
        if (ok) {
            QImage picture;
            // The picture is read back from FileName whichever way it was produced.
            if (!picture.load(LocalName(FileName)))
                throw EScanWError("Cannot read the scanned image " + FileName);
            TJPEGImage jpeg(70);
            jpeg.Assign(picture);
            if (toJpeg)
                WriteWhole(PassedFileName, jpeg.Data());
            TheImage = jpeg;
        }
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception: ") + e.what());
        ok = false;
    } catch (...) {
        TraceWrite("Exception: unknown error");
        ok = false;
    }
    // A temporary bitmap is deleted even on failure. A bitmap the caller asked for is kept.
    if (tempBitmap)
        ::unlink(FileName.c_str());
    // Clearing on failure stops the freshness check above from handing out an earlier card's
    // fields.
    if (!ok)
        Lines.clear();
    return ok;
}

bool TScanShellLow::DoScan(const std::string& Name) {
    bool ok = false;
    try {
        TraceWrite("Calling IsScannerValid");
        const std::int32_t valid = SLibEx->IsScannerValid();
        // An empty Name asks for a temporary bitmap; otherwise the caller's file is cleared and
        // scanned into.
        if (Name.empty()) {
            FileName = MakeTempBitmap();
            tempBitmap = true;
        } else {
            RemoveStale(Name);
            FileName = Name;
        }
        TraceWrite("Waiting for paper...");
        if (!Interactive)
            ScannerMessage("Waiting for paper...");
        if (valid == -1) {
            TraceWrite("Invalid scanner.");
            ScannerMessage("The scanner is not found. Please verify that the scanner is connected");
        } else {
            // When calibration is needed, resolution and size are not set, but the scan still
            // runs.
            if (SLibEx->IsNeedCalibration() != 0) {
                ScannerMessage("Please calibrate the scanner");
            } else {
                SLibEx->SetResolution(300);
                SLibEx->SetScannerColorScheme(4);
                SLibEx->SetScanHeight(360);
                SLibEx->SetScanWidth(220);
            }
            if (!Interactive)
                ScannerMessage("Calling CScanToFile.");
            TraceWrite("Calling CScanToFile");
            SLibEx->ScanToFile(FileName.c_str());
            TraceWrite("Back from CScanToFile");
            // The SDK's last error status alone decides the result. Listed codes are shown as
            // messages, and unlisted nonzero codes are only traced with their number.
            const std::int32_t status = SLibEx->LastErrorStatus();
            if (const char* text = ScanStatusText(status))
                ScannerMessage(text);
            else if (status != swsOK)
                TraceWrite("LastErrorStatus " + std::to_string(status));
            ok = status == swsOK;
        }
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception: ") + e.what());
        ok = false;
    }
    // Stamped even on failure. Scan then clears Lines, so the stamp cannot make a failed scan look
    // fresh.
    TimeCaptured = QDateTime::currentDateTime();
    return ok;
}

void TScanShellLow::DoOCR() {
    Lines.clear();
    // DefaultRegion 1 tries region 1 and then 0; any other value tries 0 and then 1. The loop
    // stops at the first region whose ProcState succeeds. Result -2 moves on to the other region,
    // and -1 or any other negative result ends without lines.
    const int first = DefaultRegion == 1 ? 1 : 0;
    for (const int region : {first, 1 - first}) {
        std::int32_t current = 0;
        const std::int32_t selected = IdDataEx->SetRegion(region, current);
        if (selected < 0)
            throw EScanWError("Selecting region " + std::to_string(region) + " failed with result " +
                              std::to_string(selected));
        const std::int32_t state = IdData->AutoDetectState("");
        // A negative detection result is reported when listed, but it is still passed on to
        // ProcState.
        if (state < 0)
            if (const char* text = DetectText(state))
                ScannerMessage(text);
        const std::int32_t result = IdData->ProcState("", state);
        if (result == -2) {
            ScannerMessage("ERROR: State type is not supported.");
            continue;
        }
        if (result == -1) {
            ScannerMessage("ERROR: Scanner is not connected/responding.");
            return;
        }
        if (result < 0) {
            TraceWrite("ProcState returned " + std::to_string(result));
            return;
        }

        const int year = QDate::currentDate().year();
        // A date that cannot be read is left empty; the rest of the scan stands.
        const auto date = [year](const char* Name, const std::string& Text, int Limit) {
            try {
                return ConvertScanDate(Text, Limit, year);
            } catch (const EScanWError& e) {
                TraceWrite(std::string("***") + Name + " left empty: " + e.what() + ".");
                return std::string();
            }
        };
        std::vector<std::string> fields;
        fields.push_back("First Name=" + SingleByte(IdData->NameFirst()));
        fields.push_back("Middle Name=" + SingleByte(IdData->NameMiddle()));
        fields.push_back("Last Name=" + SingleByte(IdData->NameLast()));
        fields.push_back("Suffix=" + SingleByte(IdData->NameSuffix()));
        fields.push_back("Address1=" + SingleByte(IdData->Address()));
        fields.push_back("City=" + SingleByte(IdData->City()));
        fields.push_back("State=" + SingleByte(IdData->State()));
        fields.push_back("Zip=" + SingleByte(IdData->Zip()));
        fields.push_back("License Number=" + SingleByte(IdData->Id()));
        // DOB and ISSDATE use the current year as the limit, so two-digit years never land in the
        // future. EXPDATE allows 25 years ahead: in 2025, "01/15/30" becomes 2030, which is within
        // 2050, so it is kept.
        fields.push_back("DOB=" + date("DOB", SingleByte(IdData->DateOfBirth()), year));
        fields.push_back("SEX=" + SingleByte(IdData->Sex()));
        fields.push_back("EXPDATE=" + date("EXPDATE", SingleByte(IdData->ExpirationDate()), year + 25));
        fields.push_back("ISSDATE=" + date("ISSDATE", SingleByte(IdData->IssueDate()), year));
        fields.push_back("HEIGHT=" + ConvertScanHeight(SingleByte(IdData->Height())));
        // Lines is replaced only once every field is built, so an exception above leaves it empty
        // from the clear at the start.
        Lines = std::move(fields);
        return;
    }
}
