#pragma once
// The fingerprint scanner library, loaded by name and with every entry point bound at once.
#include <memory>
#include <string>

#include "imports/DriverLoader.h"
#include "imports/USB4XX.h"

class TUsb4xxApi {
public:
    // Loads libusb4xx.so (drivers folder, then the system path) and binds all its entry points.
    // Raises EDriverError when the library is missing or lacks an entry point (named in the text).
    TUsb4xxApi();

    USB_RegisterCallbacksFn RegisterCallbacks = nullptr;
    USB_SetDetectFirstFingerFn SetDetectFirstFinger = nullptr;
    USB_InitializeFn Initialize = nullptr;
    USB_GetProductCodeFn GetProductCode = nullptr;
    USB_GetLiveModeFn GetLiveMode = nullptr;
    USB_SetLiveModeFn SetLiveMode = nullptr;
    USB_AutoDrawFn AutoDraw = nullptr;
    USB_SaveImageFn SaveImage = nullptr;
    USB_DisplayErrorMessageFn DisplayErrorMessage = nullptr;
    USB_DisposeFn Dispose = nullptr;

    const std::string& Path() const { return library->Path(); }

private:
    std::unique_ptr<TDriverLibrary> library;
};
