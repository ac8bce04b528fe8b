/*
 * Drives a card reader and encoder through a loaded driver library (TMcpApi). Every request is
 * built in the single TheMCP block and the shared Buf buffer, under RequestLock. A separate
 * TDeviceLock records which thread has the reader open, from OpenInstance or OpenFirstDevice until
 * Close, and Close refuses callers that do not hold it. The expected order is open (find the
 * instance by name, open a handle, green LED), then reads, encodes or track queries, then Close
 * (LED off, handle closed, lock released). The factory at the end does one trial open, eject and
 * close.
 */
#include "devices/IS380.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "devices/DeviceModels.h"
#include "support/SettingsKeys.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

namespace {

// Status byte of the reader (byte 0 of the status reply).
constexpr std::uint8_t StCardPresent = 0x01;
// CheckInserted counts either this bit or StCardPresent, and AllTheWayIn counts this bit alone.
constexpr std::uint8_t StAllTheWayIn = 0x04;
// The only bit CheckEncoding tests. GetEncodeResult reports Success whatever else is set unless
// StEncodeFailed is present.
constexpr std::uint8_t StEncoding = 0x20;
constexpr std::uint8_t StEncodeFailed = 0x40;
// Byte 0 of the track reply: the tracks were not taken.
constexpr std::uint8_t TrNoTracks = 0x02;

// Track reply: lengths in bytes 2..4, the texts one after the other from byte 5 up to byte 299.
constexpr std::size_t TrackDataStart = 5;
// 5 + 295 = 300, so the three texts are read from bytes 5 through 299 and never beyond.
constexpr std::size_t TrackDataSize = 295;

// Encode time limit the reader accepts, and the one used when none is configured (seconds).
constexpr int MaxEncodeTimeout = 60;
// EncodeTrack2 cuts any configured value above 60 to 60 and replaces 0 or less with 15: 90 becomes
// 60, and 0 becomes 15.
constexpr int DefaultEncodeTimeout = 15;

// Characters of track 2 between its sentinels.
constexpr std::size_t MaxTrack2 = 37;

// A library that never ends its instance list is cut off here.
constexpr int MaxInstances = 1024;

// With no callback this does nothing. A throwing callback is swallowed, so the open and release
// steps around it still run.
void Log(const TLogFunction& f, const char* msg) {
    if (!f)
        return;
    try {
        f(msg);
    } catch (...) {
        // A failing log callback must not leave the device lock in the wrong state.
    }
}

} // namespace

// --- device lock ---

TIS380::TDeviceLock::Outcome TIS380::TDeviceLock::TryAcquire() {
    // Never waits. A free lock is taken; otherwise the caller learns whether it already holds the
    // lock or another thread does, and nothing changes.
    std::lock_guard<std::mutex> g(m);
    if (held)
        return owner == std::this_thread::get_id() ? Outcome::HeldByCaller : Outcome::HeldByOther;
    held = true;
    owner = std::this_thread::get_id();
    return Outcome::Taken;
}

// Waits on freed until the lock is released. A thread that already holds it gets HeldByCaller at
// once instead of waiting for itself forever.
TIS380::TDeviceLock::Outcome TIS380::TDeviceLock::Acquire() {
    std::unique_lock<std::mutex> g(m);
    if (held && owner == std::this_thread::get_id())
        return Outcome::HeldByCaller;
    freed.wait(g, [this] { return !held; });
    held = true;
    owner = std::this_thread::get_id();
    return Outcome::Taken;
}

bool TIS380::TDeviceLock::HeldByCaller() const {
    std::lock_guard<std::mutex> g(m);
    return held && owner == std::this_thread::get_id();
}

bool TIS380::TDeviceLock::Held() const {
    std::lock_guard<std::mutex> g(m);
    return held;
}

// The owner is not checked here, so callers decide whether they may release. The notify follows
// the unlock so the woken waiter can take m straight away, and one waiter is woken for one
// release.
void TIS380::TDeviceLock::Release() {
    {
        std::lock_guard<std::mutex> g(m);
        held = false;
        owner = std::thread::id();
    }
    freed.notify_one();
}

// --- requests ---

TIS380::TIS380() {
    // Api() throws on every later request if the library is still not available.
    LoadMcpApi();
}

// Forces the close so a reader opened by any thread is closed and its lock freed. Errors are
// swallowed because a destructor must not throw.
TIS380::~TIS380() {
    try {
        Close(nullptr, true);
    } catch (...) {
    }
}

// Throws EEncoderError naming McpApiLibrary, with the load error appended when there is one.
std::shared_ptr<const TMcpApi> TIS380::Api() const {
    auto api = McpApi();
    if (!api) {
        std::string why = McpApiLoadError();
        throw EEncoderError(std::string("IS380:Driver library ") + McpApiLibrary + " is not loaded" +
                            (why.empty() ? "" : ": " + why));
    }
    return api;
}

// Zeroes every field, so buffer pointers, lengths and the context of an earlier request never
// carry over.
void TIS380::ClearRequest() {
    std::memset(&TheMCP, 0, sizeof TheMCP);
}

// With InLen above 0, Buf is the input. Full offers the whole of Buf for the reply, Empty passes
// Buf with size 0, and None passes no output pointer. The library's status is returned unchecked,
// and DWRESULTCODE is left for the caller. Call falls out of the switch to the last return.
std::uint32_t TIS380::Send(const TMcpApi& api, TEntry Entry, std::uint32_t App, std::uint32_t Cmd,
                           std::uint32_t Prop, std::uint32_t Type, std::uint32_t InLen, TReply Reply) {
    ClearRequest();
    TheMCP.DWAPPLICATIONID = App;
    TheMCP.DWCOMMANDID = Cmd;
    TheMCP.DWPROPERTYID = Prop;
    TheMCP.DWPROPERTYTYPE = Type;
    if (InLen > 0) {
        TheMCP.LPINBUFFER = Buf.data();
        TheMCP.DWINBUFFERLEN = InLen;
    }
    if (Reply != TReply::None) {
        TheMCP.LPOUTBUFFER = Buf.data();
        TheMCP.DWOUTBUFFERSIZE = Reply == TReply::Full ? static_cast<std::uint32_t>(Buf.size()) : 0;
    }
    const TMcpHandle h = Handle;
    switch (Entry) {
    case TEntry::Get:
        return api.Get(h, &TheMCP);
    case TEntry::Set:
        return api.Set(h, &TheMCP);
    case TEntry::Call:
        break;
    }
    return api.Call(h, &TheMCP);
}

// The library status is checked first, then the result code; each message is its prefix text
// followed by the number.
void TIS380::SendChecked(const TMcpApi& api, TEntry Entry, std::uint32_t App, std::uint32_t Cmd,
                         std::uint32_t Prop, std::uint32_t Type, std::uint32_t InLen, TReply Reply,
                         const char* ErrorText, const char* ResultText) {
    const std::uint32_t status = Send(api, Entry, App, Cmd, Prop, Type, InLen, Reply);
    if (status != 0)
        throw EEncoderError(ErrorText + std::to_string(status));
    if (TheMCP.DWRESULTCODE != 0)
        throw EEncoderError(ResultText + std::to_string(TheMCP.DWRESULTCODE));
}

// Returns byte 0 of the status reply, and callers mask the St bits out of it. Any failure throws
// with the given texts.
std::uint8_t TIS380::StatusByte(const TMcpApi& api, const char* ErrorText, const char* ResultText) {
    SendChecked(api, TEntry::Get, 130, 0, 0, 1, 0, TReply::Full, ErrorText, ResultText);
    return Buf[0];
}

std::string TIS380::NameInBuf() {
    Buf.back() = 0; // a name that fills the buffer is cut rather than read past its end
    return reinterpret_cast<const char*>(Buf.data());
}

// The caller must hold RequestLock. There are four input bytes: colour, 50 when flashing or 0, and
// two zeros. Nothing happens without a handle, and the library status is ignored, so a lamp
// failure never fails the operation around it.
void TIS380::SetLEDLocked(const TMcpApi& api, TMcpLEDClr Color, bool Flashing) {
    if (Handle == 0)
        return;
    Buf[0] = static_cast<std::uint8_t>(Color);
    Buf[1] = Flashing ? 50 : 0;
    Buf[2] = 0;
    Buf[3] = 0;
    Send(api, TEntry::Set, 129, 1, 0, 1, 4, TReply::Empty);
}

// Handle is zeroed by exchange before the close, so it never names a closed handle. The close
// status is ignored.
void TIS380::CloseHandleQuietly(const TMcpApi& api) {
    const TMcpHandle h = Handle.exchange(0);
    if (h != 0)
        api.Close(h);
}

// --- opening and closing ---

void TIS380::OpenInstance() {
    OpenInstance(nullptr);
}

// Takes the device lock without waiting and, on success, keeps it held until Close. Instance names
// are enumerated, up to 1024, until one equals InstanceName; a nonzero Enum ends the list. Any
// failure after the lock is taken releases it and rethrows.
void TIS380::OpenInstance(const TLogFunction& LogFunc) {
    if (DeviceLock.TryAcquire() != TDeviceLock::Outcome::Taken) {
        Log(LogFunc, "Could not acquire lock.");
        throw EEncoderError("IS380:Could not acquire lock.");
    }
    try {
        Log(LogFunc, "Acquired lock.");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> g(RequestLock);
        const auto api = Api();
        ClearRequest();
        TheMCP.LPOUTBUFFER = Buf.data();
        TheMCP.DWOUTBUFFERSIZE = static_cast<std::uint32_t>(Buf.size());
        TheMCP.DWCONTEXT = 0;
        bool found = false;
        for (int n = 0; n < MaxInstances && !found; ++n) {
            if (api->Enum(&TheMCP) != 0)
                break;
            // On a match, the name is left in Buf, and Open reads it from there below.
            found = NameInBuf() == InstanceName;
        }
        if (!found)
            throw EEncoderError("IS380:Could not find instance " + InstanceName);
        TheMCP.LPINBUFFER = Buf.data();
        TheMCP.DWINBUFFERLEN = static_cast<std::uint32_t>(Buf.size());
        TMcpHandle h = 0;
        if (api->Open(reinterpret_cast<const char*>(Buf.data()), &h) != 0)
            throw EEncoderError("IS380:Could not open instance " + InstanceName);
        Handle = h;
        if (const std::uint32_t code = TheMCP.DWRESULTCODE; code != 0) {
            // The instance did open: close it again, or it would stay busy with no one to close it.
            CloseHandleQuietly(*api);
            throw EEncoderError("IS380:in Open, MCPSet returned with resultcode " + std::to_string(code));
        }
        SetLEDLocked(*api, TMcpLEDClr::Green, false);
    } catch (...) {
        Log(LogFunc, "Releasing lock...");
        DeviceLock.Release();
        Log(LogFunc, "Lock Released.");
        throw;
    }
}

// A configured instance name must open or OpenInstance throws. Without a name, the first
// enumerated reader is used, and none opening is an error.
void TIS380::OpenForRead() {
    if (!InstanceName.empty())
        OpenInstance();
    else if (!OpenFirstDevice())
        throw EEncoderError("IS380:No reader could be opened.");
}

// Unlike OpenInstance, this waits for the lock, and a thread already holding it is refused. The
// first enumerated name is stored in InstanceName, so later opens by name reach the same reader.
// Returns false without throwing when no instance exists or Open fails; true leaves the lock held.
bool TIS380::OpenFirstDevice() {
    if (DeviceLock.Acquire() != TDeviceLock::Outcome::Taken)
        throw EEncoderError("IS380:Could not acquire lock.");
    bool opened = false;
    try {
        std::lock_guard<std::mutex> g(RequestLock);
        const auto api = Api();
        ClearRequest();
        TheMCP.LPINBUFFER = Buf.data();
        TheMCP.DWINBUFFERLEN = static_cast<std::uint32_t>(Buf.size());
        TheMCP.LPOUTBUFFER = Buf.data();
        TheMCP.DWOUTBUFFERSIZE = static_cast<std::uint32_t>(Buf.size());
        TheMCP.DWCONTEXT = 0;
        if (api->Enum(&TheMCP) == 0) {
            Handle = 0;
            InstanceName = NameInBuf();
            TMcpHandle h = 0;
            if (api->Open(reinterpret_cast<const char*>(Buf.data()), &h) == 0) {
                Handle = h;
                if (const std::uint32_t code = TheMCP.DWRESULTCODE; code != 0) {
                    CloseHandleQuietly(*api);
                    throw EEncoderError("in Open, MCPSet returned with resultcode " + std::to_string(code));
                }
                SetLEDLocked(*api, TMcpLEDClr::Green, false);
                opened = true;
            }
        }
    } catch (...) {
        DeviceLock.Release();
        throw;
    }
    // Nothing opened: the lock is not kept for a caller that might never close.
    if (!opened)
        DeviceLock.Release();
    return opened;
}

void TIS380::CloseDevice() {
    Close(nullptr, false);
}

void TIS380::CloseDevice(const TLogFunction& LogFunc) {
    Close(LogFunc, false);
}

// Force, used by the destructor, closes whatever is open or held even from another thread. Errors
// from the lamp and clearing step are ignored. A library close error is kept and rethrown only
// after Handle is zeroed and the lock released, so a failing close still frees the reader.
void TIS380::Close(const TLogFunction& LogFunc, bool Force) {
    // Only the thread that opened the reader closes it; another thread's close must not end a request
    // that is still running. Destruction closes whatever is open.
    if (!DeviceLock.HeldByCaller() && !(Force && (DeviceLock.Held() || Handle != 0))) {
        if (!Force)
            TraceWrite("IS380: close from a thread that does not hold the reader; nothing closed.");
        return;
    }
    std::exception_ptr closeError;
    if (Handle != 0) {
        std::lock_guard<std::mutex> g(RequestLock);
        try {
            Log(LogFunc, "Turning off LED...");
            SetLEDLocked(*Api(), TMcpLEDClr::Off, false);
            Log(LogFunc, "Clearing Encode Data...");
            ClearEncodeData();
        } catch (...) {
        }
        Log(LogFunc, "Calling MCPClose...");
        try {
            const auto api = Api();
            const TMcpHandle h = Handle.exchange(0);
            api->Close(h);
        } catch (...) {
            closeError = std::current_exception();
        }
        // Also zeroes Handle when Api() threw before the exchange above.
        Handle = 0;
    }
    if (DeviceLock.Held()) {
        Log(LogFunc, "Releasing Lock...");
        DeviceLock.Release();
        Log(LogFunc, "Lock released; done.");
    }
    if (closeError)
        std::rethrow_exception(closeError);
}

// The list is cleared first, so a missing library leaves it empty before Api() throws. At most
// 1024 names are collected.
void TIS380::ListDevices(std::vector<std::string>& List) {
    List.clear();
    std::lock_guard<std::mutex> g(RequestLock);
    const auto api = Api();
    ClearRequest();
    TheMCP.LPOUTBUFFER = Buf.data();
    TheMCP.DWOUTBUFFERSIZE = static_cast<std::uint32_t>(Buf.size());
    TheMCP.DWCONTEXT = 0;
    for (int n = 0; n < MaxInstances && api->Enum(&TheMCP) == 0; ++n)
        List.push_back(NameInBuf());
}

// Only fills TheMCP with application 1 and command 131; no request is sent here.
void TIS380::ClearEncodeData() {
    ClearRequest();
    TheMCP.DWAPPLICATIONID = 1;
    TheMCP.DWCOMMANDID = 131;
}

// --- operations ---

void TIS380::SetLED(TMcpLEDClr Color, bool Flashing) {
    if (Handle == 0)
        return;
    std::lock_guard<std::mutex> g(RequestLock);
    SetLEDLocked(*Api(), Color, Flashing);
}

// False without a handle. Otherwise a status failure throws rather than reading as not encoding.
bool TIS380::CheckEncoding() {
    if (Handle == 0)
        return false;
    std::lock_guard<std::mutex> g(RequestLock);
    return (StatusByte(*Api(), "In CheckEncoding, MCPGet returned with error ",
                       "In CheckEncoding, MCPGet returned with resultcode ") &
            StEncoding) != 0;
}

// No handle check here. Status 0x20 (still encoding) reads as Success; only a set StEncodeFailed
// bit gives Failed.
TMCPEncodeResult TIS380::GetEncodeResult() {
    std::lock_guard<std::mutex> g(RequestLock);
    const std::uint8_t st = StatusByte(*Api(), "In GetEncodeResult, MCPGet returned with error ",
                                       "In GetEncodeResult, MCPGet returned with resultcode ");
    return (st & StEncodeFailed) ? TMCPEncodeResult::Failed : TMCPEncodeResult::Success;
}

// Either bit counts: a status of 0x04 alone reads as inserted.
bool TIS380::CheckInserted() {
    if (Handle == 0)
        return false;
    std::lock_guard<std::mutex> g(RequestLock);
    return (StatusByte(*Api(), "In CheckInserted, MCPGet returned with error ",
                       "In CheckInserted, MCPGet returned with resultcode ") &
            (StCardPresent | StAllTheWayIn)) != 0;
}

bool TIS380::AllTheWayIn() {
    if (Handle == 0)
        return false;
    std::lock_guard<std::mutex> g(RequestLock);
    return (StatusByte(*Api(), "In CheckInserted, MCPGet returned with error ",
                       "In CheckInserted, MCPGet returned with resultcode ") &
            StAllTheWayIn) != 0;
}

void TIS380::FetchTracks() {
    std::lock_guard<std::mutex> g(RequestLock);
    FetchTracksLocked(*Api());
}

// A failed request or a set TrNoTracks bit returns with the stored tracks unchanged. Otherwise the
// lengths in bytes 2..4 slice the texts one after another. For lengths 10, 20 and 5, track 1 is
// bytes 5..14, track 2 is bytes 15..34 and track 3 is bytes 35..39, and promised = 5 + 35 = 40. A
// DWRESPONSELEN of 30 would clear all three tracks.
void TIS380::FetchTracksLocked(const TMcpApi& api) {
    // A short reply must not leave bytes of an earlier request where the tracks are read from, and a
    // failed request leaves whatever an earlier one put into Buf: never read tracks from it.
    Buf.fill(0);
    if (Send(api, TEntry::Call, 1, 129, 0, 0, 0, TReply::Full) != 0)
        return;
    if (Buf[0] & TrNoTracks)
        return;
    const std::string data(reinterpret_cast<const char*>(Buf.data()) + TrackDataStart, TrackDataSize);
    std::size_t at = 0;
    // The start is clamped to the data, and at advances only by what substr really returned, so
    // oversized lengths give shorter texts instead of reading past 295 bytes.
    auto take = [&](std::uint8_t len) {
        const std::size_t from = std::min(at, data.size());
        std::string t = data.substr(from, len);
        at = from + t.size();
        return t;
    };
    std::string t1 = take(Buf[2]), t2 = take(Buf[3]), t3 = take(Buf[4]);
    // A library that says how much it wrote is taken at its word; one that leaves the count at 0 is
    // judged by the bytes alone.
    const std::size_t promised = TrackDataStart + Buf[2] + Buf[3] + Buf[4];
    const std::uint32_t written = TheMCP.DWRESPONSELEN;
    const bool shortCount = written != 0 && written < promised;
    // Because Buf was zero-filled, a track that claims bytes the library never wrote shows a 0
    // inside it.
    const bool zeroByte = (t1 + t2 + t3).find('\0') != std::string::npos;
    if (shortCount || zeroByte || promised > TrackDataStart + TrackDataSize) {
        TraceWrite("IS380: the track reply is short (" + std::to_string(written) + " bytes written, " +
                   std::to_string(promised) + " promised); no tracks.");
        MyTrack1.clear();
        MyTrack2.clear();
        MyTrack3.clear();
        return;
    }
    MyTrack1 = std::move(t1);
    MyTrack2 = std::move(t2);
    MyTrack3 = std::move(t3);
}

// Each query fetches afresh, so reading Track1, Track2 and Track3 sends three requests. A failed
// fetch returns the text stored earlier.
std::string TIS380::QueryTrack1() {
    std::lock_guard<std::mutex> g(RequestLock);
    FetchTracksLocked(*Api());
    return MyTrack1;
}

std::string TIS380::QueryTrack2() {
    std::lock_guard<std::mutex> g(RequestLock);
    FetchTracksLocked(*Api());
    return MyTrack2;
}

std::string TIS380::QueryTrack3() {
    std::lock_guard<std::mutex> g(RequestLock);
    FetchTracksLocked(*Api());
    return MyTrack3;
}

// Sets the green lamp, then sends the enable-read and autoconsume settings named in the error
// texts; either failing throws. No tracks are read here; the QueryTrack calls fetch them.
void TIS380::ReadTrack2() {
    std::lock_guard<std::mutex> g(RequestLock);
    const auto api = Api();
    SetLEDLocked(*api, TMcpLEDClr::Green, false);
    Buf[0] = 1;
    Buf[1] = 0;
    Buf[2] = 0;
    Buf[3] = 0;
    SendChecked(*api, TEntry::Set, 130, 1, 4, 1, 4, TReply::None,
                "In EnableRead, MCPSet returned with error ",
                "In EnableRead, MCPSet returned with resultcode ");
    Buf[0] = 1;
    SendChecked(*api, TEntry::Set, 130, 1, 3, 3, 1, TReply::None,
                "When setting autoconsume, MCPSet returned with error ",
                "When setting autoconsume, MCPSet returned with resultcode ");
}

// Strips one leading ';' and one trailing '?': ";1234=5678?" is sent as the 9 characters
// "1234=5678". The retries, timeout, track and encode-mode requests follow in that order, and the
// lamp flashes green only when all of them got through.
void TIS380::EncodeTrack2() {
    std::lock_guard<std::mutex> g(RequestLock);
    std::string track = MyTrack2;
    if (!track.empty() && track.front() == ';')
        track.erase(0, 1);
    if (!track.empty() && track.back() == '?')
        track.pop_back();
    // Track 2 holds at most 37 characters between its sentinels; the library never sees a longer one.
    if (track.size() > MaxTrack2)
        throw EEncoderError("When setting track2, the track of " + std::to_string(track.size()) +
                            " characters is too long");
    const auto api = Api();

    // Only the low byte is sent: fRetries of 300 goes out as 44.
    Buf[0] = static_cast<std::uint8_t>(fRetries & 0xFF);
    Buf[1] = Buf[2] = Buf[3] = 0;
    SendChecked(*api, TEntry::Set, 130, 1, 5, 1, 4, TReply::Full,
                "When setting retries, MCPSet returned with error ", "When setting retries, resultcode=");

    // The clamped value is written back into fTimeout, so the setting itself changes for later
    // calls.
    if (fTimeout > MaxEncodeTimeout)
        fTimeout = MaxEncodeTimeout;
    if (fTimeout <= 0)
        fTimeout = DefaultEncodeTimeout;
    Buf[0] = static_cast<std::uint8_t>(fTimeout & 0xFF);
    Buf[1] = Buf[2] = Buf[3] = 0;
    SendChecked(*api, TEntry::Set, 130, 1, 7, 1, 4, TReply::Full,
                "When setting timeout, MCPSet returned with error ", "When setting timeout, resultcode=");

    if (Handle == 0)
        throw EEncoderError("Invalid device handle.");

    Buf[0] = 2;
    Buf[1] = 0;
    // The track is at most 37 characters, so the text fills bytes 2..38 and the terminator lands
    // at byte 39 at most. InLen counts the two leading bytes and the text, not the terminator.
    std::memcpy(Buf.data() + 2, track.data(), track.size());
    Buf[2 + track.size()] = 0;
    SendChecked(*api, TEntry::Call, 1, 132, 0, 0, static_cast<std::uint32_t>(track.size() + 2), TReply::Full,
                "When setting track2, MCPCall returned with error ",
                "When setting track2, MCPCall returned with resultcode ");

    // A nonzero status throws, but a nonzero result code is only traced and the encode goes on.
    const std::uint32_t status = Send(*api, TEntry::Call, 130, 131, 0, 0, 0, TReply::Full);
    if (status != 0)
        throw EEncoderError("When setting encode mode, MCPSet returned with error " + std::to_string(status));
    if (const std::uint32_t code = TheMCP.DWRESULTCODE; code != 0)
        TraceWrite("When setting encode mode, MCPSet returned with resultcode " + std::to_string(code) +
                   "...continuing");

    SetLEDLocked(*api, TMcpLEDClr::Green, true);
}

// Sends four zero bytes and ignores the status, so only a missing library makes this throw.
void TIS380::EjectCard() {
    std::lock_guard<std::mutex> g(RequestLock);
    const auto api = Api();
    Buf[0] = Buf[1] = Buf[2] = Buf[3] = 0;
    Send(*api, TEntry::Call, 130, 129, 0, 0, 4, TReply::None);
}

KIOVA_DEVICE_MODELS_FILE(IS380)

namespace {

// Loads the library, reads the instance name and the timeout (default 15), then tries open, eject
// and close. If eject throws, the lock is still held by this thread, so the close in the handler
// frees it. If open fails, the lock is already released and that close only traces. The reader is
// returned either way.
std::unique_ptr<TEncoder> makeIS380(const TDeviceSetup& Setup) {
    namespace K = SettingsKeys;
    LoadMcpApi();
    auto reader = std::make_unique<TIS380>();
    reader->InstanceName = Setup.Settings.ReadString(K::Mag::Section(Setup.Section), K::Mag::Instance, "");
    reader->SetTimeout(Setup.Settings.ReadInteger(K::Device::Section(Setup.Section), K::Device::Timeout, 15));
    // Trial open: a reader that fails it is traced and kept; the lock must not stay held.
    const TLogFunction& log = Setup.Trace;
    log("Opening IS-380 instance " + reader->InstanceName);
    try {
        reader->OpenInstance(log);
        reader->EjectCard();
        reader->CloseDevice(log);
    } catch (const std::exception& e) {
        log(e.what());
        try {
            reader->CloseDevice(log);
        } catch (const std::exception& e2) {
            log(e2.what());
        }
    }
    return reader;
}

// The fields left out keep the defaults of TDeviceModelRegistration.
const TDeviceModelRegistration is380({
    .Model = TZEVModel::Intelli380,
    .Name = "Magtek Intellistripe 380",
    .Keyed = true,
    .Panels = {TConfigPanel::EncoderInstance},
    .Make = makeIS380,
});

} // namespace
