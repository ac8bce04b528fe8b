#pragma once
// The decoder of the AAMVA licence data that the E-Seek reader's two-dimensional barcode scanner
// delivers, and the test of where a read's data ends, which needs the header's reading (the reader's
// line itself is in ESeekLow.h).
#include <string>
#include <vector>

// True when Data (everything received so far) holds a whole read: three "?" end sentinels for a
// swipe that starts with track 1, one for a swipe that starts with track 2, and for barcode data the
// end of the last subfile its header announces. A header whose subfile count, offset or length is
// not a number cannot say where the data ends, nor can data without a licence header, nor a header
// that announces no subfile.
bool ESeekDataComplete(const std::string& Data);

// True when Data, as it stands, ends where a reader stops: after a track's end sentinel for a swipe,
// after a subfile's segment terminator for barcode data. The header's announced end is often a few
// bytes off, or counts a trailer that never comes: data that pauses at such an end is whole.
bool ESeekDataEndsAPart(const std::string& Data);

// Decodes AAMVA barcode data into parallel lists of field names and values (both cleared first).
// The header is looked for near the start, in the forms readers and issuers give it (a blank or a
// stray byte before it, no "@", a record separator missing or replaced, the file type in small
// letters, "AAMVA" with a blank after it or "ANSI" without one, version 01 with or without the
// jurisdiction's version, no version at all, the header sent twice or after a piece of one: the last
// of them counts); data without one leaves both lists empty. A value is what lies between its
// element's three-letter id and the next separator, whichever the data uses (line feed, CR LF, CR,
// the header's own), each subfile's elements with or without its two-letter type in front; the
// lengths the header announces never cut a value. An element that no separator ended, where the data
// stops short of the end the header announces, is cut off and left out; elements that begin past that
// end are no part of the licence and are dropped (where they began is traced). Data that lost its
// separators, or runs fixed-width elements together, is cut where another element's id stands before
// a value of its shape (see Elements). Values lose their padding, names, streets and cities the commas
// and periods they end with; a date that is not eight digits making a real day is left empty (and
// traced by its name); an empty height element gives an empty height; eye and hair colours in any of
// the forms cards give them (two letters, other abbreviations, the word) become the standard's
// three-letter codes. A name may come more than once (a height in a jurisdiction's subfile as well).
void ParseAamvaBarcode(const std::string& Data, std::vector<std::string>& Names,
                       std::vector<std::string>& Values);
