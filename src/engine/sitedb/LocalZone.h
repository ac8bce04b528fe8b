#pragma once
// The local time zone, read once and again only when its file changes. Without a TZ setting the C
// library looks at /etc/localtime at every local-time conversion (several per request); with TZ naming
// the file it reads it once. The engine's timer looks at the file once a second, so that a change of
// zone is taken within about a second, without a restart.
#include <string>

// Points TZ at ZoneFile, unless the environment sets a zone of its own (then nothing is watched).
// Call once at start, before threads that convert local times.
void PinLocalZone(const std::string& ZoneFile = "/etc/localtime");

// Event thread, at every timer tick: at most once a second, re-reads the zone when its file has
// changed (another zone linked in, or the file rewritten). True when it did.
bool CheckLocalZone();
