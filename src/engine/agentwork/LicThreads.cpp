#include "engine/agentwork/LicThreads.h"
#include "engine/host/HostReplies.h"

#include "devices/CardReaders.h"
#include "devices/DeviceModels.h"
#include "devices/Encoders.h"
#include "devices/IS380.h"
#include "devices/ImageSources.h"
#include "devices/Neuron.h"
#include "engine/state/DeviceFactory.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "support/JpegImage.h"
#include "support/Locations.h"
#include "support/Processlist.h"
#include "support/SettingsStore.h"
#include "support/TovyUtils.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <QImage>
#include <QString>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto CardPoll = 100ms;
constexpr auto FilePoll = 100ms;
constexpr auto ProcessPoll = 200ms;
constexpr auto FingerprintPoll = 200ms;
constexpr auto SettleBeforeEject = 300ms;
constexpr auto EndPause = 100ms;
constexpr qint64 ReuseMs = 15000; // a scan this young is sent again instead of scanning anew

// Exchange files, one name each, shared by every device of a kind.
constexpr const char* ScanImageFile = "scanshell.jpg";
constexpr const char* ScanTextFile = "scanshellocr.txt";
constexpr const char* FingerprintImageFile = "crossmatch.bmp";
constexpr const char* FingerprintResultFile = "crossmatch.txt";

constexpr const char* LicWorkerKind = "request";

// Claims of devices (or device families that share exchange files) with a request in progress.
std::mutex claimsLock;
std::set<std::string> claims;

bool claim(const std::string& key) {
    std::lock_guard<std::mutex> g(claimsLock);
    return claims.insert(key).second;
}

void unclaim(const std::string& key) {
    std::lock_guard<std::mutex> g(claimsLock);
    claims.erase(key);
}

// TimeCaptured is read by the event thread for its trace while a worker may store a new scan.
std::mutex timeLock;

void setTimeCaptured(TScanShell& Scanner, const QDateTime& When) {
    std::lock_guard<std::mutex> g(timeLock);
    Scanner.TimeCaptured = When;
}

// A new scan starts: until it has an image of its own, no earlier person's capture is young.
void forgetCapture(TScanShell& Scanner) {
    setTimeCaptured(Scanner, QDateTime());
    Scanner.TheImage.Clear();
}

std::string hhmmss(const QDateTime& When) {
    return When.toString("hh:mm:ss").toStdString();
}

// A capture young enough to be sent again. One stamped in the future (the clock was set back) is not,
// nor is none at all.
bool fresh(const QDateTime& Captured) {
    if (!Captured.isValid())
        return false;
    const qint64 age = Captured.msecsTo(QDateTime::currentDateTime());
    return age >= 0 && age <= ReuseMs;
}

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// True when the file is gone afterwards.
bool removeFile(const std::string& File) {
    return ::unlink(File.c_str()) == 0 || errno == ENOENT;
}

// Existence test of a file an agent writes; an error counts as not yet.
bool fileExists(const std::string& File) {
    std::error_code ec;
    return std::filesystem::exists(File, ec);
}

// The whole file; false when it cannot be opened.
bool readWhole(const std::string& File, std::string& Text) {
    const int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    Text.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            Text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const bool ok = n == 0;
        ::close(fd);
        return ok;
    }
}

// The lines of a text file as a string list reads them: CR LF, LF or CR end a line, and a last line
// without an end still counts.
std::vector<std::string> splitLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n')
            continue;
        lines.push_back(Text.substr(start, i - start));
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < Text.size())
        lines.push_back(Text.substr(start));
    return lines;
}

// Loads a scan the agent wrote into Image; only data that decodes as a JPEG is taken, so that a
// broken file is never sent as a scan.
bool loadScan(const std::string& File, TJPEGImage& Image, std::string& Error) {
    std::string data;
    if (!readWhole(File, data)) {
        Error = "cannot read " + File;
        return false;
    }
    QImage check;
    if (!DecodeJpegData(data, check, Error))
        return false;
    Image.LoadFromData(std::move(data));
    return true;
}

// The settings section number, less one, of the device at DeviceIndex: the device index counts only
// the devices this build serves, while an agent finds its device's settings by section. The device
// index itself when the settings do not tell.
int sectionLessOne(int DeviceIndex) {
    TEngineState& engine = Engine();
    if (!engine.Settings)
        return DeviceIndex;
    TSettingsStore& s = *engine.Settings;
    const int devices = s.ReadInteger("Settings", "Devices", 0);
    int position = 0;
    for (int i = 1; i <= devices; ++i) {
        const std::string section = std::to_string(i);
        const int model = s.ReadInteger("Device" + section, "Model", 1) & 0xFF;
        const bool desktop = ServedByDesktop(model, s.ReadBool("Device" + section, "PrintFlag", false));
        if (desktop == engine.IsService || !HasDeviceClass(model))
            continue;
        if (position == DeviceIndex)
            return i - 1;
        ++position;
    }
    return DeviceIndex;
}

// The claim of a device: the exchange files of ID scanners and E-Seek readers are one family, those of
// fingerprint scanners another; every other device is claimed alone.
std::string claimKeyOf(const TEncoder& Device) {
    const std::string family = Device.ExchangeFamily();
    if (!family.empty())
        return "exchange:" + family;
    return "device:" + std::to_string(reinterpret_cast<std::uintptr_t>(&Device));
}

} // namespace

int RunningLicThreads() {
    return Workers::Running(LicWorkerKind);
}

QDateTime ScanTimeCaptured(const TScanShell& Scanner) {
    std::lock_guard<std::mutex> g(timeLock);
    return Scanner.TimeCaptured;
}

// ---- TLicThreadBase ----

TLicThreadBase::TLicThreadBase(THostConnectionPtr Socket, std::string ClaimKey)
    : MySocket(std::move(Socket)), Waits(Engine().Routes().LicWaits()), claimKey(std::move(ClaimKey)) {}

TLicThreadBase::~TLicThreadBase() {
    if (claimed)
        unclaim(claimKey);
}

std::uint64_t TLicThreadBase::Start(std::unique_ptr<TLicThreadBase> Worker, const char* What) {
    const THostConnectionPtr host = Worker->MySocket;
    const std::string failure = Worker->FailureReply();
    if (!claim(Worker->claimKey)) {
        TraceWrite(std::string(What) + ": the device is busy with another request; refused.");
        if (host)
            host->Send(failure);
        return 0;
    }
    Worker->claimed = true;

    try {
        return Workers::Start(LicWorkerKind, [self = std::move(Worker)] {
            self->ThreadID = Workers::ThreadID();
            try {
                self->Execute();
            } catch (...) {
                self->ThreadTrace("***Error: " + errorText(std::current_exception()));
            }
        });
    } catch (const std::exception& e) {
        // The worker went with the thread that could not be made (its claim with it).
        TraceWrite(std::string("***Error starting ") + What + ": " + e.what());
        if (host)
            host->Send(failure);
        return 0;
    }
}

void TLicThreadBase::ThreadTrace(const std::string& Msg) const {
    TraceWrite(std::to_string(ThreadID) + ": " + Msg);
}

void TLicThreadBase::Send(const std::string& Text) {
    replied = true;
    if (!MySocket)
        return;
    try {
        MySocket->Send(Text);
    } catch (const std::exception& e) {
        ThreadTrace(std::string("Error sending: ") + e.what());
    }
}

void TLicThreadBase::FailUnlessReplied() {
    if (replied)
        return;
    if (MySocket)
        ThreadTrace("Sending the failure reply.");
    Send(FailureReply());
}

bool TLicThreadBase::StartAgent(const std::string& Name, const std::vector<std::string>& Args,
                                TAgentRun& Run) {
    const std::string program = Locations::ProgramDir() + Name;
    bool started = false;
    try {
        started = Run.Start(program, Args);
    } catch (const std::exception& e) {
        ThreadTrace("***Error: " + std::string(e.what()));
    }
    if (!started)
        ThreadTrace("***Error: could not start " + program);
    return started;
}

void TLicThreadBase::EndAgent(const TAgentRun& Run) {
    if (!Run.Running())
        return;
    ThreadTrace("The agent did not finish in time; ending it.");
    if (!Run.End())
        ThreadTrace("***Error: the agent could not be ended.");
}

void TLicThreadBase::Nap(std::chrono::milliseconds Time) {
    std::this_thread::sleep_for(Time);
}

// ---- TLicReadThread ----

TLicReadThread::TLicReadThread(TEncoder& Encoder, THostConnectionPtr Socket, int EncoderIndex)
    : TLicThreadBase(std::move(Socket), claimKeyOf(Encoder)), fEncoderIndex(EncoderIndex),
      AgentNumber(EncoderIndex), MyEncoder(Encoder) {}

std::uint64_t TLicReadThread::Create(TEncoder& Encoder, THostConnectionPtr Socket, int EncoderIndex) {
    std::unique_ptr<TLicReadThread> worker(new TLicReadThread(Encoder, std::move(Socket), EncoderIndex));
    if (Encoder.ReadRoad() == TReadRoad::EseekAgent)
        worker->AgentNumber = sectionLessOne(EncoderIndex);
    return Start(std::move(worker), "the licence read");
}

void TLicReadThread::SendResults(const std::string& Track1, const std::string& Track2,
                                 const std::string& Track3, const THostConnectionPtr& Socket) {
    std::vector<std::string> names, values;
    ParseMagstripeDL(names, values, Track1, Track2, Track3);
    if (Socket)
        Socket->Send(FieldListText(names, values));
}

void TLicReadThread::Execute() {
    ThreadTrace("Entering Execute");
    const TReadRoad road = MyEncoder.ReadRoad();
    auto* is380 = road == TReadRoad::DriverCard ? static_cast<TIS380*>(&MyEncoder) : nullptr;
    bool opened = false;

    try {
        switch (road) {
        case TReadRoad::SerialCard:
            ThreadTrace("Reader is Neuron");
            CardPath();
            break;
        case TReadRoad::DriverCard:
            ThreadTrace("Reader is IS380");
            if (!is380->InstanceName.empty()) {
                is380->OpenInstance();
            } else if (!is380->OpenFirstDevice()) {
                throw EEncoderError("IS380:No reader could be opened.");
            }
            opened = true;
            CardPath();
            break;
        case TReadRoad::EseekAgent:
        case TReadRoad::IdScanAgent:
            try {
                if (road == TReadRoad::EseekAgent)
                    EseekPath();
                else
                    ScanShellPath();
            } catch (...) {
                ThreadTrace("***Error: " + errorText(std::current_exception()));
                FailUnlessReplied();
            }
            return;
        case TReadRoad::Card:
            CardPath();
            break;
        case TReadRoad::None:
            break;
        }
    } catch (...) {
        // Licence data that cannot be decoded ends here too: the host is told there are no fields.
        ThreadTrace("***Error: " + errorText(std::current_exception()));
        FailUnlessReplied();
    }
    ReleaseSocket();

    if (opened && is380) {
        try {
            ThreadTrace("Ejecting card.");
            is380->EjectCard();
        } catch (...) {
            ThreadTrace("***Error: " + errorText(std::current_exception()));
        }
    }
    Nap(EndPause);
    try {
        if (is380) {
            if (opened) {
                ThreadTrace("Closing device.");
                is380->CloseDevice();
            }
        } else {
            MyEncoder.CloseDevice();
        }
    } catch (...) {
        ThreadTrace("***Error closing device: " + errorText(std::current_exception()));
    }
    ThreadTrace("Thread terminating.");
}

void TLicReadThread::CardPath() {
    const TReadRoad road = MyEncoder.ReadRoad();
    auto* is380 = road == TReadRoad::DriverCard ? static_cast<TIS380*>(&MyEncoder) : nullptr;
    // The serial reader reads all three tracks itself and reports while it is busy.
    const bool serial = road == TReadRoad::SerialCard;
    if (road == TReadRoad::Card)
        ThreadTrace("Reader is IDTech");

    // Tracks of an earlier card must never answer this read. The serial reader clears its own when
    // the read starts, under its lock: a card write may still hold it, with its image in track 2.
    // The read's waits are its own (Waits): the device's Retries and Timeout, which a card write
    // reads, stay as they are.
    if (!serial) {
        MyEncoder.SetTrack1("");
        MyEncoder.SetTrack2("");
        MyEncoder.SetTrack3("");
    }
    MyEncoder.EjectCard();

    auto until = Clock::now() + Waits.Card;
    while (MyEncoder.CardInserted() && Clock::now() < until)
        Nap(CardPoll);

    MyEncoder.ReadLicenceTracks();
    until = Clock::now() + Waits.Card;

    if (serial) {
        while (MyEncoder.Encoding() && Clock::now() < until)
            Nap(CardPoll);
    }
    if (is380) {
        bool in = is380->AllTheWayIn();
        while (!in && Clock::now() < until) {
            Nap(CardPoll);
            in = is380->AllTheWayIn();
        }
        // Taken while the card is still in the reader: the reader gives no tracks once it is out.
        if (in)
            is380->FetchTracks();
        Nap(SettleBeforeEject);
        is380->EjectCard();
        while (MyEncoder.CardInserted() && Clock::now() < until)
            Nap(CardPoll);
    }

    const std::string track2 = MyEncoder.Track2();
    const std::string track1 = MyEncoder.Track1();
    const std::string track3 = MyEncoder.Track3();

    if (!MySocket) {
        Replied();
        return;
    }
    if (!track1.empty()) {
        ThreadTrace("Sending the licence fields.");
        SendResults(track1, track2, track3, MySocket);
    } else {
        ThreadTrace("No track 1; sending EOF.");
        MySocket->Send(ReadEndReply());
    }
    Replied();
}

void TLicReadThread::EseekPath() {
    auto& reader = static_cast<TEseek&>(MyEncoder);
    ThreadTrace("Reader is ESeek");
    const std::string dir = GetTempDir();
    if (dir.empty()) {
        ThreadTrace("***Error: no private exchange folder.");
        FailUnlessReplied();
        return;
    }
    const std::string text = dir + ScanTextFile;

    ThreadTrace("Deleting file...");
    if (!removeFile(text) || fileExists(text)) {
        // A file that stays could be an earlier licence's fields.
        ThreadTrace("COULD NOT DELETE FILE!!!");
        FailUnlessReplied();
        return;
    }
    ThreadTrace("Deleted.");

    ThreadTrace("Executing pelvana.exe");
    TAgentRun run;
    if (!StartAgent("pelvana", {std::to_string(AgentNumber), text}, run)) {
        FailUnlessReplied();
        return;
    }
    if (!run.WaitForEnd(Waits.EseekProcess, ProcessPoll))
        EndAgent(run);

    std::string content;
    if (!readWhole(text, content)) {
        ThreadTrace("***Timeout while waiting for results.");
        FailUnlessReplied();
        ThreadTrace("Done.");
        return;
    }
    ThreadTrace("Preparing results");
    reader.FieldNames.clear();
    reader.FieldVals.clear();
    for (const std::string& line : splitLines(content)) {
        reader.FieldNames.push_back(GetField(line, 1, '='));
        reader.FieldVals.push_back(GetField(line, 2, '='));
    }
    ThreadTrace("Closing and deleting file");
    removeFile(text);
    ThreadTrace("Sending results");
    reader.SendFields(MySocket);
    Replied();
    ReleaseSocket();
    ThreadTrace("Done.");
}

void TLicReadThread::ScanShellPath() {
    auto& scanner = static_cast<TScanShell&>(MyEncoder);
    ThreadTrace("Reader is ScanShell");
    ThreadTrace("Last Scan at " + hhmmss(ScanTimeCaptured(scanner)));
    if (fresh(ScanTimeCaptured(scanner)) && !scanner.Lines.empty()) {
        ThreadTrace("Sending the last scan's fields.");
        scanner.SendFields(MySocket);
        Replied();
        return;
    }

    const std::string dir = GetTempDir();
    if (dir.empty()) {
        ThreadTrace("***Error: no private exchange folder.");
        FailUnlessReplied();
        return;
    }
    const std::string image = dir + ScanImageFile;
    const std::string text = dir + ScanTextFile;

    ThreadTrace("Deleting file...");
    // Files left from an earlier scan must never be taken for this one.
    if (!removeFile(text) || fileExists(text) || !removeFile(image)) {
        ThreadTrace("COULD NOT DELETE FILE!!!");
        FailUnlessReplied();
        return;
    }
    // Fields and the capture of an earlier person are not an answer to this request, nor to a GET
    // that follows it.
    scanner.Lines.clear();
    forgetCapture(scanner);

    TAgentRun run;
    if (!StartAgent("tessaro", {image, text, std::to_string(scanner.DefaultRegion)}, run)) {
        FailUnlessReplied();
        return;
    }
    // The agent writes the text file after the image: the scan is complete once it is there. An
    // agent that ends without it has failed, and the host is answered at once.
    if (!run.WaitForFile(text, Waits.ScanText, FilePoll))
        EndAgent(run);

    std::string content;
    if (fileExists(text) && readWhole(text, content)) {
        scanner.Lines = splitLines(content);
        ThreadTrace("OCR data found.");
    }
    removeFile(text);

    bool captured = false;
    if (fileExists(image)) {
        std::string error;
        if (loadScan(image, scanner.TheImage, error)) {
            captured = true;
            ThreadTrace("Image loaded; time stamp.");
            setTimeCaptured(scanner, QDateTime::currentDateTime());
        } else {
            ThreadTrace("***Error: the scanned image cannot be used: " + error);
        }
        removeFile(image);
    }

    scanner.SendFields(MySocket);
    Replied();
    // Fields outlive the request only together with their image, as one scan to reuse.
    if (!captured)
        scanner.Lines.clear();
}

// ---- TLicScanThread ----

TLicScanThread::TLicScanThread(TScanShell& TheScanner, THostConnectionPtr Socket)
    : TLicThreadBase(std::move(Socket), claimKeyOf(TheScanner)), Scanner(TheScanner) {}

std::uint64_t TLicScanThread::Create(TScanShell& TheScanner, THostConnectionPtr Socket) {
    return Start(std::unique_ptr<TLicThreadBase>(new TLicScanThread(TheScanner, std::move(Socket))),
                 "the ID scan");
}

bool TLicScanThread::CreateOn(TEncoder& Device, THostConnectionPtr Socket) {
    if (Device.ImageRoad() != TImageRoad::IdScan)
        return false;
    Create(static_cast<TScanShell&>(Device), std::move(Socket));
    return true;
}

void TLicScanThread::Execute() {
    try {
        ThreadTrace("Entering TLicScanThread.Execute");
        ThreadTrace("Last Scan at " + hhmmss(ScanTimeCaptured(Scanner)));
        if (fresh(ScanTimeCaptured(Scanner))) {
            ThreadTrace("Sending old image.");
            Scanner.SendImage(MySocket);
            Replied();
        } else {
            ThreadTrace("Performing new scan.");
            Scanner.Lines.clear();
            forgetCapture(Scanner);
            const std::string dir = GetTempDir();
            if (dir.empty())
                throw std::runtime_error("no private exchange folder");
            const std::string image = dir + ScanImageFile;
            // A file left from an earlier scan must never be sent as this one.
            if (!removeFile(image))
                throw std::runtime_error("could not delete " + image);

            TAgentRun run;
            if (StartAgent("tessaro", {image, "NOOCR"}, run)) {
                if (!run.WaitForEnd(Waits.ScanProcess, ProcessPoll))
                    EndAgent(run);
                if (fileExists(image)) {
                    std::string error;
                    const bool loaded = loadScan(image, Scanner.TheImage, error);
                    removeFile(image);
                    if (loaded) {
                        ThreadTrace("Image loaded.");
                        setTimeCaptured(Scanner, QDateTime::currentDateTime());
                        Scanner.SendImage(MySocket);
                        Replied();
                    } else {
                        ThreadTrace("***Error: the scanned image cannot be used: " + error);
                        Send(ImageEndReply());
                    }
                }
            } else {
                FailUnlessReplied();
            }
        }
    } catch (...) {
        ThreadTrace("***Error: " + errorText(std::current_exception()));
        FailUnlessReplied();
    }
    ReleaseSocket();
    Nap(EndPause);
    ThreadTrace("Thread terminating.");
}

// ---- TCrossmatchThread ----

TCrossmatchThread::TCrossmatchThread(TCrossmatch& TheScanner, THostConnectionPtr Socket)
    : TLicThreadBase(std::move(Socket), claimKeyOf(TheScanner)), Scanner(TheScanner) {}

std::uint64_t TCrossmatchThread::Create(TCrossmatch& TheScanner, THostConnectionPtr Socket) {
    return Start(std::unique_ptr<TLicThreadBase>(new TCrossmatchThread(TheScanner, std::move(Socket))),
                 "the fingerprint request");
}

bool TCrossmatchThread::CreateOn(TEncoder& Device, THostConnectionPtr Socket) {
    if (Device.ImageRoad() != TImageRoad::Fingerprint)
        return false;
    Create(static_cast<TCrossmatch&>(Device), std::move(Socket));
    return true;
}

void TCrossmatchThread::Execute() {
    try {
        const std::string dir = GetTempDir();
        if (dir.empty())
            throw std::runtime_error("no private exchange folder");
        const std::string image = dir + FingerprintImageFile;
        const std::string result = dir + FingerprintResultFile;
        // Neither an earlier result word nor an earlier fingerprint may answer this request.
        if (!removeFile(result) || !removeFile(image))
            throw std::runtime_error("could not delete the fingerprint agent's files");
        ThreadTrace("Entering TCrossmatchThread.Execute");

        TAgentRun run;
        if (StartAgent("dactyra", {image, result}, run)) {
            if (!run.WaitForFile(result, Waits.FingerprintFile, FingerprintPoll))
                EndAgent(run);

            std::string word;
            const bool answered = readWhole(result, word);
            word = Trim(GetField(word, 1, '\n'));
            if (!answered)
                ThreadTrace("***Timeout while waiting for the fingerprint.");
            else
                ThreadTrace("Fingerprint agent result: " + word);

            if (answered && (word == "SKIP" || word == "CANCEL")) {
                // The person went on without a fingerprint: nothing to send.
                removeFile(image);
            } else if (answered && word == "SUCCESS" && fileExists(image)) {
                QImage picture;
                const bool loaded = picture.load(QString::fromStdString(image), "BMP");
                removeFile(image);
                if (loaded) {
                    Scanner.TheImage = picture;
                    ThreadTrace("Image loaded.");
                    Scanner.SendImage(MySocket);
                    Replied();
                } else {
                    ThreadTrace("***Error: the fingerprint image cannot be loaded.");
                    Send(ImageEndReply());
                }
            } else {
                // FAILED, TIMEOUT, no answer in time, or a success without its image.
                removeFile(image);
                FailUnlessReplied();
            }
        } else {
            FailUnlessReplied();
        }
    } catch (...) {
        ThreadTrace("***Error: " + errorText(std::current_exception()));
        FailUnlessReplied();
    }
    ReleaseSocket();
    Nap(EndPause);
    ThreadTrace("Thread terminating.");
}
