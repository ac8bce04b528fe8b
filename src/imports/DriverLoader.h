#pragma once
// Loads a vendor library by file name at run time: from Locations::DriversDir() when the file is
// there, else by bare name from the system library path. Symbols are bound at load (RTLD_NOW).
#include <stdexcept>
#include <string>

class EDriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TDriverLibrary {
public:
    // Opens the library; fileName is a bare file name ("libx.so"). Raises EDriverError with the
    // loader's text when it cannot be loaded or the name holds a "/".
    explicit TDriverLibrary(const std::string& fileName);
    ~TDriverLibrary(); // closes the library
    TDriverLibrary(const TDriverLibrary&) = delete;
    TDriverLibrary& operator=(const TDriverLibrary&) = delete;

    // The address of an exported symbol. Raises EDriverError with the loader's text when missing.
    void* Resolve(const std::string& symbol) const;
    template <class F> F ResolveAs(const std::string& symbol) const {
        return reinterpret_cast<F>(Resolve(symbol));
    }

    // The path that was loaded (the drivers folder's file, or the bare name).
    const std::string& Path() const { return path; }

private:
    void* handle = nullptr;
    std::string path;
};
