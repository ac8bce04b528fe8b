#pragma once
// The signature-pad control with an LCD screen, as the vendor library libsigplus.so exports it: an
// abstract control made and freed by two C entry points. Only the members the signature agent calls
// are declared. Positions and sizes are LCD pixels once LCDSetTabletMap has mapped the tablet onto
// the screen; the control may be driven from any one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

// A picture for LCDWriteBitmap: Width x Height pixels of 32 bits (0xffRRGGBB as a native 32-bit
// value), rows Stride bytes apart. The control copies it before LCDWriteBitmap returns.
struct TSigPlusBitmap {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t Stride = 0;
    const unsigned char* Bits = nullptr;
};

class ISigPlus {
public:
    // The tablet's logical coordinate range.
    virtual std::int32_t TabletLogicalXSize() = 0;
    virtual std::int32_t TabletLogicalYSize() = 0;
    // Maps the tablet's logical range (start..stop) onto an LCD of LCDXSize x LCDYSize pixels, so that
    // touches, hot spots and windows are given in LCD pixels.
    virtual void LCDSetTabletMap(std::int32_t LCDType, std::int32_t LCDXSize, std::int32_t LCDYSize,
                                 std::int32_t LCDXStart, std::int32_t LCDYStart, std::int32_t LCDXStop,
                                 std::int32_t LCDYStop) = 0;
    // Mode 0 blanks the rectangle of the LCD.
    virtual void LCDRefresh(std::int32_t Mode, std::int32_t XPos, std::int32_t YPos, std::int32_t XSize,
                            std::int32_t YSize) = 0;
    // Ink is shown on the LCD only inside this rectangle.
    virtual void LCDSetWindow(std::int32_t XPos, std::int32_t YPos, std::int32_t XSize,
                              std::int32_t YSize) = 0;
    // Property LCDCaptureMode (written): 2 = the LCD shows ink and reports touches.
    virtual void SetLCDCaptureMode(std::int32_t Value) = 0;
    // Property TabletState (written): 1 = the pad is on.
    virtual void SetTabletState(std::int32_t Value) = 0;
    // Removes all ink the pad holds.
    virtual void ClearTablet() = 0;
    // Dest 0 = the LCD's foreground; Mode 2 = the picture replaces the rectangle.
    virtual void LCDWriteBitmap(std::int32_t Dest, std::int32_t Mode, std::int32_t XPos, std::int32_t YPos,
                                std::int32_t XSize, std::int32_t YSize,
                                const TSigPlusBitmap* BitmapHandle) = 0;
    // Touches inside the area are reported for KeyCode (CoordToUse 1: LCD pixels). Areas are only added.
    virtual void KeyPadAddHotSpot(std::int32_t KeyCode, std::int32_t CoordToUse, std::int32_t XPos,
                                  std::int32_t YPos, std::int32_t XSize, std::int32_t YSize) = 0;
    // Above 0 while the area of KeyCode is being touched.
    virtual std::int32_t KeyPadQueryHotSpot(std::int32_t KeyCode) = 0;
    // Only pen strokes inside this window (Coords 1: LCD pixels) form the signature.
    virtual void SetSigWindow(std::int32_t Coords, std::int32_t XPos, std::int32_t YPos, std::int32_t XSize,
                              std::int32_t YSize) = 0;
    // Removes the signature's strokes (Inside 1: those inside the window; 0: the window's whole ink).
    virtual void ClearSigWindow(std::int32_t Inside) = 0;
    // Property ImageFileFormat (written): 0 = Windows bitmap.
    virtual void SetImageFileFormat(std::int32_t Value) = 0;
    // Writes the signature as a picture file; false when the file could not be written.
    virtual bool WriteImageFile(const char* FileName) = 0;
    // Property SigCompressionMode (written).
    virtual void SetSigCompressionMode(std::int32_t Value) = 0;
    // Property SigString (read): the signature's vector data as single-byte text.
    virtual std::string SigString() = 0;

protected:
    ~ISigPlus() = default; // freed through sigplus_destroy only
};

extern "C" {
// Creates a control; nullptr on failure, with a NUL-terminated reason written into error (when it
// is not null and errorSize > 0).
ISigPlus* sigplus_create(char* error, std::size_t errorSize);
void sigplus_destroy(ISigPlus* control);
}

using SigPlusCreateFn = ISigPlus* (*)(char*, std::size_t);
using SigPlusDestroyFn = void (*)(ISigPlus*);

constexpr const char* SigPlusLibrary = "libsigplus.so";
constexpr const char* SigPlusCreateSymbol = "sigplus_create";
constexpr const char* SigPlusDestroySymbol = "sigplus_destroy";
