#pragma once
// The one way to put outside input (what a host, a monitor or a device sent) into the trace: a
// bounded excerpt in which control characters and bytes above 126 are escaped ("\r", "\n", "\0",
// "\xNN"; a backslash as "\\"), so that no input can start a line of its own, and in which every run
// that can be a card track or a value code is replaced by its length: a run of track characters
// ("0"-"9", ":", ";", "<", "=", ">", "?") that holds at least TrackRunDigits digits. A run that begins
// with ";" or with the value code's fixed "111101" also shows the ticket's six characters.
#include <cstddef>
#include <string>
#include <string_view>

// Escaped characters shown at most; the rest is counted, not shown.
constexpr std::size_t TraceExcerptLimit = 200;
// Digits from which a run of track characters is masked.
constexpr std::size_t TrackRunDigits = 10;
// Digits from which a run at the end of input that may go on is masked (it may be a track's start).
constexpr std::size_t OpenTrackRunDigits = 4;

// Text as the trace may show it.
std::string TraceExcerpt(std::string_view Text, std::size_t Limit = TraceExcerptLimit);

// The part of Buffer from From on, where Buffer is input that later input may extend: a run that
// began before From is judged and shown whole, and a run that reaches the end counts as unfinished.
std::string TraceExcerptOfNew(std::string_view Buffer, std::size_t From, std::size_t Limit = TraceExcerptLimit);
