/*
 * Implements the two desktop card readers and the field-list reply. TIDTech reads a card in these
 * steps: it deletes any old result file, starts the agent program with the reader's index, and
 * polls the exchange folder until the agent's file appears or a deadline passes. It then turns the
 * text's line ends into CR LF and cuts it into three tracks. TEseek only stores the name=value
 * fields handed to it and sends them back as a field list closed by EOF. Two model rows register
 * the factories that build each reader from its settings section.
 */
#include "devices/CardReaders.h"

#include "devices/DeviceModels.h"
#include "support/Locations.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto PollInterval = 100ms;

// A track line without its start sentinel, at most 255 characters.
std::string WithoutSentinel(const std::string& Line) {
    // Drops the first character and keeps at most the next 255, e.g. "%ABC" gives "ABC"; an empty
    // or one-character line gives "".
    return Line.size() > 1 ? Line.substr(1, 255) : "";
}

// Splits at CR LF, LF or a lone CR; a last line without a line end still counts.
std::string LinesWithCrLf(const std::string& Text) {
    std::string out;
    size_t start = 0;
    // Each CR, LF or CR LF pair ends one line and is written as CR LF, e.g. "a\nb\rc" gives
    // "a\r\nb\r\nc\r\n".
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n')
            continue;
        out.append(Text, start, i - start).append("\r\n");
        // A CR directly followed by LF is one line end, so no empty line appears between the two.
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // Trailing text without a line end still gets CR LF; empty input gives "".
    if (start < Text.size())
        out.append(Text, start, std::string::npos).append("\r\n");
    return out;
}

// Opens the file for reading; false while it is missing. The whole content lands in Text.
bool ReadWhole(const std::string& File, std::string& Text) {
    // With O_NOFOLLOW, a symbolic link at the path fails to open like a missing file, so the
    // caller keeps waiting.
    int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    Text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            Text.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A read interrupted by a signal is retried; any other error ends the loop with what was
        // gathered, and the function still returns true.
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
    return true;
}

// True when the file is gone afterwards.
bool RemoveFile(const std::string& File) {
    // A file that was already absent counts as removed, so a first read with no earlier file can
    // go on.
    return ::unlink(File.c_str()) == 0 || errno == ENOENT;
}

} // namespace

// Names and values are paired by position up to the shorter list; only the exact name "License
// Number" with a value that is not blank after Trim counts.
bool HoldsLicenceNumber(const std::vector<std::string>& Names, const std::vector<std::string>& Values) {
    for (size_t i = 0; i < Names.size() && i < Values.size(); ++i)
        if (Names[i] == "License Number" && !Trim(Values[i]).empty())
            return true;
    return false;
}

bool StartDetachedProgram(const std::string& Program, const std::vector<std::string>& Args) {
    QStringList args;
    for (const auto& a : Args)
        args << QString::fromStdString(a);
    // Each argument is passed as its own list item, so no shell splits or interprets it.
    return QProcess::startDetached(QString::fromStdString(Program), args);
}

// ---- TIDTech ----

void TIDTech::ReadTrack2() {
    ReadTrack123();
}

void TIDTech::EncodeTrack2() {}

std::string TIDTech::ResultFile() const {
    std::string dir = Locations::ExchangeDir();
    // The folder text is joined with no separator added, e.g. Index 0 gives the exchange folder
    // followed by "licread0".
    return dir.empty() ? "" : dir + "licread" + std::to_string(Index);
}

void TIDTech::ClearTracks() {
    MyTrack1.clear();
    MyTrack2.clear();
    MyTrack3.clear();
}

void TIDTech::ReadTrack123() {
    // Everything is cleared first, so each early return below leaves Captured and all three tracks
    // empty.
    Captured.clear();
    ClearTracks();
    const std::string file = ResultFile();
    if (file.empty()) {
        TraceWrite("***Error: the exchange folder is not usable; no card read.");
        return;
    }
    // A file left from an earlier read must never be taken for this one.
    if (!RemoveFile(file)) {
        TraceWrite("***Error: could not delete " + file + "; no card read.");
        return;
    }

    const std::string program = Locations::ProgramDir() + "ondrel";
    const std::vector<std::string> args{std::to_string(Index)};
    bool started = false;
    try {
        // A Starter from the device setup replaces the detached start; an exception from either is
        // traced, and the agent then counts as not started.
        started = Starter ? Starter(program, args) : StartDetachedProgram(program, args);
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Error starting ") + program + ": " + e.what());
    }
    if (!started) {
        TraceWrite("***Error: could not start " + program + "; no card read.");
        return;
    }

    // With the default 40000 ms and the 100 ms poll interval, the file is looked for about 400
    // times.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ResultWaitMs);
    std::string text;
    while (!ReadWhole(file, text)) {
        if (Clock::now() >= deadline) {
            TraceWrite("***Timeout waiting for the card reader's result; no card read.");
            return;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    // Uniform CR LF ends let GetField cut the tracks at CR alone.
    Captured = LinesWithCrLf(text);
    // The file is removed once it is read, so the next read never finds this result; a failed
    // removal is not checked here.
    RemoveFile(file);
    // Only the length is traced, never the track data.
    TraceWrite("Card reader result: " + std::to_string(Captured.size()) + " characters.");

    if (!Captured.empty()) {
        // Track 1 keeps its first character, unlike tracks 2 and 3.
        MyTrack1 = GetField(Captured, 1, '\r');
        MyTrack2 = WithoutSentinel(GetField(Captured, 2, '\r'));
        MyTrack3 = WithoutSentinel(GetField(Captured, 3, '\r'));
    }
    // A reader that types every track on one line.
    if (!MyTrack1.empty() && MyTrack2.empty()) {
        // Tracks 2 and 3 are cut before track 1 is overwritten, because all three come from the
        // original first line.
        MyTrack2 = GetField(MyTrack1, 2, '?');
        MyTrack3 = GetField(MyTrack1, 3, '?');
        MyTrack1 = GetField(MyTrack1, 1, '?');
    }
}

// ---- TEseek ----

TEseek::TEseek() : CommPort(std::make_unique<TCiaComPort>()) {}

TEseek::~TEseek() = default;

void TEseek::ReadTrack2() {}

void TEseek::EncodeTrack2() {}

void TEseek::SendFields(const THostConnectionPtr& Socket) {
    // A null connection sends nothing.
    if (Socket)
        Socket->Send(FieldListText(FieldNames, FieldVals));
}

void TEseek::TakeFields(const std::vector<std::string>& Lines) {
    // The fields of an earlier read are dropped before the new lines are taken, so names and
    // values keep matching positions.
    FieldNames.clear();
    FieldVals.clear();
    for (const std::string& line : Lines) {
        FieldNames.push_back(GetField(line, 1, '='));
        FieldVals.push_back(GetField(line, 2, '='));
    }
}

std::string FieldListText(const std::vector<std::string>& Names, const std::vector<std::string>& Values) {
    std::string text;
    // Only names drive the loop: values past the last name are ignored, and a missing value goes
    // as "". For example, names {"A","B"} with values {"1"} give "A=1\r\nB=\r\nEOF\r\n".
    for (size_t i = 0; i < Names.size(); ++i)
        text += OneLineValue(Names[i]) + "=" + (i < Values.size() ? OneLineValue(Values[i]) : std::string()) +
                "\r\n";
    text += "EOF\r\n";
    return text;
}

KIOVA_DEVICE_MODELS_FILE(CardReaders)

namespace {

std::unique_ptr<TEncoder> makeIDTech(const TDeviceSetup& Setup) {
    auto reader = std::make_unique<TIDTech>();
    // Sections are 1-based and Index is 0-based, so section 1 reads "licread0" and passes "0" to
    // the agent.
    reader->Index = Setup.Section - 1;
    // An empty StartProgram leaves Starter empty, so StartDetachedProgram is used.
    reader->Starter = Setup.StartProgram;
    return reader;
}

std::unique_ptr<TEncoder> makeEseek(const TDeviceSetup& Setup) {
    // The reader's own line, for its agent; the engine never opens it.
    auto reader = std::make_unique<TEseek>();
    // Only the line settings are stored; the port is not opened here.
    SetDeviceLine(*reader->CommPort, Setup);
    return reader;
}

const TDeviceModelRegistration idTech({
    .Model = TZEVModel::idtech,
    .Name = "Keyboard emulator (IDTech, etc.)",
    .Build = TModelBuild::Desktop,
    .Make = makeIDTech,
});

const TDeviceModelRegistration eSeek({
    .Model = TZEVModel::ESeek,
    .Name = "E-Seek Magstripe/2D Barcode reader",
    .Build = TModelBuild::Desktop,
    .SerialLine = true,
    .Make = makeEseek,
});

} // namespace
