#pragma once
// The one way to put outside input (what a host, a monitor, a device or a settings file gave) into
// the trace: a bounded excerpt in which control characters and bytes above 126 are escaped ("\r",
// "\n", "\0", "\xNN"; a backslash as "\\"), so that no input can start a line of its own, and in
// which everything that can be card data is replaced by its length ("<track of 37 characters>"):
// - a run of track characters ("0"-"9", ":", ";", "<", "=", ">", "?") that holds at least
//   TrackRunDigits digits, also where blanks or dashes stand between groups of three or more digits
//   (a card number written in groups);
// - a track 1: an optional "%" and format letter, the card number, "^", the holder's name, "^" and
//   the rest up to its "?".
// Only a value code that verifies under the given device key also shows its ticket's six characters.
#include <cstddef>
#include <string>
#include <string_view>

// Characters shown at most (escapes and marks count with their own length); the rest is counted,
// not shown.
constexpr std::size_t TraceExcerptLimit = 200;
// Digits from which a run of track characters is masked.
constexpr std::size_t TrackRunDigits = 10;
// Digits from which a run at the end of input that may go on is masked (it may be a track's start).
constexpr std::size_t OpenTrackRunDigits = 4;

// Text as the trace may show it.
std::string TraceExcerpt(std::string_view Text, std::size_t Limit = TraceExcerptLimit);
// The same for input to a device with the key DeviceKey.
std::string TraceExcerpt(std::string_view Text, const std::string& DeviceKey,
                         std::size_t Limit = TraceExcerptLimit);

// The part of Buffer from From on, where Buffer is input that later input may extend: a run that
// began before From is judged with its start (at most 512 characters back), a masked one shown whole,
// and a run that reaches the end counts as unfinished.
std::string TraceExcerptOfNew(std::string_view Buffer, std::size_t From,
                              std::size_t Limit = TraceExcerptLimit);
std::string TraceExcerptOfNew(std::string_view Buffer, std::size_t From, const std::string& DeviceKey,
                              std::size_t Limit = TraceExcerptLimit);
