/*
 * Gives TEncoder its default operations and registers two device models, each with a factory that
 * builds the device object from its settings section. The defaults report no encoding in progress,
 * an immediate Success, no card inserted and the stored track texts. Read, encode, close and eject
 * do nothing, so a device class that overrides none of them behaves like model 10.
 */
#include "devices/Encoders.h"

#include "devices/DeviceModels.h"
#include "support/SettingsKeys.h"
#include "support/SettingsStore.h"

// Only this constructor creates the camera-server link; the NoCameraLink one leaves ZkSettings
// null.
TEncoder::TEncoder() : ZkSettings(std::make_unique<TSnaporaSettings>()) {}

TEncoder::TEncoder(NoCameraLink) {}

TEncoder::~TEncoder() = default;

bool TEncoder::CheckEncoding() {
    return false;
}
// Answers Success at once, so a caller waiting on EncodeResult never sees Waiting from the base.
TMCPEncodeResult TEncoder::GetEncodeResult() {
    return TMCPEncodeResult::Success;
}
bool TEncoder::CheckInserted() {
    return false;
}
std::string TEncoder::QueryTrack1() {
    return MyTrack1;
}
std::string TEncoder::QueryTrack2() {
    return MyTrack2;
}
std::string TEncoder::QueryTrack3() {
    return MyTrack3;
}
void TEncoder::ReadTrack2() {}
void TEncoder::EncodeTrack2() {}
void TEncoder::CloseDevice() {}
void TEncoder::EjectCard() {}

KIOVA_DEVICE_MODELS_FILE(Encoders)

namespace {

// The setup is ignored: model 10 has no settings of its own.
std::unique_ptr<TEncoder> makeNullDev(const TDeviceSetup&) {
    return std::make_unique<TNullDev>();
}

// Each field is read from the device's section with its own default. Timeout is TTopaz's own field
// (default 60), so the base Timeout() stays 0.
std::unique_ptr<TEncoder> makeTopaz(const TDeviceSetup& Setup) {
    namespace K = SettingsKeys;
    const std::string dev = K::Device::Section(Setup.Section);
    TSettingsStore& settings = Setup.Settings;
    Setup.Trace("Model is Topaz");
    Setup.Trace("Creating device...");
    auto pad = std::make_unique<TTopaz>();
    pad->HideClear = settings.ReadBool(dev, K::Device::HideClear, false);
    pad->ReturnResult = settings.ReadBool(dev, K::Device::ReturnResult, false);
    pad->Location = settings.ReadString(dev, K::Device::Location, "");
    pad->Timeout = settings.ReadInteger(dev, K::Device::Timeout, 60);
    pad->ShowSig = settings.ReadBool(dev, K::Device::ShowSig, false);
    pad->UseTCPTrigger = settings.ReadBool(dev, K::Device::UseTCPTrigger, false);
    pad->TriggerHost = settings.ReadString(dev, K::Device::TriggerHost, "");
    pad->TriggerPort = settings.ReadInteger(dev, K::Device::TriggerPort, 0);
    Setup.Trace("Using timeout of " + std::to_string(pad->Timeout));
    return pad;
}

// Designated initializers must follow the declaration order of TDeviceModelRegistration's fields,
// and fields left out keep their defaults.
const TDeviceModelRegistration nullDev({
    .Model = TZEVModel::NullDev,
    .Name = "None (Data is processed but no encoder)",
    .Build = TModelBuild::DesktopWhenPrinting,
    .Keyed = true,
    .Barcode = true,
    .Panels = {TConfigPanel::ReceiptPrinter},
    .Make = makeNullDev,
});

const TDeviceModelRegistration topaz({
    .Model = TZEVModel::TopazSigPad,
    .Name = "Topaz Signature Pad",
    .Build = TModelBuild::Desktop,
    .Panels = {TConfigPanel::SigPad},
    .Make = makeTopaz,
});

} // namespace
