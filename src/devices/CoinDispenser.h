#pragma once
// The coin dispenser: a dispenser with eight hoppers, driven through the coin-hopper control.
// Hopper n (counted from 0 by the control) is the cannister at position n + 1 with ID n + 1.
#include <cstdint>
#include <memory>
#include <string>

#include "devices/Dispenser.h"
#include "imports/TQ0100.h"

class TDriverLibrary;

constexpr int CoinHopperCount = 8;

class TCoinBase : public TDispenser {
public:
    // Eight cannisters at positions 1 to 8 with ID 1 to 8.
    TCoinBase();

    // Reads the control's configuration text "<x>=<d0>-<d1>-..." (whole cents in hopper order):
    // traces "Denoms: <list>", sets Denom of the cannisters at positions 1..n, traces
    // "Num Bins=<n>" and returns n. Hoppers past the eighth are left out (traced). A text without
    // "=" or with a field that is not a whole number of cents >= 0 is refused (traced): no Denom
    // changes and the result is 0.
    std::int32_t ApplyBinConfiguration(const std::string& config);
};

class TCoinXpress : public TCoinBase {
public:
    // Loads and creates the control; when that fails, traces "Dev 0: ***Error creating TQ0100
    // activex: <reason>" and leaves AXControl null.
    TCoinXpress();
    ~TCoinXpress() override; // frees the control, then the library

    // The coin-hopper control, owned; nullptr when its creation failed.
    ITQ0100* AXControl = nullptr;

private:
    std::unique_ptr<TDriverLibrary> AXLibrary;
    TQ0100DestroyFn AXDestroy = nullptr;
};
