#pragma once
// The engine's start-up, shared by both builds.
#include "engine/tickets/SiteOpen.h"

#include <string>
#include <vector>

class TSettingsStore;
struct TEngineState;

// Fills Engine, which holds the routes and clock its maker handed in: reads the settings, opens the host port
// and creates the object of every device this build serves, opens the database and prepares alert handling.
// True when a device object exists, or (desktop, alerts enabled) an alert action was loaded. Raises
// EATMWriterError when a TCP port cannot be opened.
bool Startup(TEngineState& Engine, bool IsService);

// The names of the devices of the settings when every one is served by the desktop engine (and there
// is at least one); else none.
std::vector<std::string> OnlyDesktopDevices(TSettingsStore& s);
