#include "engine/state/DeviceFactory.h"

#include "devices/DeviceModels.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"

bool HasDeviceClass(int Model) {
    const TDeviceModel* row = FindDeviceModel(Model);
    return row && row->Make;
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
            return Engine.Routes().StartProgram(Program, Args);
        },
    };
    return row->Make(setup);
}
