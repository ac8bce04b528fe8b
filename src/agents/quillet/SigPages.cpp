#include "agents/quillet/SigPages.h"

#include "agents/quillet/SigRequests.h"

#include <algorithm>

namespace {

bool IsBreak(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

} // namespace

TPager::TPager(std::string Text, std::function<int(int From, int To)> Measure)
    : text(std::move(Text)), measure(std::move(Measure)) {
    L = static_cast<int>(text.size());
    Pos = L > 0 ? 1 : 0;
}

int TPager::NextMark(int From) const {
    for (int i = From; i <= L; ++i)
        if (At(i) == PageMark)
            return i;
    return L + 1;
}

int TPager::AfterMark(int Mark) const {
    int i = Mark + 1;
    while (i <= L && IsBreak(At(i)))
        ++i;
    return i;
}

bool TPager::NothingToRead(int From, int To) const {
    for (int i = From; i <= To; ++i)
        if (!IsBreak(At(i)))
            return false;
    return true;
}

bool TPager::NextPage() {
    for (;;) {
        const int mark = NextMark(Start);
        const int end = mark - 1; // the last character before the mark, or of the text
        if (mark <= L && NothingToRead(Start, end)) {
            // A mark with nothing before it (at the start, after another mark, on its own line after
            // a page that just ended) makes no page of its own.
            Start = AfterMark(mark);
            continue;
        }
        FillTo(end);
        if (R < PageFillLimit) {
            if (mark > L)
                return false; // the rest fits on the last page
            // The mark ends this page; the next begins with what follows it.
            Pos = end;
            next = AfterMark(mark);
            return true;
        }
        // Full: the page ends at the last blank or line end before the character that overflowed it,
        // and holds one character at least, so that every page makes progress.
        const int measured = Pos;
        --Pos;
        while (Pos > Start && !IsBreak(At(Pos)))
            --Pos;
        if (Pos <= Start)
            Pos = std::max(Start, measured - 1);
        next = Pos + 1;
        return true;
    }
}

void TPager::FillTo(int End) {
    // The first position whose text reaches the fill limit, as a measure of every position in turn
    // would find it: the height of Start..Pos never shrinks as Pos grows. Steps that double, then
    // halving, measure text of a few times the page's own length, so a text is laid out in time
    // that grows with its length, even a word that never wraps.
    int below = Start - 1, belowR = 0; // the last position known to stay under the limit
    int above = 0, aboveR = 0;         // the first known to reach it (0: none yet)
    for (int step = 1; below < End;) {
        const int p = std::min(End, below + step);
        const int r = measure(Start, p);
        if (r >= PageFillLimit) {
            above = p;
            aboveR = r;
            break;
        }
        below = p;
        belowR = r;
        step *= 2;
    }
    while (above != 0 && above - below > 1) {
        const int mid = below + (above - below) / 2;
        const int r = measure(Start, mid);
        if (r >= PageFillLimit) {
            above = mid;
            aboveR = r;
        } else {
            below = mid;
            belowR = r;
        }
    }
    Pos = above != 0 ? above : below;
    R = above != 0 ? aboveR : belowR;
}

void TPager::Advance() {
    Start = next;
    R = 0;
}
