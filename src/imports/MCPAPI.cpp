#include "imports/MCPAPI.h"

#include <cstdlib>
#include <mutex>

#include "support/TraceStuff.h"

namespace {

template <class F> F Bind(const TDriverLibrary& lib, const char* name) {
    try {
        return lib.ResolveAs<F>(name);
    } catch (const EDriverError&) {
        throw EDriverError(lib.Path() + " lacks the entry point " + name);
    }
}

// The binding, shared with every call in flight so that an unload never pulls the library from
// under one.
std::mutex loadLock;
std::shared_ptr<const TMcpApi> current;
std::string lastError;
bool exitHookSet = false;

} // namespace

TMcpApi::TMcpApi(std::unique_ptr<TDriverLibrary> Library) : library(std::move(Library)) {
    if (!library)
        throw EDriverError("no driver library");
    const TDriverLibrary& lib = *library;
    Enum = Bind<TMcpEnumFn>(lib, "McpEnum");
    Open = Bind<TMcpOpenFn>(lib, "McpOpen");
    Close = Bind<TMcpCloseFn>(lib, "McpClose");
    Reset = Bind<TMcpRequestFn>(lib, "McpReset");
    Get = Bind<TMcpRequestFn>(lib, "McpGet");
    Set = Bind<TMcpRequestFn>(lib, "McpSet");
    Call = Bind<TMcpRequestFn>(lib, "McpCall");
    Wait = Bind<TMcpRequestFn>(lib, "McpWait");
}

bool LoadMcpApi() {
    std::lock_guard<std::mutex> guard(loadLock);
    if (current)
        return true;
    std::unique_ptr<TDriverLibrary> lib;
    try {
        lib = std::make_unique<TDriverLibrary>(McpApiLibrary);
    } catch (const EDriverError& e) {
        // Not installed: quietly try again at the next call.
        lastError = e.what();
        return false;
    }
    try {
        current = std::make_shared<const TMcpApi>(std::move(lib));
    } catch (const EDriverError& e) {
        lastError = e.what();
        TraceWrite(std::string("Card reader driver library not used: ") + e.what());
        return false;
    }
    lastError.clear();
    if (!exitHookSet) {
        exitHookSet = true;
        std::atexit(UnloadMcpApi);
    }
    return true;
}

void UnloadMcpApi() {
    std::shared_ptr<const TMcpApi> old;
    {
        std::lock_guard<std::mutex> guard(loadLock);
        old.swap(current);
    }
    // old goes out of scope here, outside the lock: the library closes when no call still holds it.
}

bool McpApiLoaded() {
    std::lock_guard<std::mutex> guard(loadLock);
    return current != nullptr;
}

std::shared_ptr<const TMcpApi> McpApi() {
    std::lock_guard<std::mutex> guard(loadLock);
    return current;
}

std::string McpApiLoadError() {
    std::lock_guard<std::mutex> guard(loadLock);
    return lastError;
}
