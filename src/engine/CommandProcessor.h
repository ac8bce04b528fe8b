#pragma once
// The per-device command processor: every piece of text a host sends to a device port ends up here.
#include "HostConnection.h"
#include "HostPorts.h"

// Recognises the commands the buffer holds, removes them from it and answers them or hands them on.
// Connection is the host's connection or the serial line's handle. Runs on the event thread.
void ProcessInput(const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex);
