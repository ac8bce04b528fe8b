/*
 * Decides which configured device sections this build serves and makes a device object from its
 * model's table row. A section counts as served only when its desktop-or-service split matches
 * this build and its model has a maker. SectionOfDevice walks the sections in order and counts
 * only served ones, so a device-list position maps back to its settings section.
 */
#include "engine/state/DeviceFactory.h"

#include "devices/DeviceModels.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "support/SettingsKeys.h"
#include "support/SettingsStore.h"

namespace K = SettingsKeys;

bool HasDeviceClass(int Model) {
    const TDeviceModel* row = FindDeviceModel(Model);
    return row && row->Make;
}

TSectionDevice SectionDevice(TSettingsStore& Settings, int Section, bool IsService) {
    const std::string section = K::Device::Section(Section);
    TSectionDevice device;
    // Only the low byte of the stored model is kept, so 257 reads as model 1.
    device.Model = Settings.ReadInteger(section, K::Device::Model, 1) & 0xFF;
    device.ThisBuild =
        ServedByDesktop(device.Model, Settings.ReadBool(section, K::Device::PrintFlag, false)) != IsService;
    device.HasClass = HasDeviceClass(device.Model);
    return device;
}

int SectionOfDevice(TSettingsStore& Settings, int DeviceIndex, bool IsService) {
    const int devices = Settings.ReadInteger(K::Global::Section, K::Global::Devices, 0);
    int position = 0;
    // A device count of 0 skips the loop and gives 0. Example: with section 2 unserved,
    // DeviceIndex 1 maps to section 3.
    for (int i = 1; i <= devices; ++i) {
        if (!SectionDevice(Settings, i, IsService).Served())
            continue;
        if (position == DeviceIndex)
            return i;
        ++position;
    }
    return 0;
}

std::unique_ptr<TEncoder> CreateDeviceObject(int Model, int Section, TSettingsStore& Settings,
                                             const TEngineState& Engine) {
    const TDeviceModel* row = FindDeviceModel(Model);
    if (!row || !row->Make)
        return nullptr;
    const TDeviceSetup setup{
        Settings,
        Section,
        [](const std::string& Msg) { TraceDev(Msg); },
        [&Engine](const std::string& Program, const std::vector<std::string>& Args) {
            // Engine is captured by reference, so the state must outlive every use of this
            // callback.
            return Engine.Routes().StartProgram(Program, Args);
        },
    };
    return row->Make(setup);
}
