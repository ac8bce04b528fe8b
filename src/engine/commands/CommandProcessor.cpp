#include "engine/commands/CommandProcessor.h"

#include "engine/agentwork/CameraGrab.h"
#include "engine/agentwork/SignatureRoad.h"
#include "engine/commands/HostCommands.h"
#include "engine/host/HostReplies.h"

#include "devices/Encoders.h"
#include "engine/agentwork/LicThreads.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "fetch/SnaporaLink.h"
#include "support/TovyText.h"
#include "support/TovyUtils.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

namespace {

// Characters that may stand between a track's start and end sentinels.
bool track2Text(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '=' || c == ':' || c == '<' || c == '>';
    });
}

std::string threadText(std::uint64_t id) {
    return std::to_string(id);
}

// A command's place in its connection's replies, taken when the command is read: whatever answers it,
// and from whatever thread, its reply goes out after every earlier one of the connection. Command
// names it in the trace should the connection close before its reply; Arrived is when its last byte
// was read from the host.
THostConnectionPtr placeFor(const THostConnectionPtr& Connection, const std::string& Command,
                            TArrivalClock::time_point Arrived = TArrivalClock::now()) {
    return Connection ? Connection->TakeReplyPlace(Command, Arrived) : nullptr;
}

// When the byte at Offset of the input still in B was read from the host. What the steps took from
// B's front is the difference between the size they started with and its size now.
struct TArrivals {
    const TInStr& Buffer;
    std::size_t StartSize;
    TArrivalClock::time_point Of(const std::string& B, std::size_t Offset) const {
        return Buffer.ArrivalOf(StartSize - B.size() + Offset);
    }
};

// Track input: a value code that verifies is encoded as the ticket it holds; any other track goes
// onto a card unchanged (or is refused by the no-encoder device).
void trackInputStep(TEngineState& engine, const THostConnectionPtr& Input, std::string& B, TEncoder& D,
                    const TArrivals& Arrivals) {
    if (B.find('\x03') == std::string::npos && B.find('?') == std::string::npos)
        return;
    size_t s = B.find(';');
    size_t q = B.find('?');
    const THostConnectionPtr Connection =
        placeFor(Input, "track input", Arrivals.Of(B, q == std::string::npos ? B.size() - 1 : q));
    TraceDev("Track 2 in...");
    if (s == std::string::npos || q == std::string::npos)
        return;
    std::string track = q > s ? B.substr(s + 1, q - s - 1) : std::string();
    if (q < s || !track2Text(track)) {
        SendReply(Connection, FailedReply(), "Track input is not a track 2; sending FAILED.");
        B.clear();
        return;
    }
    if (!D.IssuesTickets()) {
        SendReply(Connection, FailedReply(),
                  "The device issues no tickets; track input not taken, sending FAILED.");
        B.clear();
        return;
    }
    B = track;

    if (VerifyTrack2Checksum(B, D.ATMKey)) {
        std::string ticket, digits;
        TMoney amount = 0;
        QDateTime issued;
        DecodeTicketTrack2(B, D.ATMKey, ticket, digits, amount, issued);
        TraceDev("Calling KvEncode...");
        engine.Routes().KvEncode(D, ticket, Connection, amount, issued);
    } else {
        TraceDev("Skipping KvEncode...");
        if (D.AnswersTicketsItself()) {
            TraceDev("Cannot continue...invalid barcode");
            SendReply(Connection, FailedReply(), SendingLine(FailedReply()));
        } else {
            TraceDev("Creating thread...");
            std::uint64_t id = engine.Routes().StartCardWriter(D, B, Connection, false, nullptr);
            TraceDev("Thread " + threadText(id) + " created.");
        }
        if (D.ZkSettings && D.ZkSettings->DoCapture)
            SendSnaporaTrackCapture(engine.SnaporaAddr, engine.SnaporaPort, D.ZkSettings->CamName, B);
    }
    B.clear();
}

void readRequestStep(TEngineState& engine, const THostConnectionPtr& Input, std::string& B, TEncoder& D,
                     int DeviceIndex, const TArrivals& Arrivals) {
    size_t at = B.find("READ\r\n");
    if (at == std::string::npos)
        return;
    const THostConnectionPtr Connection = placeFor(Input, "READ", Arrivals.Of(B, at + 5));
    size_t others = B.size() - 6;
    if (others > 0)
        TraceDev("READ request: " + std::to_string(others) + " other bytes of input dropped with it.");
    std::uint64_t id = engine.Routes().StartLicRead(D, Connection, DeviceIndex);
    TraceDev("License read Thread " + threadText(id) + " created.");
    B.clear();
}

bool held(const THostConnectionPtr& Connection) {
    return Connection && Connection->InputHeld();
}

// A command is answered before the next is taken. True when the loop stopped on an unanswered one:
// that one look decides that the rest waits for the command's release, so a command that ends right
// after it still finds its successors waiting.
bool commandLoop(TEngineState& engine, const THostConnectionPtr& Connection, std::string& B, TEncoder& D,
                 const TArrivals& Arrivals) {
    for (;;) {
        if (held(Connection))
            return true;
        const size_t bang = B.find('!');
        if (bang == std::string::npos)
            return false;
        const THostCommandText C = ReadHostCommand(B.substr(0, bang));
        const THostConnectionPtr place = placeFor(Connection, C.Text, Arrivals.Of(B, bang));
        B.erase(0, bang + 1);
        for (const THostCommand* command : FindHostCommands(C))
            command->Handler(engine, place, C, D);
    }
}

void imageRequestStep(TEngineState& engine, const THostConnectionPtr& Input, std::string& B, TEncoder& D,
                      const TArrivals& Arrivals) {
    const size_t end = B.find("\r\n\r\n");
    if (B.find("GET") == std::string::npos || end == std::string::npos)
        return;
    const THostConnectionPtr Connection = placeFor(Input, "GET", Arrivals.Of(B, end + 3));
    B.clear();
    if (TIdScanner* scanner = D.AsIdScanner()) {
        TraceDev("Timestamp is " + ScanTimeCaptured(*scanner).toString("hh:mm:ss").toStdString());
        engine.Routes().StartLicScan(D, Connection);
    } else if (D.AsFingerprintScanner()) {
        engine.Routes().StartCrossmatch(D, Connection);
    }
}

} // namespace

namespace {

// Relay: the host's text goes to the device's line as it is; the device's output comes back to
// this connection. A line that cannot be opened raises, and the text waits.
void relayInput(const THostConnectionPtr& Connection, std::string& B, TRelayLine& relay) {
    relay.RelayHostText(Connection, B);
    B.clear();
}

} // namespace

namespace {

// LED sign: every MSG value of each command is shown; the sign gives no answer, nor does the engine.
void signRoad(std::string& B, TMessageSign& sign) {
    size_t bang;
    while ((bang = B.find('!')) != std::string::npos) {
        const std::string C = B.substr(0, bang);
        TraceDev("Marquee: processing " + TraceExcerpt(C));
        B.erase(0, bang + 1);
        // Pairs as they stand: a repeated MSG is one more text, not a replacement of the one before.
        const auto pairs = TagPairs(C);
        TraceDev("Var count=" + std::to_string(pairs.size()));
        for (const auto& [name, value] : pairs) {
            if (name != "MSG")
                continue;
            TraceDev("Sending " + TraceExcerpt(value));
            sign.QuickText(value);
        }
    }
}

} // namespace

namespace {

// One input as the steps below see it. Shown: how much of B's front the trace has shown with earlier
// input. RestOfInput: B's front came after commands of the same input, which have been taken out
// already. D: the device, found by the device step.
struct TInput {
    TEngineState& Engine;
    const THostConnectionPtr& Connection;
    std::string& B;
    std::size_t Shown;
    int DeviceIndex;
    bool Resumed;
    bool RestOfInput;
    TArrivals Arrivals;
    TEncoder* D = nullptr;
};

// Done: the input is dealt with; the steps after this one do not run. Held: the step stopped on an
// unanswered command, and what is left waits for its release.
enum class TStep { Next, Done, Held };

TStep terminateRequest(TInput& In) {
    // Only the whole of an input is a terminate request: not the rest of one whose commands before it
    // have been answered.
    if (In.B != "TERMINATE!" || In.RestOfInput)
        return TStep::Next;
    // Only a peer on this machine may end the engine; a serial line is attached to it.
    if (!In.Connection || In.Connection->PeerIsLoopback()) {
        RequestTerminate(In.Engine, "TERMINATE! from " +
                                        (In.Connection ? In.Connection->PeerAddress()
                                                       : std::string("the serial host line")) +
                                        " on device " + std::to_string(In.DeviceIndex));
        return TStep::Done;
    }
    TraceDev("TERMINATE! from " + In.Connection->PeerAddress() + " ignored: not a local peer.");
    In.B.clear();
    return TStep::Done;
}

TStep deviceObject(TInput& In) {
    In.D = In.Engine.Device(In.DeviceIndex);
    if (In.D)
        return TStep::Next;
    TraceDev("Input for device " + std::to_string(In.DeviceIndex) + ", which has no device object; dropped.");
    In.B.clear();
    return TStep::Done;
}

// Each input grabs a frame; the rest of one that waited for its turn is not new input.
TStep frameGrab(TInput& In) {
    TFrameCamera* camera = In.D->AsFrameCamera();
    if (camera && !In.Resumed)
        CameraGrab(placeFor(In.Connection, "frame request"), *camera);
    return TStep::Next;
}

// Device kinds with a road of their own take all of their input.
TStep deviceRoad(TInput& In) {
    if (TRelayLine* relay = In.D->AsRelayLine()) {
        relayInput(In.Connection, In.B, *relay);
        return TStep::Done;
    }
    if (const TSignaturePad* pad = In.D->AsSignaturePad()) {
        SignatureRoad(In.Engine, In.B, *pad, [&In](std::string_view Command) {
            return placeFor(In.Connection, std::string(Command));
        });
        return TStep::Done;
    }
    if (TMessageSign* sign = In.D->AsMessageSign()) {
        signRoad(In.B, *sign);
        return TStep::Done;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Processing on device %d:", In.DeviceIndex);
    TraceDev(line + TraceExcerptOfNew(In.B, In.Shown, In.D->ATMKey));
    return TStep::Next;
}

TStep trackInput(TInput& In) {
    trackInputStep(In.Engine, In.Connection, In.B, *In.D, In.Arrivals);
    return TStep::Next;
}

TStep readRequest(TInput& In) {
    readRequestStep(In.Engine, In.Connection, In.B, *In.D, In.DeviceIndex, In.Arrivals);
    return TStep::Next;
}

TStep commands(TInput& In) {
    return commandLoop(In.Engine, In.Connection, In.B, *In.D, In.Arrivals) ? TStep::Held : TStep::Next;
}

TStep imageRequest(TInput& In) {
    imageRequestStep(In.Engine, In.Connection, In.B, *In.D, In.Arrivals);
    return TStep::Next;
}

// The order in which an input is taken: each step sees what the steps before it left in the buffer.
// While a command is still unanswered, the steps after it leave the input for its turn.
TStep (*const InputSteps[])(TInput&) = {
    terminateRequest, // the whole input "TERMINATE!", on any device
    deviceObject,     // input for a device index with no object is dropped
    frameGrab,        // the camera, before its input takes the general path
    deviceRoad,       // relay, signature pad and sign take all of their input
    trackInput,       // ";" ... "?"
    readRequest,      // "READ" CR LF
    commands,         // each "!"-ended command, looked up in the command table
    imageRequest,     // "GET" ... CR LF CR LF
};

// True when the steps stopped on an unanswered command. Whatever look saw it unanswered decides: its
// release comes after that look, so the input left is marked waiting on that look alone, never on a
// second one that a command ending in between would make false.
bool processBuffer(TInput In) {
    In.Engine.LastInputTime = In.Engine.Now();
    try {
        for (TStep (*step)(TInput&) : InputSteps) {
            const TStep result = step(In);
            if (result == TStep::Held || held(In.Connection))
                return true;
            if (result == TStep::Done)
                return false;
        }
    } catch (const std::exception& e) {
        // The commands after the failing one wait for the next input.
        TraceDev(e.what());
        return held(In.Connection);
    }
    return false;
}

} // namespace

void ProcessInput(TEngineState& Engine, const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex,
                  bool Resumed) {
    // The unfinished rest has been traced with the input that brought it; it is not shown again.
    const std::size_t shown = std::min(Buffer.Traced, Buffer.strData.size());
    const std::size_t before = Buffer.strData.size();
    const bool stoppedOnHeld = processBuffer({Engine, Connection, Buffer.strData, shown, DeviceIndex, Resumed,
                                              Buffer.RestOfInput, TArrivals{Buffer, before}});
    // The steps take input from the front only, or all of it.
    Buffer.Consumed(before - std::min(before, Buffer.strData.size()));
    // What commands were taken from leaves its rest, which is no whole input any more.
    if (Buffer.strData.empty())
        Buffer.RestOfInput = false;
    else if (Buffer.strData.size() < before)
        Buffer.RestOfInput = true;
    Buffer.Traced = Buffer.strData.size();
    Buffer.Waiting = stoppedOnHeld && !Buffer.strData.empty();
}

namespace {

// After processing: an unfinished rest over the cap goes; input that waits stays, up to the cap.
bool afterProcessing(const THostConnectionPtr& Connection, TInStr& Buffer, const std::string& Source,
                     bool Droppable) {
    if (!held(Connection) || Droppable) {
        DropUnfinishedOverCap(Buffer, Source);
        return false;
    }
    return Buffer.strData.size() >= MaxInputBuffer;
}

} // namespace

bool TakeInput(TEngineState& Engine, const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex,
               const std::string& Bytes, const std::string& Source, bool Droppable) {
    Buffer.Append(Bytes, TArrivalClock::now());
    if (held(Connection))
        Buffer.Waiting = true;
    else
        ProcessInput(Engine, Connection, Buffer, DeviceIndex);
    return afterProcessing(Connection, Buffer, Source, Droppable);
}

bool ResumeInput(TEngineState& Engine, const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex,
                 const std::string& Source) {
    if (held(Connection) || !Buffer.Waiting)
        return false;
    Buffer.Waiting = false;
    ProcessInput(Engine, Connection, Buffer, DeviceIndex, true);
    return afterProcessing(Connection, Buffer, Source, false);
}
