#pragma once
// The two texts mixed into the barcode hash and the record hash. Every barcode and record hash stored
// in a site's database depends on them: every program that makes or compares these hashes must use
// these exact values, and changing either one makes all stored hashes unfindable.
#include <string_view>

inline constexpr std::string_view BarcodeMixin = "Ab9hGae=kF*WALz^";
inline constexpr std::string_view RecordMixin = "niX1qd5#PHm2.0l%";

static_assert(BarcodeMixin.size() == 16 && RecordMixin.size() == 16);
static_assert(BarcodeMixin != RecordMixin);

namespace HashMixinCheck {
constexpr bool AllPrintable(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}
static_assert(AllPrintable(BarcodeMixin) && AllPrintable(RecordMixin));
} // namespace HashMixinCheck
