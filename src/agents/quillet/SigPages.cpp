#include "SigPages.h"

#include "SigRequests.h"

#include <algorithm>

TPager::TPager(std::string Text, std::function<int(int From, int To)> Measure)
    : text(std::move(Text)), measure(std::move(Measure)) {
    L = static_cast<int>(text.size());
    Pos = L > 0 ? 1 : 0;
}

bool TPager::NextPage() {
    while (R < PageFillLimit && Pos < L) {
        ++Pos;
        R = measure(Start, Pos);
        if (At(Pos) == PageMark)
            R = 240;
    }
    if (R < PageFillLimit)
        return false;
    const int measured = Pos;
    --Pos;
    while (Pos > 1 && At(Pos) != '\r' && At(Pos) != ' ')
        --Pos;
    // No break inside the page: it ends before the character that overflowed it, and holds one
    // character at least, so that every page makes progress.
    if (Pos < Start || (At(Pos) != '\r' && At(Pos) != ' '))
        Pos = std::max(Start, measured - 1);
    return true;
}

void TPager::Advance() {
    Start = Pos + 1;
    while (Pos < L && (At(Pos) == ' ' || At(Pos) == PageMark))
        ++Pos;
    R = 0;
}
