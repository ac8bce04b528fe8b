#pragma once
// The words of the host's "!"-ended commands on a command device, each with what carries it out.
#include "support/HostConnection.h"

#include <string>

class TEncoder;

// Carries out one command: Command is its text without the "!", Word its first word upper-cased.
using THostCommandHandler = void (*)(const THostConnectionPtr& Connection, const std::string& Command,
                                     const std::string& Word, TEncoder& Device);

struct THostCommand {
    const char* Word;
    THostCommandHandler Handler;
};

// The entry of Word (compared whole, upper-cased by the caller), or nullptr for a word the engine
// does not act on (the coin dispenser's commands are keyed by their COMMAND pair instead).
const THostCommand* FindHostCommand(const std::string& Word);
