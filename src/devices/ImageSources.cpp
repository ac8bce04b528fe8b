/*
 * Builds the host replies of the three image sources and registers each source as a device model,
 * with a factory that reads its settings. The free functions write the bytes: the image and
 * not-found replies close the connection after sending, while the field list leaves it open. Each
 * class's Send method wraps one of them and swallows any std::exception from the send, so a reply
 * that cannot be written ends quietly. The factories run when a model is built, and the camera's
 * factory looks its driver up at once.
 */
#include "devices/ImageSources.h"

#include "devices/DeviceModels.h"
#include "devices/vfwutils.h"
#include "support/SettingsKeys.h"
#include "support/SettingsStore.h"
#include "support/TovyText.h"

#include <algorithm>
#include <exception>

void SendImageReply(const THostConnectionPtr& Connection, const std::string& jpeg) {
    if (!Connection)
        return;
    Connection->Send(ImageReplyHeader + jpeg);
    Connection->Close();
}

void SendNotFoundReply(const THostConnectionPtr& Connection) {
    if (!Connection)
        return;
    Connection->Send(NotFoundReply);
    Connection->Close();
}

void SendFieldList(const THostConnectionPtr& Connection, const std::vector<std::string>& lines) {
    if (!Connection)
        return;
    std::string text;
    for (const std::string& line : lines)
        text += OneLineValue(line) + "\r\n";
    // With no lines, the reply is the EOF line alone.
    text += "EOF\r\n";
    Connection->Send(text);
}

TScanShell::TScanShell(bool IsInteractive)
    : Interactive(IsInteractive), TimeCaptured(QDateTime::currentDateTime().addDays(-1)) {}

void TScanShell::SendImage(const THostConnectionPtr& Connection) {
    try {
        SendImageReply(Connection, TheImage.Data());
    } catch (const std::exception&) {
    }
}

void TScanShell::SendFields(const THostConnectionPtr& Connection) {
    try {
        SendFieldList(Connection, Lines);
    } catch (const std::exception&) {
    }
}

void TCrossmatch::SendImage(const THostConnectionPtr& Connection) {
    // The compression runs outside the try, so its failure reaches the caller; only failures of
    // the send are swallowed.
    TheJpg.Assign(TheImage);
    try {
        SendImageReply(Connection, TheJpg.Data());
    } catch (const std::exception&) {
    }
}

void TVFWCamera::SetCameraName(const std::string& Name) {
    cameraName = Name;
    FindCamera();
}

bool TVFWCamera::FindCamera() {
    // Reset first, so an empty name or a failed lookup leaves 0, not the index of an earlier name.
    // With drivers A, B, C and the name C, CamIndex becomes 2.
    CamIndex = 0;
    if (cameraName.empty())
        return true;
    std::vector<std::string> drivers = GetCaptureDriverList();
    auto at = std::find(drivers.begin(), drivers.end(), cameraName);
    if (at == drivers.end())
        return false;
    CamIndex = static_cast<int>(at - drivers.begin());
    return true;
}

void TVFWCamera::SendImage(const THostConnectionPtr& Connection) {
    try {
        SendImageReply(Connection, TheImage.Data());
    } catch (const std::exception&) {
    }
}

void TVFWCamera::SendError(const THostConnectionPtr& Connection) {
    try {
        SendNotFoundReply(Connection);
    } catch (const std::exception&) {
    }
}

KIOVA_DEVICE_MODELS_FILE(ImageSources)

namespace {

std::unique_ptr<TEncoder> makeScanShell(const TDeviceSetup& Setup) {
    Setup.Trace("Initializing scanshell...");
    auto scanner = std::make_unique<TScanShell>(false);
    // Read from this setup's device section; 0 (USA) is the default value passed to ReadInteger.
    scanner->DefaultRegion = Setup.Settings.ReadInteger(SettingsKeys::Device::Section(Setup.Section),
                                                        SettingsKeys::Device::DefaultRegion, 0);
    scanner->TraceProc = Setup.Trace;
    Setup.Trace("Complete.");
    return scanner;
}

std::unique_ptr<TEncoder> makeCrossmatch(const TDeviceSetup&) {
    return std::make_unique<TCrossmatch>();
}

std::unique_ptr<TEncoder> makeCamera(const TDeviceSetup& Setup) {
    auto camera = std::make_unique<TVFWCamera>();
    // The name comes from the Mag section's Instance key. FindCamera's result is dropped here, so
    // an unknown name still builds a camera, on index 0.
    camera->SetCameraName(Setup.Settings.ReadString(SettingsKeys::Mag::Section(Setup.Section),
                                                    SettingsKeys::Mag::Instance, ""));
    return camera;
}

const TDeviceModelRegistration scanShell({
    .Model = TZEVModel::Scanshell,
    .Name = "Scanshell license/OCR capture",
    .Build = TModelBuild::Desktop,
    .Panels = {TConfigPanel::ScanShell},
    .Make = makeScanShell,
});

const TDeviceModelRegistration crossmatch({
    .Model = TZEVModel::Crossmatch,
    .Name = "CrossMatch USB",
    .Build = TModelBuild::Desktop,
    .Make = makeCrossmatch,
});

const TDeviceModelRegistration camera({
    .Model = TZEVModel::VFWCamera,
    .Name = "Video for Windows camera",
    .Build = TModelBuild::Desktop,
    .Panels = {TConfigPanel::CaptureDriver},
    .Make = makeCamera,
});

} // namespace
