#include "engine/host/HostCommand.h"

#include "support/TovyText.h"

#include <algorithm>

const std::string* THostPairs::Find(std::string_view Name) const {
    const auto last =
        std::find_if(List.rbegin(), List.rend(), [Name](const auto& p) { return p.first == Name; });
    return last == List.rend() ? nullptr : &last->second;
}

std::string THostPairs::Value(std::string_view Name) const {
    const std::string* value = Find(Name);
    return value ? *value : std::string();
}

THostPairs THostCommand::Arguments() const {
    THostPairs arguments = Pairs;
    // The first pair's name began with the word when a blank stood before the pair's value: the word
    // and the blanks after it are not the name's.
    if (!arguments.List.empty() && Text.find(' ') != std::string::npos) {
        std::string& name = arguments.List.front().first;
        if (name.compare(0, Word.size(), Word) == 0 &&
            (name.size() == Word.size() || name[Word.size()] == ' '))
            name = Trim(name.substr(Word.size()));
    }
    return arguments;
}

THostCommand ReadHostCommand(const std::string& Text) {
    THostCommand C;
    C.Text = Trim(Text);
    C.Word = UpperAscii(GetField(C.Text, 1, ' '));
    C.Pairs.List = TagPairs(C.Text);
    return C;
}
