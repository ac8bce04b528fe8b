#pragma once
// Which configured devices this program serves, and the object of each, made from its settings by its
// model's row (DeviceModels.h).
#include <memory>

class TEncoder;
class TSettingsStore;
struct TEngineState;

// True when this program has a device class for the model; devices of other models are not served.
bool HasDeviceClass(int Model);

// The device of settings section Section (1-based) as an engine sees it: its model, whether this
// engine's build serves it (the desktop build the devices ServedByDesktop names, the service the
// others), and whether it has a device class. The device list holds, in the order of their sections,
// the devices that this engine serves.
struct TSectionDevice {
    int Model = 1;
    bool ThisBuild = false;
    bool HasClass = false;
    bool Served() const { return ThisBuild && HasClass; }
};
TSectionDevice SectionDevice(TSettingsStore& Settings, int Section, bool IsService);

// The settings section (1-based) of the device at DeviceIndex of the device list; 0 when no section
// holds it.
int SectionOfDevice(TSettingsStore& Settings, int DeviceIndex, bool IsService);

// Creates the device object of section i (1-based) for its model and gives it the settings read at
// creation; the start-up fills the common fields afterwards. A device that starts programs does so by
// the routes of Engine, which keeps the device. Raises on failure.
std::unique_ptr<TEncoder> CreateDeviceObject(int Model, int Section, TSettingsStore& Settings,
                                             const TEngineState& Engine);
