/*
 * Builds the device object for a model number and configures it from the settings of its slot.
 * HasDeviceClass names the models that CreateDeviceObject can build; any other model gets a null
 * pointer. The section number picks which settings are read: "Device<n>" for both models' options,
 * and "Mag<n>" for the reader's instance name.
 */
#include "DeviceFactory.h"

#include "EngineState.h"
#include "Encoders.h"
#include "SettingsStore.h"

// The int is cast without a range check, so any value outside these three cases falls to default
// and answers false.
bool HasDeviceClass(int Model) {
    switch (static_cast<TZEVModel>(Model)) {
    case TZEVModel::Intelli380:
    case TZEVModel::NullDev:
    case TZEVModel::TopazSigPad:
        return true;
    default:
        return false;
    }
}

std::unique_ptr<TEncoder> CreateDeviceObject(int Model, int Section, TSettingsStore& Settings) {
    // For Section 2 this is "Device2", while the reader's instance name comes from "Mag2".
    const std::string dev = "Device" + std::to_string(Section);
    switch (static_cast<TZEVModel>(Model)) {
    case TZEVModel::Intelli380: {
        LoadMcpApi();
        auto reader = std::make_unique<TIS380>();
        reader->InstanceName = Settings.ReadString("Mag" + std::to_string(Section), "Instance", "");
        reader->SetTimeout(Settings.ReadInteger(dev, "Timeout", 15));
        // Trial open: a reader that fails it is traced and kept; the lock must not stay held.
        const TLogFunction log = [](const std::string& Msg) { TraceDev(Msg); };
        TraceDev("Opening IS-380 instance " + reader->InstanceName);
        try {
            // Any step that throws skips the steps after it and goes to the handler, which still
            // tries the close.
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
        // The reader is returned whether or not the trial open succeeded, so the result does not
        // show a failure.
        return reader;
    }
    case TZEVModel::NullDev:
        return std::make_unique<TNullDev>();
    case TZEVModel::TopazSigPad: {
        TraceDev("Model is Topaz");
        TraceDev("Creating device...");
        auto pad = std::make_unique<TTopaz>();
        pad->HideClear = Settings.ReadBool(dev, "HideClear", false);
        pad->ReturnResult = Settings.ReadBool(dev, "ReturnResult", false);
        pad->Location = Settings.ReadString(dev, "Location", "");
        // Each setting falls back to its default when absent, so an empty section gives a pad with
        // every flag off and no location or trigger host.
        pad->Timeout = Settings.ReadInteger(dev, "Timeout", 60);
        pad->ShowSig = Settings.ReadBool(dev, "ShowSig", false);
        pad->UseTCPTrigger = Settings.ReadBool(dev, "UseTCPTrigger", false);
        pad->TriggerHost = Settings.ReadString(dev, "TriggerHost", "");
        pad->TriggerPort = Settings.ReadInteger(dev, "TriggerPort", 0);
        TraceDev("Using timeout of " + std::to_string(pad->Timeout));
        return pad;
    }
    default:
        return nullptr;
    }
}
