#pragma once
// The card reader/encoder driver library libmcpapi.so: its request record, its entry points and the
// process-wide binding that loads it by name at run time. Every entry point returns a status, 0 on
// success; a request's own outcome comes back in the record's DWRESULTCODE.
#include <cstdint>
#include <memory>
#include <string>

#include "imports/DriverLoader.h"

// One request to the library. The caller zeroes it before each request and sets only the fields
// that request uses; the library writes DWRESULTCODE, DWRESPONSELEN and advances DWCONTEXT while
// enumerating. Natural layout of the platform (the library is built for it, pointers included).
struct _MCPBUS {
    std::uint32_t DWOPERATTRIBUTE; // always 0
    std::uint32_t DWAPPLICATIONID;
    std::uint32_t DWCOMMANDID;
    std::uint32_t DWRESULTCODE;       // written by the library; 0 = success
    const char16_t* LPSZPROPERTYNAME; // always null
    std::uint32_t DWPROPERTYID;
    std::uint32_t DWPROPERTYTYPE;
    void* LPINBUFFER; // input data or null
    std::uint32_t DWINBUFFERLEN;
    void* LPOUTBUFFER; // reply data or null
    std::uint32_t DWOUTBUFFERSIZE;
    std::uint32_t DWRESPONSELEN; // written by the library
    std::uint32_t DWTIMEOUT;     // always 0
    std::uint32_t DWCONTEXT;     // enumeration cursor: 0 before the first McpEnum
};

// Handle of an open reader instance; 0 is never a valid handle.
using TMcpHandle = std::uint32_t;

extern "C" {
// Each successful call leaves the next instance's name, zero-terminated, in the reply buffer.
std::uint32_t McpEnum(_MCPBUS* Request);
// Opens the named instance and writes its handle through Handle.
std::uint32_t McpOpen(const char* InstanceName, TMcpHandle* Handle);
std::uint32_t McpClose(TMcpHandle Handle);
std::uint32_t McpReset(TMcpHandle Handle, _MCPBUS* Request); // bound, never called
std::uint32_t McpGet(TMcpHandle Handle, _MCPBUS* Request);   // read a status property
std::uint32_t McpSet(TMcpHandle Handle, _MCPBUS* Request);   // set a property
std::uint32_t McpCall(TMcpHandle Handle, _MCPBUS* Request);  // run a command
std::uint32_t McpWait(TMcpHandle Handle, _MCPBUS* Request);  // bound, never called
}

using TMcpEnumFn = std::uint32_t (*)(_MCPBUS*);
using TMcpOpenFn = std::uint32_t (*)(const char*, TMcpHandle*);
using TMcpCloseFn = std::uint32_t (*)(TMcpHandle);
using TMcpRequestFn = std::uint32_t (*)(TMcpHandle, _MCPBUS*);

constexpr const char* McpApiLibrary = "libmcpapi.so";

// The library with its eight entry points, resolved by name in the order McpEnum, McpOpen, McpClose,
// McpReset, McpGet, McpSet, McpCall, McpWait. Owns the library: it stays loaded while this lives.
class TMcpApi {
public:
    // Raises EDriverError naming the first entry point the library lacks.
    explicit TMcpApi(std::unique_ptr<TDriverLibrary> Library);

    TMcpEnumFn Enum = nullptr;
    TMcpOpenFn Open = nullptr;
    TMcpCloseFn Close = nullptr;
    TMcpRequestFn Reset = nullptr;
    TMcpRequestFn Get = nullptr;
    TMcpRequestFn Set = nullptr;
    TMcpRequestFn Call = nullptr;
    TMcpRequestFn Wait = nullptr;

    const std::string& Path() const { return library->Path(); }

private:
    std::unique_ptr<TDriverLibrary> library;
};

// Loads libmcpapi.so by name (drivers folder, then the system path) unless it is loaded already, and
// binds its entry points. A library that is not there leaves it unloaded without a word, so a later
// call tries again; a library that lacks an entry point is traced and not used. Safe from any
// thread. True when the library is loaded afterwards.
bool LoadMcpApi();

// Lets go of the library (it is freed once no call into it is still running). Runs at program exit
// once the library has been loaded.
void UnloadMcpApi();

// Whether the library is loaded and bound.
bool McpApiLoaded();

// The bound library, or null when it is not loaded. Holding the result keeps the library loaded.
std::shared_ptr<const TMcpApi> McpApi();

// Why the last load failed ("" after a successful load).
std::string McpApiLoadError();
