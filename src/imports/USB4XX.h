#pragma once
// The fingerprint scanner library libusb4xx.so: plain C entry points, each returning the library's
// result code, 0 meaning success. The library tells its user through two handlers when the scanner
// is attached or removed; it may call them on a thread of its own, so a user that touches a window
// from them takes the call to its event thread first.
#include <cstdint>

extern "C" {
// A connect or disconnect handler, with the context given at registration.
typedef void (*USB_ScannerEvent)(void* Context);

// Registers the two handlers; a scanner already attached is reported through OnConnect.
int USB_RegisterCallbacks(USB_ScannerEvent OnConnect, USB_ScannerEvent OnDisconnect, void* Context);
// -1 lets the scanner detect the first finger by itself.
int USB_SetDetectFirstFinger(int Mode);
int USB_Initialize(int Reserved1, int Reserved2, int Reserved3);
int USB_GetProductCode(std::uint8_t* Code);
// Live: 1 while the live image runs, else 0.
int USB_GetLiveMode(int* Live);
int USB_SetLiveMode(int Live);
// Draws the live image into the native window Window (an X11 window id, or 0 for none).
int USB_AutoDraw(std::uintptr_t Window);
// Writes the current image to FileName (zero-terminated, single-byte) as a bitmap.
int USB_SaveImage(const char* FileName);
// Shows the library's own message for Code.
int USB_DisplayErrorMessage(int Code);
// Releases the scanner; no handler is called after it returns.
int USB_Dispose(void);
}

using USB_RegisterCallbacksFn = int (*)(USB_ScannerEvent, USB_ScannerEvent, void*);
using USB_SetDetectFirstFingerFn = int (*)(int);
using USB_InitializeFn = int (*)(int, int, int);
using USB_GetProductCodeFn = int (*)(std::uint8_t*);
using USB_GetLiveModeFn = int (*)(int*);
using USB_SetLiveModeFn = int (*)(int);
using USB_AutoDrawFn = int (*)(std::uintptr_t);
using USB_SaveImageFn = int (*)(const char*);
using USB_DisplayErrorMessageFn = int (*)(int);
using USB_DisposeFn = int (*)(void);

constexpr const char* Usb4xxLibrary = "libusb4xx.so";

// Result codes that callers act on; every other non-zero code is the library's own.
constexpr int USB_OK = 0;
constexpr int USB_NOT_READY = 30; // USB_Initialize: the scanner is still starting; try once more
