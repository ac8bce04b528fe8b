#include "imports/DriverLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "support/Locations.h"

namespace {

std::string LastDlError(const char* fallback) {
    const char* e = dlerror();
    return e ? e : fallback;
}

} // namespace

TDriverLibrary::TDriverLibrary(const std::string& fileName) {
    if (fileName.empty() || fileName.find('/') != std::string::npos)
        throw EDriverError("invalid driver library name \"" + fileName + "\"");
    // A copy in the drivers folder wins over the system's; a broken copy there is reported rather
    // than silently replaced by another library of the same name.
    const std::string local = Locations::DriversDir() + fileName;
    path = (access(local.c_str(), F_OK) == 0) ? local : fileName;
    dlerror();
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw EDriverError(LastDlError(("cannot load " + path).c_str()));
}

TDriverLibrary::~TDriverLibrary() {
    if (handle)
        dlclose(handle);
}

void* TDriverLibrary::Resolve(const std::string& symbol) const {
    dlerror();
    void* p = dlsym(handle, symbol.c_str());
    if (!p)
        throw EDriverError(LastDlError((path + ": " + symbol + " not found").c_str()));
    return p;
}
