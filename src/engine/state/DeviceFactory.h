#pragma once
// Creates the object of a configured device from its settings, by its model's row (DeviceModels.h).
#include <memory>

class TEncoder;
class TSettingsStore;
struct TEngineState;

// True when this program has a device class for the model; devices of other models are not served.
bool HasDeviceClass(int Model);

// Creates the device object of section i (1-based) for its model and gives it the settings read at
// creation; the start-up fills the common fields afterwards. A device that starts programs does so by
// the routes of Engine, which keeps the device. Raises on failure.
std::unique_ptr<TEncoder> CreateDeviceObject(int Model, int Section, TSettingsStore& Settings,
                                             const TEngineState& Engine);
