/*
 * Binds each entry point of the scanner library to its function-pointer member of TUsb4xxApi, in
 * the order listed in the constructor. The first name the library cannot resolve ends construction
 * with an EDriverError, so a TUsb4xxApi that exists has every member bound.
 */
#include "agents/dactyra/Usb4xxApi.h"

namespace {

// The loader's own error is replaced by one that names the library path and the missing entry
// point.
template <class F> void Bind(const TDriverLibrary& lib, const char* name, F& fn) {
    try {
        fn = lib.ResolveAs<F>(name);
    } catch (const EDriverError&) {
        throw EDriverError(lib.Path() + " lacks the entry point " + name);
    }
}

} // namespace

TUsb4xxApi::TUsb4xxApi() : library(std::make_unique<TDriverLibrary>(Usb4xxLibrary)) {
    const TDriverLibrary& lib = *library;
    Bind(lib, "USB_RegisterCallbacks", RegisterCallbacks);
    Bind(lib, "USB_SetDetectFirstFinger", SetDetectFirstFinger);
    Bind(lib, "USB_Initialize", Initialize);
    Bind(lib, "USB_GetProductCode", GetProductCode);
    Bind(lib, "USB_GetLiveMode", GetLiveMode);
    Bind(lib, "USB_SetLiveMode", SetLiveMode);
    Bind(lib, "USB_AutoDraw", AutoDraw);
    Bind(lib, "USB_SaveImage", SaveImage);
    Bind(lib, "USB_DisplayErrorMessage", DisplayErrorMessage);
    Bind(lib, "USB_Dispose", Dispose);
}
