/*
 * Drives the serial card reader/encoder through a link exchange. Starting an operation records its
 * command and sends ENQ, and each chunk of line data then moves HandleNeuronInput's state machine
 * (setup ACK, command frame, packet ACK, reply) until AdvanceNeuronMode decides the outcome. A
 * write sends two set-up commands, each acknowledged, before its CWC frame with the track-2 image.
 * Lock guards the link state, tracks and owner shared by the caller's thread and the event thread,
 * and the caller polls the atomic fEncodeResult.
 */
#include "devices/Neuron.h"

#include "devices/DeviceModels.h"
#include "support/SettingsKeys.h"
#include "support/SettingsStore.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

namespace {

bool contains(const std::string& s, char c) {
    return s.find(c) != std::string::npos;
}

} // namespace

TNeuron::TNeuron() : CommPort(std::make_unique<TCiaComPort>()) {
    attachHandler();
}

TNeuron::~TNeuron() {
    CommPort->SetOnDataAvailable(nullptr);
    try {
        CommPort->SetOpen(false);
    } catch (const std::exception& e) {
        TraceWrite(std::string("Neuron: closing the line: ") + e.what());
    }
}

void TNeuron::attachHandler() {
    CommPort->SetOnDataAvailable([this](TCiaComPort* Sender) { HandleNeuronInput(Sender); });
}

// Example: the body "A" plus ETX gives 0x41 ^ 0x03 = 0x42; an empty text gives 0.
char TNeuron::NeuronLrc(const std::string& S) {
    char lrc = 0;
    for (char c : S)
        lrc = static_cast<char>(lrc ^ c);
    return lrc;
}

void TNeuron::SendToNeuron(const std::string& S) {
    CommPort->SendStr(S);
}

void TNeuron::sendFrame(const std::string& Command) {
    const std::string body = Command + ETX;
    SendToNeuron(STX + body + NeuronLrc(body));
}

// Fields first, then the handler, the open and the ENQ, so that no reply meets half-set fields.
void TNeuron::commonStart(const std::string& Command, TDeviceMode Mode, bool ClearInput) {
    std::lock_guard<std::mutex> l(Lock);
    const std::thread::id me = std::this_thread::get_id();
    // The thread that already holds the device, as after TakeDevice, may start again; any other
    // thread is refused at once rather than made to wait.
    if (Active && Owner != me)
        throw EEncoderError("Device busy.");
    Active = true;
    Owner = me;
    // Nothing of an earlier operation may answer this one; an encode keeps the image it writes.
    MyTrack1.clear();
    MyTrack3.clear();
    if (Mode == TDeviceMode::Reading)
        MyTrack2.clear();
    DataOut = Command;
    fDeviceMode = Mode;
    if (ClearInput)
        DataIn.clear();
    // Reset before the state and the ENQ, so a poller never sees the previous operation's outcome
    // once this start returns.
    fEncodeResult.store(TMCPEncodeResult::Waiting);
    fDeviceState = TDeviceState::WaitSetupAck;
    attachHandler();
    try {
        CommPort->SetOpen(true);
        SendToNeuron(std::string(1, ENQ));
    } catch (...) {
        Active = false;
        Freed.notify_all();
        throw;
    }
}

void TNeuron::ReadTrack2() {
    commonStart("CRG010", TDeviceMode::Reading, true);
}

void TNeuron::ReadTrack123() {
    commonStart("CRG111", TDeviceMode::Reading, true);
}

void TNeuron::EncodeTrack2() {
    commonStart("CHMF", TDeviceMode::SetHoldFront, false);
}

bool TNeuron::CheckEncoding() {
    return fEncodeResult.load() == TMCPEncodeResult::Waiting;
}

TMCPEncodeResult TNeuron::GetEncodeResult() {
    return fEncodeResult.load();
}

std::string TNeuron::QueryTrack1() {
    std::lock_guard<std::mutex> l(Lock);
    return MyTrack1;
}

std::string TNeuron::QueryTrack2() {
    std::lock_guard<std::mutex> l(Lock);
    return MyTrack2;
}

std::string TNeuron::QueryTrack3() {
    std::lock_guard<std::mutex> l(Lock);
    return MyTrack3;
}

TNeuron::TDeviceState TNeuron::DeviceState() const {
    std::lock_guard<std::mutex> l(Lock);
    return fDeviceState;
}

TNeuron::TDeviceMode TNeuron::DeviceMode() const {
    std::lock_guard<std::mutex> l(Lock);
    return fDeviceMode;
}

void TNeuron::CloseDevice() {
    std::lock_guard<std::mutex> l(Lock);
    if (Active && Owner != std::this_thread::get_id())
        return; // another request's exchange; it closes the line itself
    Active = false;
    Freed.notify_all();
    CommPort->SetOnDataAvailable(nullptr);
    CommPort->SetOpen(false);
}

bool TNeuron::TakeDevice(std::chrono::steady_clock::time_point Until) {
    std::unique_lock<std::mutex> l(Lock);
    const std::thread::id me = std::this_thread::get_id();
    // Returns false at the deadline without taking the device; a thread that already holds it
    // passes at once.
    if (!Freed.wait_until(l, Until, [&] { return !Active || Owner == me; }))
        return false;
    Active = true;
    Owner = me;
    return true;
}

void TNeuron::decide(TMCPEncodeResult Result) {
    if (!decided())
        fEncodeResult.store(Result);
}

void TNeuron::HandleNeuronInput(TCiaComPort* Sender) {
    const std::string S = Sender->ReceiveStr();
    // A chunk is whatever the port delivered in one event: it may hold several control characters
    // or only part of a reply, so ACK and EOT are looked for anywhere in it.
    if (S.empty())
        return;
    std::lock_guard<std::mutex> l(Lock);
    const bool hasAck = contains(S, ACK);
    const bool hasEot = contains(S, EOT);

    // A lone EOT or ENQ is acknowledged in every state and moves nothing, so the cases below see
    // only longer chunks or other bytes.
    if (S.size() == 1 && (S[0] == EOT || S[0] == ENQ)) {
        SendToNeuron(std::string(1, ACK));
        return;
    }

    switch (fDeviceState) {
    case TDeviceState::WaitSetupAck:
        // Any input without an ACK raises out of the handler; the guard releases Lock and the
        // state stays as it was.
        if (!hasAck)
            throw EEncoderError("Unexpected input from device.");
        sendFrame(DataOut);
        fDeviceState = TDeviceState::WaitPacketAck;
        break;

    case TDeviceState::WaitPacketAck:
        if (!hasAck)
            throw EEncoderError("Unexpected input from device.");
        // Reads and the write's CWC expect a reply frame after EOT; the set-up commands have none,
        // so an ETX is added to let AdvanceNeuronMode move to the next command at once.
        if (fDeviceMode == TDeviceMode::Reading || fDeviceMode == TDeviceMode::Writing) {
            SendToNeuron(std::string(1, EOT)); // the device's reply follows
            fDeviceState = TDeviceState::WaitInput;
        } else {
            DataIn += ETX;
            fDeviceState = TDeviceState::WaitInput;
            AdvanceNeuronMode();
        }
        break;

    case TDeviceState::WaitInput:
        if (S.size() == 1 && S[0] == CAN) {
            decide(TMCPEncodeResult::Failed);
            SendToNeuron(std::string{ACK, EOT});
            break;
        }
        DataIn += S;
        if (DataIn.size() > MaxReply) {
            // A device that never ends its frame: the exchange cannot come to a reply.
            DataIn.clear();
            TraceWrite("Neuron: reply of more than " + std::to_string(MaxReply) +
                       " bytes without its end; dropped.");
            decide(TMCPEncodeResult::Failed);
            break;
        }
        // The reply ends with the chunk that carries an ETX; ACK and EOT close the exchange before
        // it is judged.
        if (contains(S, ETX)) {
            SendToNeuron(std::string{ACK, EOT});
            AdvanceNeuronMode();
        }
        break;

    case TDeviceState::WaitEOT:
        // An EOT inside a longer chunk lets a write send its CWC frame; any chunk without EOT
        // restarts the link with ENQ, and the ACK to that sends the command in DataOut.
        if (hasEot) {
            if (fDeviceMode == TDeviceMode::Writing) {
                sendFrame(DataOut);
                fDeviceState = TDeviceState::WaitPacketAck;
            }
        } else {
            SendToNeuron(std::string(1, ENQ));
            fDeviceState = TDeviceState::WaitSetupAck;
        }
        break;

    case TDeviceState::WaitReleaseAck:
        break;
    }
}

// Under Lock.
void TNeuron::AdvanceNeuronMode() {
    if (!contains(DataIn, ETX))
        return;
    switch (fDeviceMode) {
    case TDeviceMode::SetHoldFront:
        // After the first set-up command, the second (CIS000) waits in DataOut while EOT hands the
        // line back.
        fDeviceMode = TDeviceMode::SetHoldTimeout;
        DataOut = "CIS000";
        SendToNeuron(std::string(1, EOT));
        fDeviceState = TDeviceState::WaitEOT;
        break;

    case TDeviceMode::SetHoldTimeout: {
        fDeviceMode = TDeviceMode::Writing;
        std::string track = MyTrack2;
        // The image's sentinels are stripped: ";1234?" becomes "1234"; a one-character image goes
        // unchanged.
        if (track.size() >= 2) {
            if (track.front() == ';')
                track.erase(0, 1);
            if (!track.empty() && track.back() == '?')
                track.pop_back();
        }
        DataOut = "CWC" + std::string(1, US) + track + US;
        // Drops the ETXs the set-up steps added, so the CWC reply is judged on its own.
        DataIn.clear();
        SendToNeuron(std::string(1, EOT));
        fDeviceState = TDeviceState::WaitEOT;
        break;
    }

    case TDeviceMode::Writing: {
        // The status is the fifth character after the STX, and only inside the frame: the check
        // byte after the ETX is no status, whatever its value.
        bool good = false;
        const size_t stx = DataIn.find(STX);
        if (stx != std::string::npos) {
            const size_t etx = DataIn.find(ETX, stx + 1);
            // Example: a reply of STX, "CWC", US, 'O', ..., ETX has 'O' at stx + 5 and succeeds; a
            // frame that ends before that index fails.
            good = etx != std::string::npos && stx + 5 < etx && DataIn[stx + 5] == 'O';
        }
        DataOut.clear();
        decide(good ? TMCPEncodeResult::Success : TMCPEncodeResult::Failed);
        break;
    }

    case TDeviceMode::Reading: {
        // Once the outcome is set, a later chunk with an ETX in the same read leaves the tracks as
        // they are.
        if (DataIn.size() < 2 || decided())
            return;
        MyTrack1.clear();
        MyTrack2.clear();
        MyTrack3.clear();
        // The fields are those of the frame: from its STX up to its ETX, without the check byte.
        const size_t stx = DataIn.find(STX);
        std::string frame = stx == std::string::npos ? DataIn : DataIn.substr(stx);
        const size_t etx = frame.find(ETX);
        if (etx != std::string::npos)
            frame.resize(etx);
        std::string f1 = GetField(frame, 1, US);
        f1 = f1.size() > 4 ? f1.substr(4, 255) : std::string();
        const std::string f2 = GetField(frame, 2, US);
        const std::string f3 = GetField(frame, 3, US);
        // Each field opens with a status character, and 'O' means track data follows. Tracks 1 and
        // 3 are kept when present, but only track 2 decides the outcome.
        if (!f1.empty() && f1[0] == 'O')
            MyTrack1 = f1.substr(1);
        if (!f3.empty() && f3[0] == 'O')
            MyTrack3 = f3.substr(1);
        const bool good = !f2.empty() && f2[0] == 'O';
        if (good)
            MyTrack2 = f2.substr(1);
        DataOut.clear();
        decide(good ? TMCPEncodeResult::Success : TMCPEncodeResult::Failed);
        break;
    }

    case TDeviceMode::SetLoCo:
        break;
    }
}

KIOVA_DEVICE_MODELS_FILE(Neuron)

namespace {

std::unique_ptr<TEncoder> makeNeuron(const TDeviceSetup& Setup) {
    // The encoder's own line; each operation opens it.
    auto encoder = std::make_unique<TNeuron>();
    // Taken from the device's settings section; 15 when the key is unset.
    encoder->SetTimeout(
        Setup.Settings.ReadInteger(SettingsKeys::Device::Section(Setup.Section), "Timeout", 15));
    SetDeviceLine(*encoder->CommPort, Setup);
    return encoder;
}

const TDeviceModelRegistration neuron({
    .Model = TZEVModel::Neuron,
    .Name = "Neuron CH-494",
    .Keyed = true,
    .SerialLine = true,
    .Make = makeNeuron,
});

} // namespace
