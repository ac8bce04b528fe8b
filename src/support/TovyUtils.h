#pragma once
// The shared utility unit: tagged messages and text helpers, settings seeding and the exchange folder,
// the ticket value code with rounding and barcode hashes, and the camera-server link settings.
#include "TovySeed.h"
#include "TovyText.h"
#include "TovyTicket.h"
#include "SnaporaSettings.h"
