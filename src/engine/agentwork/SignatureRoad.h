#pragma once
// The signature pad's road: each command starts the signature agent and waits for its result file.
#include "support/HostConnection.h"

#include <functional>
#include <string>
#include <string_view>

struct TEngineState;
class TSignaturePad;

// Takes the place in the connection's replies of one command, named by its text.
using TSignaturePlace = std::function<THostConnectionPtr(std::string_view Command)>;

// Takes every "!"-ended command from B's front, one at a time: its place (TakePlace), then an agent
// run that ends any earlier one first, and the agent's first result line as the reply (FAILED when
// there is none). Runs on the event thread and holds it until the result is there or the agent has
// ended, at most the pad's result timeout and a start allowance.
void SignatureRoad(TEngineState& Engine, std::string& B, const TSignaturePad& Pad,
                   const TSignaturePlace& TakePlace);
