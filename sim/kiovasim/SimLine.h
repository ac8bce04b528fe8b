#pragma once
// The simulator's end of a serial line: a pseudo-terminal whose other side is linked as
// $KIOVAHUB_ROOT/dev/kiovahub/COM<n>, so that the engine opens it as COMn.
#include <string>

class TSimLine {
public:
    TSimLine() = default;
    ~TSimLine();
    TSimLine(const TSimLine&) = delete;
    TSimLine& operator=(const TSimLine&) = delete;

    // Makes the pseudo-terminal and the link; false with a message when that fails.
    bool Create(int com, std::string& error);

    // The master side (non-blocking, close-on-exec).
    int Fd() const { return master; }
    const std::string& SlaveName() const { return slaveName; }
    const std::string& LinkPath() const { return link; }

private:
    int master = -1;
    // Held open for the simulator's life, so that the engine closing and reopening the line does
    // not hang the master side up, and bytes written before the engine opens wait for it.
    int slave = -1;
    std::string slaveName;
    std::string link;
};
