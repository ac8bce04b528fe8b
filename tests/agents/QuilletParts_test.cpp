// The signature agent's pieces in-process: the request and its checks, the camera-server requests,
// the contract text and its pages, the ink's box and the composed picture, and the preview dialog.
#include "agents/quillet/SigPages.h"
#include "agents/quillet/SigPicture.h"
#include "agents/quillet/SigPreview.h"
#include "agents/quillet/SigRequests.h"
#include "agents/quillet/SigResult.h"

#include "TestRoot.h"
#include "support/TovySeed.h"
#include "support/TraceStuff.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Parses a command line of tags the way the agent does: keys come back upper-cased and values are
// looked up without regard to case.
TTagList Tags(const std::string& s) {
    return ParseRequest(s);
}

// Parses a server reply with the raw parser, which keeps blanks inside values but still
// upper-cases keys.
TTagList ReplyOf(const std::string& s) {
    TTagList t;
    ParseTagsRaw(t.Keys, t.Values, s);
    return t;
}

} // namespace

// Each argument is joined with one blank, so an empty argument between "Store" and "5>" gives a
// second blank, and trailing blanks of the last argument are dropped.
TEST(QuilletRequest, ArgumentsSplitAtBlanksAreJoinedWithOneBlankAndNamesUpperCased) {
    // "Store  5" arrives as two arguments when the shell split it: the join keeps one blank.
    const std::string joined =
        JoinArguments({"sig_id=<12>", "LOCATION=<Store", "", "5>", "RESULTFILE=</r>  "});
    EXPECT_EQ(joined, "sig_id=<12> LOCATION=<Store  5> RESULTFILE=</r>");
    EXPECT_EQ(JoinArguments({"SIG_ID=<1>", "LOCATION=<Store", "5>"}), "SIG_ID=<1> LOCATION=<Store 5>");
    TTagList t = Tags(joined);
    ASSERT_EQ(t.Keys.size(), 3u);
    EXPECT_EQ(t.Keys[0], "SIG_ID");
    EXPECT_EQ(t.Value("location"), "Store  5");
}

TEST(QuilletRequest, ReplyValuesKeepTheirBlanks) {
    TTagList r = ReplyOf(" text1 = <  Two blanks ahead >contract_name=< Rental>!");
    EXPECT_EQ(r.Keys[0], "TEXT1");
    EXPECT_EQ(r.Value("TEXT1"), "  Two blanks ahead ");
    EXPECT_EQ(r.Value("CONTRACT_NAME"), " Rental");
}

// At most 18 digits are accepted, so 19 digits fail; a sign, a blank or an empty string also fail.
TEST(QuilletRequest, ContractNumberIsDigitsOnly) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"12", true},
                 {"0007", true},
                 {"123456789012345678", true},
                 {"1234567890123456789", false},
                 {"", false},
                 {"12a", false},
                 {"-1", false},
                 {" 12", false},
                 {"1 or 1=1", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsContractNumber(c.text), c.ok) << c.text;
}

// refused names the first key that cannot be placed, and is set to empty when the request passes
// or when the bad tag has no name. Values in braces may not hold angle brackets or a stray brace,
// an angle-bracket value may not hold a closing brace or the request terminator "!", a key may not
// hold a comma, and ID, which goes into SQL, may not hold a backslash.
TEST(QuilletRequest, ValuesThatCannotBePlacedRefuseTheRequest) {
    struct Case {
        const char* request;
        bool ok;
        const char* refused;
    } cases[] = {
        {"SIG_ID=<1> TICKET_NBR=<004711> LOCATION=<Store 5> RESULTFILE=</run/k/sigresult.txt>", true, ""},
        {"SIG_ID=<1> LOCATION=<O'Hare>", true, ""},
        {"SIG_ID=<1> NOTE=<C:\\T\\r.txt>", true, ""}, // a backslash is fine where no SQL is made
        {"SIG_ID=<1> NOTE={a<b>c}", false, "NOTE"},
        {"SIG_ID=<1> NOTE={a{b}", false, "NOTE"},
        {"SIG_ID=<1> NOTE=<x}y>", false, "NOTE"},
        {"SIG_ID=<1> NOTE=<go!>", false, "NOTE"},
        {"SIG_ID=<1> A,B=<2>", false, "A,B"},
        {"SIG_ID=<1> <nameless>", false, ""},
        {"SIG_ID=<1> ID=<a\\b>", false, "ID"},
        {"SIG_ID=<1> LOCATION=<line\x01"
         "two>",
         false, "LOCATION"},
    };
    for (const Case& c : cases) {
        std::string refused = "unset";
        EXPECT_EQ(RequestIsPlaceable(Tags(c.request), refused), c.ok) << c.request;
        EXPECT_EQ(refused, c.refused) << c.request;
    }
}

// The table follows the first key among TICKET_NBR, RECEIPT_NBR and ID: ID deletes from signatures
// through key_field_name and key_field_val, the others delete from images with the key as the
// column. LOCATION is added, single quotes are doubled, and contract_id goes last without quotes.
// With TICKET_NBR before ID, as in the fourth case, ID is ignored. TABLE, TABLE_NAME or no key at
// all give an empty string.
TEST(QuilletRequest, DeleteRequestTakesTheFirstKeyAndQuotesText) {
    struct Case {
        const char* request;
        const char* expected;
    } cases[] = {
        {"SIG_ID=<12> TICKET_NBR=<004711> LOCATION=<Store 5>",
         "fetch sql=<delete from images where TICKET_NBR='004711' and location='Store 5' and "
         "contract_id=12>!"},
        {"SIG_ID=<12> RECEIPT_NBR=<77>",
         "fetch sql=<delete from images where RECEIPT_NBR='77' and contract_id=12>!"},
        {"SIG_ID=<12> ID=<A7> TICKET_NBR=<1>", "fetch sql=<delete from signatures where key_field_name='ID' "
                                               "and key_field_val='A7' and contract_id=12>!"},
        {"SIG_ID=<12> TICKET_NBR=<1> ID=<A7>",
         "fetch sql=<delete from images where TICKET_NBR='1' and contract_id=12>!"},
        {"SIG_ID=<12> ID=<x' or '1'='1> LOCATION=<O'Hare>",
         "fetch sql=<delete from signatures where key_field_name='ID' and key_field_val='x'' or ''1''=''1' "
         "and location='O''Hare' and contract_id=12>!"},
        {"SIG_ID=<12> TICKET_NBR=<1> TABLE=<x>", ""},
        {"SIG_ID=<12> TICKET_NBR=<1> TABLE_NAME=<x>", ""},
        {"SIG_ID=<12> LOCATION=<Store 5>", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeleteRequest(Tags(c.request), "12"), c.expected) << c.request;
}

// SIG_ID itself is never copied; contract_id comes first and event_code last, with the reply's
// CONTRACT_NAME just before it. Without TABLE each key adds its own table_name: TICKET_NBR for
// images, ID as KEY_FIELD_NAME and KEY_FIELD_VAL for signatures. With TABLE, TABLE and ID go
// through as given and TICKET_NBR and RECEIPT_NBR are left out.
TEST(QuilletRequest, AppendRequestFields) {
    const TTagList reply = ReplyOf("CONTRACT_NAME=<Rental>TEXT1=<x>!");
    struct Case {
        const char* request;
        const char* expected;
    } cases[] = {
        {"SIG_ID=<12> TICKET_NBR=<004711> RESULTFILE=<C:\\T\\r.txt>",
         "fetch "
         "command=<append>contract_id=<12>table_name=<images>TICKET_NBR=<004711>RESULTFILE=<C:\\T\\r.txt>"
         "CONTRACT_NAME=<Rental>event_code=<SIGNATURE CAPTURE>!"},
        {"SIG_ID=<12> TABLE=<x> ID=<9> TICKET_NBR=<1> RECEIPT_NBR=<2>",
         "fetch command=<append>contract_id=<12>TABLE=<x>ID=<9>CONTRACT_NAME=<Rental>event_code=<SIGNATURE "
         "CAPTURE>!"},
        {"TICKET_NBR=<1> SIG_ID=<12> ID=<9> LOCATION=<L>",
         "fetch command=<append>contract_id=<12>table_name=<images>TICKET_NBR=<1>"
         "table_name=<signatures>KEY_FIELD_NAME=<ID>KEY_FIELD_VAL=<9>LOCATION=<L>"
         "CONTRACT_NAME=<Rental>event_code=<SIGNATURE CAPTURE>!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppendRequest(Tags(c.request), "12", reply), c.expected) << c.request;

    // Starts true so the check shows the call resets it when nothing was left out.
    bool skipped = true;
    EXPECT_EQ(AppendRequest(Tags("SIG_ID=<3>"), "3", ReplyOf("TEXT1=<x>!"), &skipped),
              "fetch command=<append>contract_id=<3>event_code=<SIGNATURE CAPTURE>!");
    EXPECT_FALSE(skipped);
    // A contract name the server sent that would break the request is left out.
    EXPECT_EQ(AppendRequest(Tags("SIG_ID=<3>"), "3", ReplyOf("CONTRACT_NAME={a<b>}!"), &skipped),
              "fetch command=<append>contract_id=<3>event_code=<SIGNATURE CAPTURE>!");
    EXPECT_TRUE(skipped);
}

// The blob headers carry the byte count that the fake server reads right after the "!".
TEST(QuilletRequest, ContractAndBlobRequests) {
    EXPECT_EQ(ContractRequest("12"), "fetch sql=<select * from contracts where contract_id=12>!");
    EXPECT_EQ(ImageBlobHeader(14026), "FETCH COMMAND=<SENDBLOB>FIELD_NAME=<jpeg_image>BLOB_SIZE=<14026>!");
    EXPECT_EQ(VectorBlobHeader(0), "FETCH COMMAND=<SENDBLOB>FIELD_NAME=<vector_sig>BLOB_SIZE=<0>!");
}

TEST(QuilletContract, TextPartsPlaceholdersBreaksDateAndPageMarks) {
    const TTagList args = Tags("SIG_ID=<12> TICKET_NBR=<004711> WHO=<Ann>");
    // A fixed day makes %DATE% predictable: it is written as month abbreviation, two-digit day and
    // year.
    const QDate day(2013, 1, 5);
    // TEXT parts join in number order wherever they stand; CONTRACT_NAME and others are not text.
    EXPECT_EQ(ContractText(ReplyOf("text2=<B>CONTRACT_NAME=<N>TEXT1=< A>TEXT4=<D>!"), args, day), " ABD");
    EXPECT_EQ(ContractText(ReplyOf("TEXT1=<Ticket %ticket_nbr% of %DATE%>!"), args, day),
              "Ticket 004711 of Jan 05, 2013");
    // A literal backslash-n and the 0xA7 character both become CR LF, and placeholder names match
    // the argument keys in any case, so %Who% takes WHO.
    EXPECT_EQ(ContractText(ReplyOf("TEXT1=<a\\nb\xA7"
                                   "c%Who%>!"),
                           args, day),
              "a\r\nb\r\nc"
              "Ann");
    // Every spelling of the page placeholder, including the short %p%, becomes the 0xB6 page mark.
    EXPECT_EQ(ContractText(ReplyOf("TEXT1=<One. %PAGE% Two %p% three %Page%>!"), args, day),
              "One. \xB6 Two \xB6 three \xB6");
    EXPECT_EQ(ContractText(ReplyOf("CONTRACT_NAME=<N>!"), args, day), "");
    // An argument named DATE takes the place of the date.
    EXPECT_EQ(ContractText(ReplyOf("TEXT1=<%date%>!"), Tags("SIG_ID=<1> DATE=<today>"), day), "today");
}

// The replaced text is not searched again, so replacing %x% with %X% stops after one pass instead
// of looping.
TEST(QuilletContract, ReplaceIgnoresCaseAndDoesNotRescan) {
    EXPECT_EQ(ReplaceNoCase("aXa%X%x", "%x%", "%X%"), "aXa%X%x");
    EXPECT_EQ(ReplaceNoCase("%a%%A%", "%A%", "b"), "bb");
}

// GetTempDir ends with a separator, since a plain name is simply appended to it. Only a .jpg name,
// plain or in that very folder, is accepted; other folders, subfolders, other extensions and a
// bare ".jpg" give an empty path.
TEST(QuilletFiles, SignatureFileIsAJpgInTheExchangeFolder) {
    TestRoot root;
    const std::string dir = GetTempDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(SignatureFilePath("sig.jpg"), dir + "sig.jpg") << "a plain name lies in the folder";
    EXPECT_EQ(SignatureFilePath("SIG.JPG"), dir + "SIG.JPG");
    EXPECT_EQ(SignatureFilePath(dir + "sig.jpg"), dir + "sig.jpg");
    for (const std::string& refused : {std::string("sig.txt"), dir + "sig.bmp", std::string(".jpg"),
                                       std::string("/tmp/sig.jpg"), std::string("sub/sig.jpg")})
        EXPECT_EQ(SignatureFilePath(refused), "") << refused;
}

// 2.5 rounds down to 2 and 3.5 up to 4, the even neighbours. In the negative case 36195 / 291 is
// 124.38, so 124.
TEST(QuilletPicture, RoundingHalvesToEven) {
    EXPECT_EQ(RoundDivHalfEven(100 * 635, 400), 159); // 158.75
    EXPECT_EQ(RoundDivHalfEven(5, 2), 2);
    EXPECT_EQ(RoundDivHalfEven(7, 2), 4);
    EXPECT_EQ(RoundDivHalfEven(-57 * 635, -291), 124); // no ink: both negative
    EXPECT_EQ(RoundDivHalfEven(1, 3), 0);
}

namespace {

// A 1-bit picture, white, with black rectangles of ink.
QImage MonoWithInk(int w, int h, const std::vector<QRect>& ink) {
    // Drawn in RGB32 and then thresholded to one bit, so the ink pixels are exactly the rectangles
    // given.
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    for (const QRect& r : ink)
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                img.setPixel(x, y, qRgb(0, 0, 0));
    return img.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither | Qt::MonoOnly);
}

} // namespace

// For one-bit pictures columns are found by whole bytes: ink at x 20 lies in byte 2 and gives Left
// 16, ink at x 100 lies in byte 12 and gives Right 96. Rows are exact.
TEST(QuilletPicture, CropRectIsByteGranular) {
    TCropRect r;
    GetCropRect(MonoWithInk(292, 58, {QRect(20, 10, 1, 1), QRect(100, 40, 1, 1)}), r);
    EXPECT_EQ(r.Left, 16);
    EXPECT_EQ(r.Top, 10);
    EXPECT_EQ(r.Right, 96);
    EXPECT_EQ(r.Bottom, 40);

    // The last, partial byte of a row is not looked at (292 = 36 * 8 + 4).
    GetCropRect(MonoWithInk(292, 58, {QRect(289, 5, 2, 2)}), r);
    // Pixels 289 and 290 lie in byte 36, past the 36 whole bytes 0 to 35 that are scanned, so no
    // ink is found and the box stays at its start: Left is width - 1 and Right 0.
    EXPECT_EQ(r.Left, 291);
    EXPECT_EQ(r.Right, 0);

    // No ink: the box stays inverted.
    GetCropRect(MonoWithInk(292, 58, {}), r);
    EXPECT_EQ(r.Left, 291);
    EXPECT_EQ(r.Top, 57);
    EXPECT_EQ(r.Right, 0);
    EXPECT_EQ(r.Bottom, 0);

    // One byte per pixel.
    QImage grey(40, 20, QImage::Format_Grayscale8);
    grey.fill(255);
    grey.setPixel(7, 3, 0);
    grey.setPixel(30, 12, 0);
    GetCropRect(grey, r);
    EXPECT_EQ(r.Left, 7);
    EXPECT_EQ(r.Top, 3);
    EXPECT_EQ(r.Right, 30);
    EXPECT_EQ(r.Bottom, 12);
}

TEST(QuilletPicture, DeepBitmapsGiveTheWholeBitmap) {
    TestRoot root;
    // Starts the trace file at root/crop so the warnings GetCropRect writes can be read back from
    // crop.txt.
    StartTrace(root.at("/crop"), "");
    QImage deep(50, 30, QImage::Format_RGB32);
    deep.fill(Qt::white);
    deep.setPixel(10, 10, qRgb(0, 0, 0));
    TCropRect r;
    // Deeper than eight bits per pixel, no ink search is made and the box spans the whole bitmap.
    GetCropRect(deep, r);
    EXPECT_EQ(r.Left, 0);
    EXPECT_EQ(r.Top, 0);
    EXPECT_EQ(r.Right, 49);
    EXPECT_EQ(r.Bottom, 29);
    // A null image reports format 0 in the trace.
    GetCropRect(QImage(), r);
    const std::string trace = ReadWholeFile(root.at("/crop.txt"));
    EXPECT_NE(trace.find("More than 8 ppb not supported."), std::string::npos);
    EXPECT_NE(trace.find("Could not determine bitmap format: 0"), std::string::npos);
}

TEST(QuilletPicture, ComposedPictureStacksTextAndStretchedSignature) {
    QFont font("Tahoma");
    font.setPixelSize(11);
    QImage background(636, 240, QImage::Format_RGB32);
    background.fill(Qt::white);
    // Ink from byte 1 to byte 51 across (pixels 8..415) and rows 10..110: crop 400 x 100.
    const QImage sig =
        MonoWithInk(424, 120, {QRect(8, 10, 1, 101), QRect(408, 60, 3, 1), QRect(200, 110, 1, 1)});
    const std::string text = "Rental & return\xB6second line";
    // The crop runs from byte 1 to byte 51, so Left 8 and Right 408 = 51 * 8, and rows 10 to 110.
    // SigH is RoundDivHalfEven(100 * 635, 400): the 100-row crop stretched over a 635-wide area in
    // proportion to its 400-pixel width, 158.75 rounded to 159.
    const TComposed c = ComposeSignature(background, font, text, sig);

    EXPECT_EQ(c.Crop.Left, 8);
    EXPECT_EQ(c.Crop.Right, 408);
    EXPECT_EQ(c.Crop.Top, 10);
    EXPECT_EQ(c.Crop.Bottom, 110);
    EXPECT_EQ(c.SigH, 159);
    // The page mark counts as CR LF when the text height is measured at width 630.
    EXPECT_EQ(c.TextH, TextHeight(font, AnsiToQString("Rental & return\r\nsecond line"), 630, true));
    EXPECT_GT(c.TextH, TextHeight(font, "x", 630, true)) << "the page mark must break the line";
    EXPECT_EQ(c.Picture.width(), 636);
    // The picture is the text, a 15-pixel gap around the signature area, then the area itself.
    EXPECT_EQ(c.Picture.height(), c.TextH + 15 + 159);

    auto dark = [&](int x, int y) { return qGray(c.Picture.pixel(x, y)) < 128; };
    // The area starts 10 pixels below the text and 5 from the left edge; rows from TextH + 5 up to
    // it and the right 5 columns stay blank.
    const int top = c.TextH + 10;
    // The left edge of the ink lands at the area's left, stretched over the area's height.
    EXPECT_TRUE(dark(5, top + 1));
    EXPECT_TRUE(dark(5, top + 150));
    // Nothing outside the signature area below the text.
    for (int y = c.TextH + 5; y < top; ++y)
        for (int x = 0; x < 636; ++x)
            ASSERT_FALSE(dark(x, y)) << x << "," << y;
    for (int y = top; y < c.Picture.height(); ++y)
        for (int x = 631; x < 636; ++x)
            ASSERT_FALSE(dark(x, y)) << x << "," << y;
    // The text is drawn.
    bool inked = false;
    for (int y = 5; y < c.TextH + 5 && !inked; ++y)
        for (int x = 5; x < 200 && !inked; ++x)
            inked = dark(x, y);
    EXPECT_TRUE(inked);
}

TEST(QuilletPicture, EmptySignatureLeavesTheAreaBlank) {
    QFont font("Tahoma");
    font.setPixelSize(11);
    QImage background(636, 240, QImage::Format_RGB32);
    background.fill(Qt::white);
    // With no ink the box stays inverted, so both crop differences are negative (-57 and -291) and
    // give a positive height of 124.
    const TComposed c = ComposeSignature(background, font, "", MonoWithInk(292, 58, {}));
    EXPECT_EQ(c.SigH, static_cast<int>(RoundDivHalfEven(57 * 635, 291)));
    EXPECT_EQ(c.Picture.height(), c.TextH + 15 + c.SigH);
    for (int y = 0; y < c.Picture.height(); ++y)
        for (int x = 0; x < 636; ++x)
            ASSERT_GE(qGray(c.Picture.pixel(x, y)), 128) << x << "," << y;
    const std::string jpeg = EncodeSignatureJpeg(c.Picture, 75);
    ASSERT_GT(jpeg.size(), 4u);
    // Every JPEG stream starts with the SOI marker FF D8.
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    QImage back;
    ASSERT_TRUE(
        back.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(jpeg.size()), "JPG"));
    EXPECT_EQ(back.size(), c.Picture.size());
}

TEST(QuilletPicture, SpriteSheetHoldsEveryPicture) {
    const QImage sheet = DrawSpriteSheet();
    // Each sprite must lie inside the 354 x 195 sheet and hold more than 20 dark pixels, so a
    // missing or misplaced drawing fails.
    EXPECT_EQ(sheet.size(), QSize(354, 195));
    for (const QRect& r :
         {Sprites::SignatureBox, Sprites::NextButton, Sprites::Thanks, Sprites::NoSignature,
          Sprites::OkButton, Sprites::OkPressed, Sprites::ClearButton, Sprites::ClearInverted}) {
        ASSERT_TRUE(sheet.rect().contains(r)) << r.x() << "," << r.y();
        int black = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                black += qGray(sheet.pixel(x, y)) < 128;
        EXPECT_GT(black, 20) << r.x() << "," << r.y();
    }
}

namespace {

// 10 pixels per started run of 10 characters, CR LF counting as a new line.
int FakeHeight(const std::string& text, int from, int to) {
    // from and to are 1-based and inclusive. CR is not counted, LF starts a new line, and the
    // eleventh character of a run wraps: 11 characters give 2 lines, 20 pixels.
    int lines = 1, run = 0;
    for (int i = from; i <= to; ++i) {
        char c = text[static_cast<std::size_t>(i - 1)];
        if (c == '\n') {
            ++lines;
            run = 0;
        } else if (c != '\r' && ++run > 10) {
            ++lines;
            run = 1;
        }
    }
    return lines * 10;
}

struct Page {
    int start, end;
};

// Pages as the capture lays them out (the last page is start..L).
std::vector<Page> Pages(const std::string& text, int& lastStart) {
    // Records each page as Start to Pos after NextPage and before Advance moves on. A page count
    // past the text length means no progress and ends the loop. lastStart is the 1-based start of
    // the last page, which gets no Next button.
    TPager pager(text, [&](int f, int t) { return FakeHeight(text, f, t); });
    std::vector<Page> pages;
    while (pager.MoreText()) {
        if (!pager.NextPage())
            break;
        pages.push_back({pager.Start, pager.Pos});
        pager.Advance();
        if (pages.size() > text.size() + 1)
            break; // no progress
    }
    lastStart = pager.Start;
    return pages;
}

} // namespace

TEST(QuilletPages, TextThatFitsHasNoNextPage) {
    int last = 0;
    // The last page starts at position 1 when everything fits.
    EXPECT_TRUE(Pages("Short text that fits.", last).empty());
    EXPECT_EQ(last, 1);
    EXPECT_TRUE(Pages("", last).empty());
}

// Each page mark splits the text exactly once, wherever it stands, and is itself on no page.
TEST(QuilletPages, PageMarkSplitsOnceWhereverItStands) {
    struct Case {
        std::string text;
        std::vector<std::string> pages; // pages with a Next button
        std::string last;               // the last page's text
    } cases[] = {
        {"One two. \xB6 Three four.", {"One two. "}, "Three four."},
        {"One two.\r\n\xB6\r\nThree four.", {"One two.\r\n"}, "Three four."},
        {"One two.\xB6Three.", {"One two."}, "Three."},
        {"\xB6Intro only.", {}, "Intro only."},
        {"a\xB6\xB6\xB6 b", {"a"}, "b"},
        {"A.\r\n\xB6\r\n\xB6\r\nB.", {"A.\r\n"}, "B."},
        {"A.\xB6"
         "B.\xB6"
         "C.",
         {"A.", "B."},
         "C."},
        {"All signed.\xB6", {"All signed."}, ""},
    };
    for (const Case& c : cases) {
        int last = 0;
        std::vector<std::string> texts;
        for (const Page& p : Pages(c.text, last))
            texts.push_back(c.text.substr(p.start - 1, p.end - p.start + 1));
        EXPECT_EQ(texts, c.pages) << c.text;
        // A start past the text's end means the last page is empty, as when the text ends with a
        // page mark.
        EXPECT_EQ(last <= static_cast<int>(c.text.size()) ? c.text.substr(last - 1) : "", c.last) << c.text;
    }
}

TEST(QuilletPages, FullPagesBreakAtBlanksAndEveryPageMakesProgress) {
    // 14 lines of 10 characters reach the fill limit of 131.
    std::string words;
    for (int i = 0; i < 40; ++i)
        words += "abcd efgh ";
    int last = 0;
    auto pages = Pages(words, last);
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages[0].start, 1);
    // A full page ends on the blank before the overflow, and the next page starts right after it.
    EXPECT_EQ(words[pages[0].end - 1], ' ');
    EXPECT_EQ(pages[1].start, pages[0].end + 1);

    // No blank at all: pages are cut where the text overflows, each with at least one character.
    const std::string solid(500, 'x');
    // With no blank to break at, each page must still end at or after its start so layout always
    // moves on.
    pages = Pages(solid, last);
    ASSERT_GE(pages.size(), 2u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_GE(pages[i].end, pages[i].start);
        if (i) {
            EXPECT_EQ(pages[i].start, pages[i - 1].end + 1);
        }
    }
    EXPECT_LE(last, 500);
}

namespace {

// The pages as laid out by measuring every position in turn, for comparison.
std::vector<Page> PagesOneByOne(const std::string& text, const std::function<int(int, int)>& measure) {
    // Grows the page one character at a time until the measured height reaches PageFillLimit; if
    // it never does, the rest is the last page. It then drops the overflowing character and steps
    // back to a blank, CR or LF. If none lies after start, the page is cut one before the
    // overflow, but never before start.
    std::vector<Page> pages;
    const int L = static_cast<int>(text.size());
    int start = 1;
    for (;;) {
        int pos = start - 1, r = 0;
        while (r < PageFillLimit && pos < L)
            r = measure(start, ++pos);
        if (r < PageFillLimit)
            return pages;
        const int measured = pos;
        --pos;
        while (pos > start && text[pos - 1] != ' ' && text[pos - 1] != '\r' && text[pos - 1] != '\n')
            --pos;
        if (pos <= start)
            pos = std::max(start, measured - 1);
        pages.push_back({start, pos});
        start = pos + 1;
    }
}

std::string Words(std::size_t Length) {
    // The ten words repeat, one ending in CR LF, and the text is cut to exactly Length.
    static const char* const words[] = {"the ",       "hirer ", "agrees ", "to ",    "return ",
                                        "equipment ", "in ",    "good ",   "order ", "by\r\n"};
    std::string text;
    for (std::size_t i = 0; text.size() < Length; ++i)
        text += words[i % 10];
    return text.substr(0, Length);
}

} // namespace

// The pages are those of a measure of every position in turn.
TEST(QuilletPages, SameBreaksAsMeasuringEveryPosition) {
    for (const std::string& text :
         {Words(300), Words(2000), std::string(700, 'x'), Words(131) + std::string(90, 'y')}) {
        int last = 0;
        auto measure = [&](int f, int t) { return FakeHeight(text, f, t); };
        const std::vector<Page> pages = Pages(text, last);
        const std::vector<Page> reference = PagesOneByOne(text, measure);
        ASSERT_EQ(pages.size(), reference.size()) << text.size();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].start, reference[i].start) << i;
            EXPECT_EQ(pages[i].end, reference[i].end) << i;
        }
    }
}

// Laying a text out measures a few times its length, however long: a word of thousands of characters
// that never wraps, or pages and pages of words.
TEST(QuilletPages, LayingOutGrowsLinearlyWithTheText) {
    struct Case {
        std::string text;
        std::function<int(const std::string&, int, int)> height;
    };
    // A constant height of 13 never reaches the fill limit, so the whole word stays one page.
    const Case cases[] = {
        {std::string(6000, 'w'), [](const std::string&, int, int) { return 13; }}, // one line, never wrapped
        {Words(6000), FakeHeight},
        {Words(24000), FakeHeight},
    };
    for (const Case& c : cases) {
        long long measured = 0;
        // measured adds up the characters passed to every measure call, which is the cost being
        // bounded.
        TPager pager(c.text, [&](int f, int t) {
            measured += t - f + 1;
            return c.height(c.text, f, t);
        });
        while (pager.MoreText() && pager.NextPage())
            pager.Advance();
        // Measuring every position in turn costs some 70 per character for pages of words, and
        // thousands for the long word.
        EXPECT_LE(measured, 40LL * static_cast<long long>(c.text.size())) << c.text.size() << " characters";
    }
}

// The same with the pad's own font: a contract of one 6,000-character word.
TEST(QuilletPages, OneLongWordWithThePadsFont) {
    QFont font("Arial");
    font.setPixelSize(11);
    const std::string text(6000, 'w');
    long long measured = 0;
    // Measures with a real font at width 320 instead of the fake height, so the bound holds for
    // actual text layout.
    TPager pager(text, [&](int f, int t) {
        measured += t - f + 1;
        return TextHeight(font, AnsiToQString(text.substr(f - 1, t - f + 1)), 320, false);
    });
    while (pager.MoreText() && pager.NextPage())
        pager.Advance();
    EXPECT_LE(measured, 40LL * static_cast<long long>(text.size()));
}

TEST(QuilletPreview, AcceptDeclineAndUnanswered) {
    {
        TSigPreview d(nullptr);
        QImage pic(300, 100, QImage::Format_RGB32);
        pic.fill(Qt::black);
        d.SetPicture(pic);
        QTimer::singleShot(50, d.btnAccept, &QPushButton::click);
        EXPECT_EQ(d.exec(), QDialog::Accepted);
        EXPECT_EQ(d.windowTitle(), "Signature Preview");
        // The preview has a fixed size of 510 x 383 whatever picture it is given.
        EXPECT_EQ(d.size(), QSize(510, 383));
    }
    {
        TSigPreview d(nullptr);
        QTimer::singleShot(50, d.btnDecline, &QPushButton::click);
        EXPECT_EQ(d.exec(), QDialog::Rejected);
    }
    {
        // Left alone past its limit: declined, after making itself topmost on its first tick.
        TSigPreview d(nullptr, 800);
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(d.exec(), QDialog::Rejected);
        EXPECT_GE(t.elapsed(), 800);
        EXPECT_TRUE(d.TopMost);
        EXPECT_FALSE(d.Timer1->isActive());
    }
}
