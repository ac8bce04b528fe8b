#pragma once
// The parser of the magnetic tracks of a North American driver's licence, and the rule for names,
// streets and cities that the licence barcode's decoder shares with it.
#include <string>
#include <vector>

// A name, street or city without its padding and the commas and periods some issuers end it with.
std::string WithoutEndMarks(const std::string& S);

// Decodes the three tracks of a driver's licence (AAMVA magstripe layout) into parallel lists of
// field names and values. Both lists are cleared first. Every jurisdiction gives its sex (track 3),
// date of birth and expiry (track 2) ahead of the ten common fields; the licence number follows the
// issuer's six digits and keeps the digits that overflow into track 2's dates part, but for the
// layouts of their own (OH, PA, MI, and FL's leading letter). Values lose their padding; names,
// streets and cities the commas and periods they end with. A name written "LAST,$GIVEN NAMES" gives
// the first given name as the first name and the others as the middle name; a postal code that is no
// US ZIP code (a Canadian one) is track 3's whole postal code field. A card that is no licence (a
// bank card's track 1, or a track 2 of an issuer that issues no licences) gives no fields at all,
// and nothing of it is traced. Missing fields and short tracks give empty values; a field that cannot be
// read (a date that is no day of the calendar, a year, month or day that is not a number, the MI
// licence letter's number) is left empty and traced by its name alone, and every other field stands.
// Never raises for the tracks' content.
void ParseMagstripeDL(std::vector<std::string>& Names, std::vector<std::string>& Values,
                      const std::string& Track1, const std::string& Track2, const std::string& Track3);
