#include "engine/commands/CommandProcessor.h"

#include "devices/Encoders.h"
#include "engine/agentwork/CameraGrab.h"
#include "engine/agentwork/SignatureRoad.h"
#include "engine/commands/HostInput.h"
#include "engine/state/EngineState.h"
#include "support/ThreadRole.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>
#include <string_view>

namespace {

// A piece's place in its connection's replies, taken when the piece is read: whatever answers it,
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

bool held(const THostConnectionPtr& Connection) {
    return Connection && Connection->InputHeld();
}

// Relay: the host's text goes to the device's line as it is; the device's output comes back to
// this connection. A line that cannot be opened raises, and the text waits.
void relayInput(const THostConnectionPtr& Connection, std::string& B, TRelayLine& relay) {
    relay.RelayHostText(Connection, B);
    B.clear();
}

// LED sign: every MSG value of each command is shown; the sign gives no answer, nor does the engine.
void signRoad(std::string& B, TMessageSign& sign) {
    size_t bang;
    while ((bang = B.find('!')) != std::string::npos) {
        const std::string C = B.substr(0, bang);
        TraceDev("Marquee: processing " + TraceExcerpt(C));
        B.erase(0, bang + 1);
        // Pairs as they stand: a repeated MSG is one more text, not a replacement of the one before.
        const THostCommand command = ReadHostCommand(C);
        TraceDev("Var count=" + std::to_string(command.Pairs.List.size()));
        for (const auto& [name, value] : command.Pairs.List) {
            if (name != "MSG")
                continue;
            TraceDev("Sending " + TraceExcerpt(value));
            sign.QuickText(value);
        }
    }
}

// One input as the steps below see it. Shown: how much of B's front the trace has shown with earlier
// input. RestOfInput: B's front came after commands of the same input, which have been taken out
// already. D: the device, found once the whole-input rows have been looked at.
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

// Done: the input is dealt with; nothing after this step runs. Held: the step stopped on an
// unanswered command, and what is left waits for its release.
enum class TStep { Next, Done, Held };

void handOn(TInput& In, const THostInputRow& Row, const THostPiece& Piece) {
    Row.Handler({In.Engine, In.Connection, In.B, In.D, In.DeviceIndex}, Piece);
}

TStep wholeInput(TInput& In, const THostInputRow& Row) {
    // Only the whole of an input: not the rest of one whose commands before it have been answered.
    if (In.B != Row.Name || In.RestOfInput)
        return TStep::Next;
    handOn(In, Row, {});
    return TStep::Done;
}

// The device the general path carries the input out with.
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

// What runs once the whole-input rows have been looked at, before the general path's rows.
TStep (*const DeviceSteps[])(TInput&) = {
    deviceObject, // input for a device index with no object is dropped
    frameGrab,    // the camera, before its input takes the general path
    deviceRoad,   // relay, signature pad and sign take all of their input
};

// A ";" and a "?" anywhere in the input: the text between the first of each is the track, and the
// rest of the input goes with it. A "?" before the ";" leaves no track 2 between them: the text from
// one to the other, both included, is refused as any other.
TStep track(TInput& In, const THostInputRow& Row) {
    std::string& B = In.B;
    if (B.find('\x03') == std::string::npos && B.find('?') == std::string::npos)
        return TStep::Next;
    const size_t s = B.find(';');
    const size_t q = B.find('?');
    THostPiece piece{
        placeFor(In.Connection, Row.Name, In.Arrivals.Of(B, q == std::string::npos ? B.size() - 1 : q)), {}};
    TraceDev("Track 2 in...");
    if (s == std::string::npos || q == std::string::npos)
        return TStep::Next;
    piece.Command.Text = q > s ? B.substr(s + 1, q - s - 1) : B.substr(q, s - q + 1);
    B.clear();
    handOn(In, Row, piece);
    return TStep::Next;
}

// "READ" CR LF anywhere in the input: the rest of the input goes with it.
TStep readRequest(TInput& In, const THostInputRow& Row) {
    std::string& B = In.B;
    const size_t at = B.find("READ\r\n");
    if (at == std::string::npos)
        return TStep::Next;
    const THostPiece piece{placeFor(In.Connection, Row.Name, In.Arrivals.Of(B, at + 5)), {}};
    const size_t others = B.size() - 6;
    if (others > 0)
        TraceDev("READ request: " + std::to_string(others) + " other bytes of input dropped with it.");
    B.clear();
    handOn(In, Row, piece);
    return TStep::Next;
}

// Each "!"-ended command, read once and carried out at every command row it is found at, is answered
// before the next is taken. Held when the loop stopped on an unanswered one: that one look decides
// that the rest waits for the command's release, so a command that ends right after it still finds
// its successors waiting.
TStep commands(TInput& In, std::span<const THostInputRow> CommandRows) {
    for (;;) {
        if (held(In.Connection))
            return TStep::Held;
        const size_t bang = In.B.find('!');
        if (bang == std::string::npos)
            return TStep::Next;
        THostPiece piece{nullptr, ReadHostCommand(In.B.substr(0, bang))};
        piece.Place = placeFor(In.Connection, piece.Command.Text, In.Arrivals.Of(In.B, bang));
        In.B.erase(0, bang + 1);
        for (const THostInputRow& row : CommandRows)
            if (CommandFoundAt(row, piece.Command))
                handOn(In, row, piece);
    }
}

// "GET" and an empty line in what is left: the rest goes with it.
TStep imageRequest(TInput& In, const THostInputRow& Row) {
    std::string& B = In.B;
    const size_t end = B.find("\r\n\r\n");
    if (B.find("GET") == std::string::npos || end == std::string::npos)
        return TStep::Next;
    const THostPiece piece{placeFor(In.Connection, Row.Name, In.Arrivals.Of(B, end + 3)), {}};
    B.clear();
    handOn(In, Row, piece);
    return TStep::Next;
}

bool isCommandRow(const THostInputRow& Row) {
    return Row.Kind == THostInputKind::Word || Row.Kind == THostInputKind::Pair;
}

// Looks for the rows at Rows' front: a run of command rows is looked at as one step.
TStep lookFor(TInput& In, std::span<const THostInputRow>& Rows) {
    const THostInputRow& row = Rows.front();
    if (isCommandRow(row)) {
        const auto end = std::find_if_not(Rows.begin(), Rows.end(), isCommandRow);
        const std::span<const THostInputRow> commandRows(Rows.begin(), end);
        Rows = Rows.subspan(commandRows.size());
        return commands(In, commandRows);
    }
    Rows = Rows.subspan(1);
    switch (row.Kind) {
    case THostInputKind::WholeInput:
        return wholeInput(In, row);
    case THostInputKind::Track:
        return track(In, row);
    case THostInputKind::ReadRequest:
        return readRequest(In, row);
    case THostInputKind::ImageRequest:
        return imageRequest(In, row);
    default:
        return TStep::Next;
    }
}

// The input is looked at in the order of the rows, each seeing what the ones before it left: the
// whole-input rows on any device, then the device's own road or, for the general path, the rest.
// While a command is still unanswered, what comes after it is left for its turn. True when the look
// stopped on an unanswered command. Whatever look saw it unanswered decides: its release comes after
// that look, so the input left is marked waiting on that look alone, never on a second one that a
// command ending in between would make false.
bool processBuffer(TInput In) {
    In.Engine.LastInputTime = In.Engine.Now();
    try {
        std::span<const THostInputRow> rows = HostInputRows();
        std::span<TStep (*const)(TInput&)> deviceSteps = DeviceSteps;
        while (!rows.empty()) {
            TStep result;
            if (rows.front().Kind != THostInputKind::WholeInput && !deviceSteps.empty()) {
                result = deviceSteps.front()(In);
                deviceSteps = deviceSteps.subspan(1);
            } else {
                result = lookFor(In, rows);
            }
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
    ExpectThread(TThreadRole::Event);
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
    ExpectThread(TThreadRole::Event);
    Buffer.Append(Bytes, TArrivalClock::now());
    if (held(Connection))
        Buffer.Waiting = true;
    else
        ProcessInput(Engine, Connection, Buffer, DeviceIndex);
    return afterProcessing(Connection, Buffer, Source, Droppable);
}

bool ResumeInput(TEngineState& Engine, const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex,
                 const std::string& Source) {
    ExpectThread(TThreadRole::Event);
    if (held(Connection) || !Buffer.Waiting)
        return false;
    Buffer.Waiting = false;
    ProcessInput(Engine, Connection, Buffer, DeviceIndex, true);
    return afterProcessing(Connection, Buffer, Source, false);
}
