#pragma once
// The shared utility unit: tagged messages and text helpers, settings seeding and the exchange folder,
// the ticket value code with rounding and barcode hashes, and the camera-server link settings.
#include "support/SnaporaSettings.h"
#include "support/TovySeed.h"
#include "support/TovyText.h"
#include "support/TovyTicket.h"
