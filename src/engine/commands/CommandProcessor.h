#pragma once
// The per-device command processor: every piece of text a host sends to a device port ends up here.
#include "engine/host/HostPorts.h"
#include "support/HostConnection.h"

#include <string>

struct TEngineState;

// Engine: the engine whose devices, routes and clock the input is carried out with.
// Cuts the pieces the buffer holds (the table of host input, HostInput.h says what they can be), removes
// them from it and hands each to its row.
// Connection is the host's connection or the serial line's handle. Each command takes its place in the
// connection's replies when it is read (THostConnection::TakeReplyPlace); while one is still on its
// way, the commands after it stay in the buffer for their turn. Resumed is set when that turn has come: the
// input is not new then. Event thread.
void ProcessInput(TEngineState& Engine, const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex,
                  bool Resumed = false);

// Bytes a host sent: processed at once, or, while a command of the connection is still unanswered,
// kept in the buffer for their turn. An unfinished rest over the cap is dropped, traced as Source;
// input that waits is dropped only past the cap when Droppable (a serial line, which cannot be made to
// wait). True when the input waits and the buffer has reached the cap: the caller stops reading.
// Event thread.
bool TakeInput(TEngineState& Engine, const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex,
               const std::string& Bytes, const std::string& Source, bool Droppable);
// The connection's unanswered command has been answered: the input that waited is processed. True
// when the input still waits with the buffer at the cap. Event thread.
bool ResumeInput(TEngineState& Engine, const THostConnectionPtr& Connection, TInStr& Buffer, int DeviceIndex,
                 const std::string& Source);
