#include "engine/state/DeviceFactory.h"

#include "devices/CardReaders.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "devices/Encoders.h"
#include "devices/ImageSources.h"
#include "devices/IS380.h"
#include "devices/Marquee_PRL.h"
#include "devices/Neuron.h"
#include "devices/Relay.h"
#include "support/SettingsStore.h"
#include "support/SettingsKeys.h"

#include <QThread>

namespace K = SettingsKeys;

namespace {

// A device's own serial line from its Port<i> section: EncPort, EncBaud, EncData, EncParity, EncStop.
void SetDeviceLine(TCiaComPort& line, TSettingsStore& Settings, int Section) {
    const std::string port = K::Port::Section(Section);
    line.SetPort(Settings.ReadInteger(port, K::Port::EncPort, 0));
    line.SetBaudrate(Settings.ReadInteger(port, K::Port::EncBaud, 9600));
    line.SetByteSize(static_cast<std::uint8_t>(Settings.ReadInteger(port, K::Port::EncData, 7)));
    line.SetParity(ParityFromSetting(Settings.ReadInteger(port, K::Port::EncParity, 0)));
    line.SetStopBits(StopBitsFromSetting(Settings.ReadInteger(port, K::Port::EncStop, 1)));
}

}  // namespace

bool HasDeviceClass(int Model) {
    switch (static_cast<TZEVModel>(Model)) {
    case TZEVModel::Intelli380:
    case TZEVModel::Neuron:
    case TZEVModel::idtech:
    case TZEVModel::ESeek:
    case TZEVModel::NullDev:
    case TZEVModel::TopazSigPad:
    case TZEVModel::Scanshell:
    case TZEVModel::Relay:
    case TZEVModel::Adaptive:
    case TZEVModel::Crossmatch:
    case TZEVModel::VFWCamera:
        return true;
    default:
        return false;
    }
}

std::unique_ptr<TEncoder> CreateDeviceObject(int Model, int Section, TSettingsStore& Settings) {
    const std::string dev = K::Device::Section(Section);
    switch (static_cast<TZEVModel>(Model)) {
    case TZEVModel::Intelli380: {
        LoadMcpApi();
        auto reader = std::make_unique<TIS380>();
        reader->InstanceName = Settings.ReadString(K::Mag::Section(Section), K::Mag::Instance, "");
        reader->SetTimeout(Settings.ReadInteger(dev, K::Device::Timeout, 15));
        // Trial open: a reader that fails it is traced and kept; the lock must not stay held.
        const TLogFunction log = [](const std::string& Msg) { TraceDev(Msg); };
        TraceDev("Opening IS-380 instance " + reader->InstanceName);
        try {
            reader->OpenInstance(log);
            reader->EjectCard();
            reader->CloseDevice(log);
        } catch (const std::exception& e) {
            TraceDev(e.what());
            try {
                reader->CloseDevice(log);
            } catch (const std::exception& e2) {
                TraceDev(e2.what());
            }
        }
        return reader;
    }
    case TZEVModel::Neuron: {
        // The encoder's own line; each operation opens it.
        auto encoder = std::make_unique<TNeuron>();
        encoder->SetTimeout(Settings.ReadInteger(dev, "Timeout", 15));
        SetDeviceLine(*encoder->CommPort, Settings, Section);
        return encoder;
    }
    case TZEVModel::Adaptive: {
        TraceDev("Model is Marquee");
        auto sign = std::make_unique<TMarqueePRL>();
        SetDeviceLine(*sign->ComPort, Settings, Section);
        // A sign whose line cannot be opened now keeps its place: every later text opens it again.
        try {
            TraceDev("Initializing Marquee...");
            sign->SendConfig();
            TraceDev("Sending start message");
            sign->QuickText("kiovahub starting");
            QThread::msleep(1000);
            sign->QuickText(" ");
        } catch (const std::exception& e) {
            TraceDev(std::string("***Exception: ") + e.what());
        }
        return sign;
    }
    case TZEVModel::idtech: {
        auto reader = std::make_unique<TIDTech>();
        reader->Index = Section - 1;
        reader->Starter = [](const std::string& Program, const std::vector<std::string>& Args) {
            return Routes().StartProgram(Program, Args);
        };
        return reader;
    }
    case TZEVModel::ESeek: {
        // The reader's own line, for its agent; the engine never opens it.
        auto reader = std::make_unique<TEseek>();
        SetDeviceLine(*reader->CommPort, Settings, Section);
        return reader;
    }
    case TZEVModel::Scanshell: {
        TraceDev("Initializing scanshell...");
        auto scanner = std::make_unique<TScanShell>(false);
        scanner->DefaultRegion = Settings.ReadInteger(dev, K::Device::DefaultRegion, 0);
        scanner->TraceProc = [](const std::string& Msg) { TraceDev(Msg); };
        TraceDev("Complete.");
        return scanner;
    }
    case TZEVModel::Relay: {
        // The device's own line; opened at the first host text.
        auto relay = std::make_unique<TRelay>();
        SetDeviceLine(*relay->CommPort, Settings, Section);
        return relay;
    }
    case TZEVModel::Crossmatch:
        return std::make_unique<TCrossmatch>();
    case TZEVModel::VFWCamera: {
        auto camera = std::make_unique<TVFWCamera>();
        camera->SetCameraName(Settings.ReadString(K::Mag::Section(Section), K::Mag::Instance, ""));
        return camera;
    }
    case TZEVModel::NullDev:
        return std::make_unique<TNullDev>();
    case TZEVModel::TopazSigPad: {
        TraceDev("Model is Topaz");
        TraceDev("Creating device...");
        auto pad = std::make_unique<TTopaz>();
        pad->HideClear = Settings.ReadBool(dev, K::Device::HideClear, false);
        pad->ReturnResult = Settings.ReadBool(dev, K::Device::ReturnResult, false);
        pad->Location = Settings.ReadString(dev, K::Device::Location, "");
        pad->Timeout = Settings.ReadInteger(dev, K::Device::Timeout, 60);
        pad->ShowSig = Settings.ReadBool(dev, K::Device::ShowSig, false);
        pad->UseTCPTrigger = Settings.ReadBool(dev, K::Device::UseTCPTrigger, false);
        pad->TriggerHost = Settings.ReadString(dev, K::Device::TriggerHost, "");
        pad->TriggerPort = Settings.ReadInteger(dev, K::Device::TriggerPort, 0);
        TraceDev("Using timeout of " + std::to_string(pad->Timeout));
        return pad;
    }
    default:
        return nullptr;
    }
}
