#pragma once
// A shared mapping of part of a file that other programs may cut short or that a full disk may keep
// from growing. The kernel answers an access to such a page with SIGBUS, which would end the process;
// for a guarded mapping the page is swapped for a private zero page instead, the access goes on, and
// TakeLost() tells the owner, who maps the file again once it has mended it.
//
// The first Map() installs a SIGBUS handler for the process; a SIGBUS outside every guarded mapping
// goes on to the handler that was there before (or ends the process as it would have). Each mapping
// is used by one thread at a time (its owner's lock).
#include <cstddef>
#include <sys/types.h>

class TGuardedMapping {
public:
    TGuardedMapping() = default;
    ~TGuardedMapping() { Unmap(); }
    TGuardedMapping(const TGuardedMapping&) = delete;
    TGuardedMapping& operator=(const TGuardedMapping&) = delete;

    // Maps Length bytes of Fd from Offset (both multiples of the page size), in place of what this
    // object mapped before; false, with nothing mapped, when it cannot.
    bool Map(int Fd, off_t Offset, std::size_t Length, bool Writable);
    void Unmap();

    char* Data() const { return data; }

    // Whether a page of the mapping has been swapped for a zero page since the last call.
    bool TakeLost();

private:
    int slot = -1;
    char* data = nullptr;
    std::size_t length = 0;
};
