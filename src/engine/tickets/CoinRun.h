#pragma once
// The attached coin dispenser: its set-up, the change payment of a ticket and the host's coin
// dispenser commands. Everything here runs on the engine's event thread; the dispenser object is the
// engine state's CoinDispenser.
#include "engine/host/HostCommand.h"
#include "support/HostConnection.h"
#include "support/Money.h"

#include <cstdint>
#include <string>

class tTran;
struct TEngineState;

// Creates the coin dispenser, prepares its control, reads the hoppers' denominations and counts from
// the control and the rest of the counts from the database, and marks the dispenser on- or offline.
// Errors are traced ("***Exception: ...") and end the set-up; nothing is retried.
void SetupCoinDispenser(TEngineState& Engine);

// Pays the cents of Requested as coins and brings the counts and the database up to date. Dispensed
// gets the value the hopper counts show as paid for this payment (0 when nothing was paid, never more
// than was asked of the control); it keeps its value when Requested has no cents.
void DispenseChange(TEngineState& Engine, TMoney Requested, TMoney& Dispensed);

// The engine's change step for a ticket: DispenseChange(T.AmountReq, T.AmountAuth).
void PayChange(TEngineState& Engine, tTran& T);

// Answers the host's coin dispenser commands (a COMMAND pair of DOWN, UP, TOTALS, RESETTERMTOTS,
// RESETHOSTTOTS or ADDCASH); any other command is left alone. The command is read as it came, its
// pairs from its first character on; the table of host input hands on every command that holds a
// COMMAND pair.
void ProcessWizardCommand(TEngineState& Engine, const THostCommand& Command,
                          const THostConnectionPtr& Socket);

// The service's stop step: marks the coin dispenser offline in the database when one exists and has a
// database device id.
void CoinDispenserOffline(TEngineState& Engine);

// Number of hoppers the control's configuration named at set-up (0 before it).
std::int32_t CoinBinCount();
