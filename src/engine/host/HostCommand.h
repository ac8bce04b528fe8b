#pragma once
// A host's "!"-ended command, read once into the one value that whatever carries it out takes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A command's pairs in the order they stand, a repeated name as often as it comes: names trimmed and
// upper-cased, values trimmed, as the host sent them otherwise.
struct THostPairs {
    std::vector<std::pair<std::string, std::string>> List;

    // The value of the last pair named Name (given upper-case), null when there is none: a repeated
    // pair replaces the ones before it.
    const std::string* Find(std::string_view Name) const;
    // The same value, "" when there is none.
    std::string Value(std::string_view Name) const;
};

struct THostCommand {
    std::string Text; // the text before the "!", trimmed
    std::string Word; // its first blank-separated field, upper-cased
    // Its pairs read from its first character on, so that a word is part of the first pair's name:
    // that is how the coin dispenser reads its commands, whatever their first word.
    THostPairs Pairs;

    // The pairs as a command with a word (one of letters) reads them: from after the word and its
    // blank, so that the first pair's name is its own.
    THostPairs Arguments() const;
};

THostCommand ReadHostCommand(const std::string& Text);
