#include "devices/Encoders.h"

#include <array>

namespace {

const std::array<const char*, DeviceModelCount> ModelNames = {
    "Magtek MT-80",
    "Magtek Intellistripe 380",
    "Neuron CH-494",
    "Keyboard emulator (IDTech, etc.)",
    "KiovaHub",
    "Scanshell license/OCR capture",
    "E-Seek Magstripe/2D Barcode reader",
    "Virtual Com Port (Relay)",
    "Adaptive Display",
    "Adaptive Display (TCP)",
    "None (Data is processed but no encoder)",
    "Topaz Signature Pad",
    "CrossMatch USB",
    "Video for Windows camera",
};

bool Named(int model) { return model >= 0 && model < DeviceModelCount; }

}  // namespace

std::string DeviceModelNames(int Model) { return Named(Model) ? ModelNames[Model] : ""; }

bool DeviceModelOffered(int Model) { return Named(Model) && Model != static_cast<int>(TZEVModel::MT80); }

bool DesktopModels(int Model) { return Model >= 0 && Model < 16 && ((DesktopModelSet >> Model) & 1u) != 0; }

bool ServedByDesktop(int Model, bool PrintFlag) {
    if (Model == static_cast<int>(TZEVModel::NullDev))
        return PrintFlag;
    return DesktopModels(Model);
}

TEncoder::TEncoder() : ZkSettings(std::make_unique<TSnaporaSettings>()) {}

TEncoder::TEncoder(NoCameraLink) {}

TEncoder::~TEncoder() = default;

bool TEncoder::CheckEncoding() { return false; }
TMCPEncodeResult TEncoder::GetEncodeResult() { return TMCPEncodeResult::Success; }
bool TEncoder::CheckInserted() { return false; }
std::string TEncoder::QueryTrack1() { return MyTrack1; }
std::string TEncoder::QueryTrack2() { return MyTrack2; }
std::string TEncoder::QueryTrack3() { return MyTrack3; }
void TEncoder::ReadTrack2() {}
void TEncoder::EncodeTrack2() {}
void TEncoder::CloseDevice() {}
void TEncoder::EjectCard() {}
