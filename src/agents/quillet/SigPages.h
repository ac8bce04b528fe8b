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

    // True while text remains to be laid out.
    bool MoreText() const { return Start <= L; }

    // Lays out the next page that has a Next button: false when the rest fits on the last page.
    // Otherwise the page is Start..Pos. A page ends at a page mark (which is not part of any page),
    // or, when full, with a blank or line end where there is one; it holds one character at least.
    // Each mark splits the text once, wherever it stands; marks with nothing to read before them
    // make no page.
    bool NextPage();

    // Moves on past the page just shown: after a full page the next begins right after it; after a
    // mark, with the first character after the mark and the blanks and line ends that follow it.
    void Advance();

    int Start = 1;
    int Pos = 0;
    int R = 0;
    int L = 0;

private:
    std::string text;
    std::function<int(int, int)> measure;
    int next = 1; // where the page after the one laid out begins
    char At(int i) const { return text[static_cast<std::size_t>(i - 1)]; }
    // Pos := the first position up to End at which Start..Pos reaches the fill limit, else End; R :=
    // the height there.
    void FillTo(int End);
    int NextMark(int From) const;  // position of the first mark at or after From; L + 1 when none
    int AfterMark(int Mark) const; // the first character after Mark that is no blank or line end
    bool NothingToRead(int From, int To) const; // only blanks and line ends (or nothing) in From..To
};
