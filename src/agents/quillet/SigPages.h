#pragma once
// Pages of the contract text on the pad's LCD. Positions count from 1, as the layout's page state
// does: Start is the first character of the page being laid out, Pos the measuring position.
#include <functional>
#include <string>

// Text above the Next button fills a page up to this height (240 - 54 - 35 - 19 - 1).
constexpr int PageFillLimit = 131;
// The last page's text is at most this high (240 - 54).
constexpr int LastPageTextLimit = 186;

class TPager {
public:
    // Measure gives the height of the characters From..To laid out with word breaks 320 wide.
    TPager(std::string Text, std::function<int(int From, int To)> Measure);

    // True while text remains beyond the measuring position.
    bool MoreText() const { return Pos < L; }

    // Lays out the next full page: false when the rest fits on the last page. Otherwise the page is
    // Start..Pos, ending with a blank or CR where there is one, and holds at least one character.
    bool NextPage();

    // Moves on past the page just shown: the next page begins right after it, and the measuring
    // position passes blanks and page marks so that a mark cannot end the next page at once.
    void Advance();

    int Start = 1;
    int Pos = 0;
    int R = 0;
    int L = 0;

private:
    std::string text;
    std::function<int(int, int)> measure;
    char At(int i) const { return text[static_cast<std::size_t>(i - 1)]; }
};
