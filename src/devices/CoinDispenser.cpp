/*
 * Sets the coin dispenser's hopper denominations from the control's configuration text and loads
 * the coin-hopper control from its driver library. The constructor fills eight cannisters.
 * ApplyBinConfiguration parses the cents list after the first "=" and writes each value into the
 * cannister for that position. TCoinXpress owns the control, its destroy function and the library,
 * and frees the control before the library.
 */
#include "devices/CoinDispenser.h"

#include <cstring>
#include <exception>
#include <vector>

#include "imports/DriverLoader.h"
#include "support/IntText.h"
#include "support/TraceStuff.h"

namespace {

// Splits at a separator; "" gives no fields.
std::vector<std::string> SplitFields(const std::string& s, char sep) {
    std::vector<std::string> out;
    // An empty text gives no fields, but "5-" gives "5" and "", and the empty field is then
    // refused as cents.
    if (s.empty())
        return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = s.find(sep, start);
        // Without a further separator, the last field takes the rest of the text.
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
    return out;
}

// A whole number of cents, not below 0.
bool ParseCents(const std::string& field, std::int32_t& cents) {
    std::int32_t n = 0;
    if (!ParseInt32(field, n) || n < 0)
        return false;
    cents = n;
    return true;
}

} // namespace

// ---- TCoinBase ----

TCoinBase::TCoinBase() {
    // Cannisters are added until the count reaches CoinHopperCount.
    while (NumCannisters() < CoinHopperCount)
        AddCannister();
}

std::int32_t TCoinBase::ApplyBinConfiguration(const std::string& config) {
    const std::size_t eq = config.find('=');
    // The list is the text between the first "=" and the next "=" or the end, e.g. "D=5-10-25"
    // gives "5-10-25" and "D=5=7" gives "5".
    const std::string list =
        eq == std::string::npos ? std::string() : config.substr(eq + 1, config.find('=', eq + 1) - eq - 1);
    TraceWrite("Denoms: " + list);

    std::int32_t count = 0;
    if (eq == std::string::npos) {
        DevTrace("Bin configuration \"" + config + "\" refused: no \"=\"");
    } else {
        const std::vector<std::string> fields = SplitFields(list, '-');
        std::vector<std::int32_t> cents;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::int32_t c = 0;
            if (!ParseCents(fields[i], c)) {
                DevTrace("Bin configuration refused: denomination " + std::to_string(i + 1) + " \"" +
                         fields[i] + "\" is not a whole number of cents");
                // One bad field empties the whole list, so no Denom changes and the count is 0.
                cents.clear();
                break;
            }
            cents.push_back(c);
        }
        if (cents.size() > static_cast<std::size_t>(NumCannisters())) {
            DevTrace("Bin configuration names " + std::to_string(cents.size()) +
                     " hoppers; using the first " + std::to_string(NumCannisters()));
            // More than eight fields are cut to the first eight.
            cents.resize(static_cast<std::size_t>(NumCannisters()));
        }
        count = static_cast<std::int32_t>(cents.size());
        for (std::int32_t n = 0; n < count; ++n)
            GetCannister(n + 1)->Denom = static_cast<TMoney>(cents[n]) * MoneyCent;
    }
    TraceWrite("Num Bins=" + std::to_string(count));
    return count;
}

// ---- TCoinXpress ----

TCoinXpress::TCoinXpress() {
    try {
        auto lib = std::make_unique<TDriverLibrary>(TQ0100Library);
        auto create = lib->ResolveAs<TQ0100CreateFn>(TQ0100CreateSymbol);
        auto destroy = lib->ResolveAs<TQ0100DestroyFn>(TQ0100DestroySymbol);
        char why[256] = {};
        ITQ0100* control = create(why, sizeof why);
        if (!control) {
            // The last byte is forced to NUL in case the driver filled the whole buffer; an empty
            // reason is replaced by a fixed text.
            why[sizeof why - 1] = '\0';
            throw EDriverError(why[0] ? why : "the control could not be created");
        }
        // Members are set only after every step succeeds, so on a throw AXControl stays null and
        // the local unique_ptr releases the library.
        AXControl = control;
        AXDestroy = destroy;
        AXLibrary = std::move(lib);
    } catch (const std::exception& e) {
        DevTrace(std::string("***Error creating TQ0100 activex: ") + e.what());
    }
}

TCoinXpress::~TCoinXpress() {
    // AXDestroy was resolved from the library, so the control is destroyed before the library is
    // released.
    if (AXControl && AXDestroy)
        AXDestroy(AXControl);
    AXControl = nullptr;
    AXLibrary.reset();
}
