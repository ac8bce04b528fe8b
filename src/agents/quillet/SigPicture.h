#pragma once
// Pictures of the signature capture: the sprite sheet the pad's pictures come from, the contract
// text laid out on a bitmap, the ink's bounding box, the composed picture of text and signature, and
// its JPEG form.
#include <QFont>
#include <QImage>
#include <QRect>
#include <string>

// Rectangles of the sprite sheet (left, top, right, bottom; right and bottom exclusive).
namespace Sprites {
inline const QRect SignatureBox(0, 0, 288, 54);
inline const QRect NextButton(294, 0, 60, 40);
inline const QRect Thanks(0, 59, 237, 47);
inline const QRect NoSignature(0, 113, 287, 40);
inline const QRect OkButton(0, 160, 147, 35);
inline const QRect OkPressed(151, 160, 145, 34);
inline const QRect ClearButton(309, 160, 45, 35);
inline const QRect ClearInverted(310, 120, 42, 32);
} // namespace Sprites

// The 354 x 195 sprite sheet.
QImage DrawSpriteSheet();

// Single-byte text of the system's code page (Windows-1252) as Unicode, with CR LF and a lone CR made
// line breaks.
QString AnsiToQString(const std::string& S);

// Flags of the contract text's layout: word breaks; Prefix turns on ampersand processing.
int TextFlags(bool Prefix);

// The height of Text laid out with word breaks in Width pixels.
int TextHeight(const QFont& Font, const QString& Text, int Width, bool Prefix);

// Draws Text into Rect of Image (black, without clipping) and returns the drawn height.
int DrawTextBlock(QImage& Image, const QFont& Font, const QString& Text, const QRect& Rect, bool Prefix);

// Bounding box of the ink: left, top, right, bottom as pixel positions inside the box.
struct TCropRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// The bounding box of the bytes that differ from the bitmap's first byte, byte-granular. A bitmap of
// more than 8 bits per pixel, or of no known format, gives the whole bitmap (and a trace line).
void GetCropRect(const QImage& Bitmap, TCropRect& R);

// The composed picture: the contract text (page marks made line breaks) above the signature.
struct TComposed {
    QImage Picture;
    int TextH = 0;
    int SigH = 0;
    TCropRect Crop;
};

// Background: the loaded background picture; Signature: the pad's signature picture, made one bit per
// pixel here. The signature's crop is stretched into the signature area with black winning.
TComposed ComposeSignature(const QImage& Background, const QFont& Font, const std::string& Contract,
                           const QImage& Signature);

// The image as JPEG data; raises std::runtime_error when it cannot be made.
std::string EncodeSignatureJpeg(const QImage& Image, int Quality);
