/*
 * Draws the signature agent's images: the sprite sheet of buttons and messages, and the final
 * picture of the contract text above the cropped, stretched signature, which can then be encoded
 * as JPEG. Text goes through AnsiToQString, is measured by TextHeight and painted by DrawTextBlock
 * with the same TextFlags and width. GetCropRect finds the ink box that ComposeSignature stretches
 * under the text.
 */
#include "agents/quillet/SigPicture.h"

#include "agents/quillet/SigRequests.h"
#include "support/JpegImage.h"
#include "support/TraceStuff.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Windows-1252 0x80..0x9F; the five unassigned codes keep their C1 values.
const char16_t Cp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Pixel-sized Arial with antialiasing off, so sprite text is drawn in plain black and white.
QFont ButtonFont(int px, bool bold) {
    QFont f("Arial");
    f.setPixelSize(px);
    f.setBold(bold);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

// A stroked rectangle covers its size plus the pen width, so adjusted(..., -1, -1) keeps the outer
// frame and the one 2 pixels inside it within r; inverted gives white on black.
void FramedButton(QPainter& p, const QRect& r, const QString& text, bool inverted, int px) {
    p.fillRect(r, inverted ? Qt::black : Qt::white);
    p.setPen(inverted ? Qt::white : Qt::black);
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.drawRect(r.adjusted(2, 2, -3, -3));
    p.setFont(ButtonFont(px, true));
    p.drawText(r, Qt::AlignCenter, text);
}

void HeavyItalic(QPainter& p, const QRect& r, const QString& text) {
    QFont f("Arial");
    f.setPixelSize(34);
    f.setWeight(QFont::Black);
    f.setItalic(true);
    f.setStyleStrategy(QFont::NoAntialias);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(r, Qt::AlignCenter, text);
}

// Any dark pixel of the source region that a target pixel covers makes it black.
void StretchBlackOnWhite(const QImage& src, const QRect& from, QImage& dst, const QRect& to) {
    if (from.width() <= 0 || from.height() <= 0 || to.width() <= 0 || to.height() <= 0)
        return;
    // 64-bit so that the index times size products below cannot overflow int.
    const long long sw = from.width(), sh = from.height(), dw = to.width(), dh = to.height();
    for (int dy = 0; dy < to.height(); ++dy) {
        const int ty = to.y() + dy;
        if (ty < 0 || ty >= dst.height())
            continue;
        // Target row dy reads source rows floor(dy*sh/dh) up to ceil((dy+1)*sh/dh), at least one;
        // with sh 10 and dh 4, row 0 reads rows 0..2 and row 1 rows 2..4, so neighbouring spans
        // can share a row.
        int sy0 = from.y() + static_cast<int>(dy * sh / dh);
        int sy1 = from.y() + static_cast<int>(((dy + 1) * sh + dh - 1) / dh);
        sy1 = std::max(sy1, sy0 + 1);
        auto* line = reinterpret_cast<QRgb*>(dst.scanLine(ty));
        for (int dx = 0; dx < to.width(); ++dx) {
            const int tx = to.x() + dx;
            if (tx < 0 || tx >= dst.width())
                continue;
            int sx0 = from.x() + static_cast<int>(dx * sw / dw);
            int sx1 = from.x() + static_cast<int>(((dx + 1) * sw + dw - 1) / dw);
            sx1 = std::max(sx1, sx0 + 1);
            bool black = false;
            // Source indices are clamped to the image, and the scan stops at the first pixel whose
            // gray is below 128.
            for (int sy = std::max(0, sy0); sy < std::min(sy1, src.height()) && !black; ++sy)
                for (int sx = std::max(0, sx0); sx < std::min(sx1, src.width()) && !black; ++sx)
                    black = qGray(src.pixel(sx, sy)) < 128;
            line[tx] = black ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        }
    }
}

} // namespace

// A white 354 by 195 image with each sprite drawn at its Sprites rectangle, antialiasing off for
// shapes and text.
QImage DrawSpriteSheet() {
    QImage sheet(354, 195, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, false);

    // Signature box: frame, an X at the lower left and a dotted signing line.
    const QRect box = Sprites::SignatureBox;
    p.setPen(Qt::black);
    p.drawRect(box.adjusted(0, 0, -1, -1));
    p.setFont(ButtonFont(16, true));
    p.drawText(QRect(box.x() + 6, box.y() + 24, 16, 20), Qt::AlignCenter, "X");
    // A dot every third pixel, 43 pixels below the box top, stopping 8 pixels short of its right
    // edge.
    for (int x = box.x() + 24; x < box.right() - 8; x += 3)
        p.drawPoint(x, box.y() + 43);

    FramedButton(p, Sprites::NextButton, "Next", false, 16);
    HeavyItalic(p, Sprites::Thanks, "Thank you!");
    HeavyItalic(p, Sprites::NoSignature, "No signature!");
    FramedButton(p, Sprites::OkButton, "OK", false, 18);
    FramedButton(p, Sprites::OkPressed, "OK", true, 18);
    FramedButton(p, Sprites::ClearButton, "Clear", false, 11);
    FramedButton(p, Sprites::ClearInverted, "Clear", true, 11);
    return sheet;
}

// CR and CR LF each become one LF (a lone LF passes as it is), bytes 0x80..0x9F go through
// Cp1252High, and every other byte keeps its value as the code point; "a\r\nb" gives "a\nb".
QString AnsiToQString(const std::string& S) {
    QString out;
    out.reserve(static_cast<qsizetype>(S.size()));
    for (std::size_t i = 0; i < S.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(S[i]);
        if (c == '\r') {
            out += QChar('\n');
            if (i + 1 < S.size() && S[i + 1] == '\n')
                ++i;
        } else if (c >= 0x80 && c < 0xA0) {
            out += QChar(Cp1252High[c - 0x80]);
        } else {
            out += QChar(static_cast<char16_t>(c));
        }
    }
    return out;
}

// With Prefix, "&" underlines the next character and "&&" shows one "&".
int TextFlags(bool Prefix) {
    return Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | (Prefix ? Qt::TextShowMnemonic : 0);
}

// The 1x1 image gives the metrics of an image device, as DrawTextBlock paints on images; the 1 <<
// 20 height leaves the wrap unbounded.
int TextHeight(const QFont& Font, const QString& Text, int Width, bool Prefix) {
    if (Text.isEmpty())
        return 0;
    QImage probe(1, 1, QImage::Format_RGB32);
    QFontMetrics fm(Font, &probe);
    return fm.boundingRect(QRect(0, 0, Width, 1 << 20), TextFlags(Prefix), Text).height();
}

// TextDontClip lets text taller than Rect run on below it; the height actually drawn is returned.
int DrawTextBlock(QImage& Image, const QFont& Font, const QString& Text, const QRect& Rect, bool Prefix) {
    if (Text.isEmpty())
        return 0;
    QPainter p(&Image);
    p.setRenderHint(QPainter::TextAntialiasing, !(Font.styleStrategy() & QFont::NoAntialias));
    p.setFont(Font);
    p.setPen(Qt::black);
    QRect drawn;
    p.drawText(Rect, TextFlags(Prefix) | Qt::TextDontClip, Text, &drawn);
    return drawn.height();
}

// The full image box is kept, with a trace line, for formats that are not scanned; otherwise the
// box covers the rows and bytes that differ from the image's first byte.
void GetCropRect(const QImage& Bitmap, TCropRect& R) {
    const int w = Bitmap.width(), h = Bitmap.height();
    R = {0, 0, w - 1, h - 1};
    int ppb = 0;
    switch (Bitmap.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        ppb = 8;
        break;
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8:
        ppb = 1;
        break;
    case QImage::Format_Invalid:
        TraceWrite("Could not determine bitmap format: 0");
        return;
    case QImage::Format_RGB555:
    case QImage::Format_ARGB8555_Premultiplied:
        TraceWrite("Could not determine bitmap format: 4");
        return;
    default:
        if (Bitmap.depth() >= 16) {
            TraceWrite("More than 8 ppb not supported.");
        } else {
            TraceWrite("Could not determine bitmap format: 8");
        }
        return;
    }
    R = {w - 1, h - 1, 0, 0};
    if (w <= 0 || h <= 0)
        return;
    // The first byte is taken for the background; with ppb 8, Left and Right are the first pixel
    // of their byte, a multiple of 8.
    const uchar b = Bitmap.constScanLine(0)[0];
    const int bytes = w / ppb;
    for (int y = 0; y < h; ++y) {
        const uchar* row = Bitmap.constScanLine(y);
        for (int i = 0; i < bytes; ++i) {
            if (row[i] != b) {
                R.Top = std::min(R.Top, y);
                R.Bottom = std::max(R.Bottom, y);
                R.Left = std::min(R.Left, i * ppb);
                R.Right = std::max(R.Right, i * ppb);
            }
        }
    }
}

// Height is TextH + 15 + SigH, the text at (5, 5) and the signature ending 5 pixels above the
// bottom; with TextH 40 and SigH 254 the picture is 309 high and the signature starts at row 50.
// Only Background's width is used.
TComposed ComposeSignature(const QImage& Background, const QFont& Font, const std::string& Contract,
                           const QImage& Signature) {
    TComposed c;
    std::string text;
    for (char ch : Contract) {
        if (ch == PageMark)
            text += "\r\n";
        else
            text += ch;
    }
    const QString qtext = AnsiToQString(text);
    const int width = Background.width();
    c.TextH = TextHeight(Font, qtext, 630, true);

    TraceWrite("Calling GetCropRect");
    // Thresholded, not dithered, so GetCropRect scans plain one-bit pixels.
    const QImage mono = Signature.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither | Qt::MonoOnly);
    GetCropRect(mono, c.Crop);
    const int cw = c.Crop.Right - c.Crop.Left, ch = c.Crop.Bottom - c.Crop.Top;
    QRect from(c.Crop.Left, c.Crop.Top, cw, ch);
    // SigH scales the ink's height as if its width were 635: a box 100 wide and 40 high gives 40 *
    // 635 / 100 = 254.
    if (cw != 0) {
        c.SigH = static_cast<int>(RoundDivHalfEven(static_cast<long long>(ch) * 635, cw));
    } else {
        // Ink within one byte's pixels across: kept at its own height, the byte's pixels stretched.
        c.SigH = std::max(ch, 0);
        from.setWidth(8);
    }
    c.SigH = std::max(c.SigH, 0);

    const int height = c.TextH + 15 + c.SigH;
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(Qt::white);
    DrawTextBlock(picture, Font, qtext, QRect(5, 5, 630, c.TextH), true);
    StretchBlackOnWhite(mono, from, picture, QRect(5, height - c.SigH - 5, 625, c.SigH));
    c.Picture = picture;
    return c;
}

// Throws std::runtime_error for a null image or, with EncodeJpegData's error text, when encoding
// fails.
std::string EncodeSignatureJpeg(const QImage& Image, int Quality) {
    if (Image.isNull())
        throw std::runtime_error("no image to encode");
    std::string jpeg, error;
    if (!EncodeJpegData(Image, Quality, jpeg, error))
        throw std::runtime_error("JPEG encoding failed: " + error);
    return jpeg;
}
