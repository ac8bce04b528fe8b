#pragma once
// The one table of the host's "!"-ended commands on a command device, each row with what carries it
// out. A command is read once (ReadHostCommand) and looked up once (FindHostCommands): by its first
// word, or, for the coin dispenser's commands, by their COMMAND pair, whatever their first word.
#include "support/HostConnection.h"

#include <string>
#include <vector>

class TEncoder;
struct TEngineState;

// A command as it is read from the input, once.
struct THostCommandText {
    std::string Text;                   // the text before the "!", trimmed
    std::string Word;                   // its first blank-separated field, upper-cased
    std::vector<std::string> PairNames; // the names of its tagged pairs, upper-cased
};

THostCommandText ReadHostCommand(const std::string& Text);

// What a row is known by: the command's first word, or the name of a pair the command holds.
enum class THostCommandKey { Word, Pair };

// Carries out one command. Place is the command's place in its connection's replies (or null for a
// serial host line); every row a command is found at gets that same place.
using THostCommandHandler = void (*)(TEngineState& Engine, const THostConnectionPtr& Place,
                                     const THostCommandText& Command, TEncoder& Device);

struct THostCommand {
    THostCommandKey Key;
    const char* Name;
    THostCommandHandler Handler;
};

// Every row the command is found at, in table order; empty for a command the engine does not act on.
// A command holding a COMMAND pair is the coin dispenser's, and an ENCODE, VOID or MAP that holds one
// is carried out as both, the coin dispenser's first.
std::vector<const THostCommand*> FindHostCommands(const THostCommandText& Command);
