#pragma once
// The signature capture's text work: the request read from the command line, the checks on the values
// that reach the camera server, a file name or SQL, the contract text, and the camera-server requests.
#include <QDate>
#include <cstddef>
#include <string>
#include <vector>

// Parallel name and value lists of a tagged message.
struct TTagList {
    std::vector<std::string> Keys;
    std::vector<std::string> Values;
    int IndexOf(const std::string& Name) const; // -1 when absent (case ignored)
    bool Has(const std::string& Name) const { return IndexOf(Name) >= 0; }
    std::string Value(const std::string& Name) const; // "" when absent
    std::size_t Count() const { return Keys.size(); }
};

// The tag parser with the values kept as they were collected (names still trimmed and upper-cased).
void ParseTagsRaw(std::vector<std::string>& Keys, std::vector<std::string>& Values, const std::string& S);

// The command-line arguments joined with one blank each and trimmed, as one tagged message.
std::string JoinArguments(const std::vector<std::string>& Args);

// Parses the joined request; every name is upper-cased once more.
TTagList ParseRequest(const std::string& Request);

// SIG_ID: 1 to 18 decimal digits.
bool IsContractNumber(const std::string& S);

// A name placed into a camera-server request as NAME=<...>: letters, digits and underscores.
bool IsPlaceableName(const std::string& S);
// A value placed between angle brackets: none of < > { } ! (they would end or open a field or the
// request).
bool IsPlaceableValue(const std::string& S);
// A value placed into an SQL text literal besides: no backslash and no control characters, so that
// doubling the quotes is enough whatever the server's SQL dialect.
bool IsSqlTextValue(const std::string& S);

// The first refused pair of the request ("" when every pair may be placed): its name, for the trace.
// Names not made of letters, digits and underscores, values that cannot be placed, and values that
// reach SQL (TICKET_NBR, RECEIPT_NBR, ID, LOCATION) that cannot be quoted safely are refused.
bool RequestIsPlaceable(const TTagList& Args, std::string& RefusedName);

// S as an SQL text literal: in single quotes, each single quote doubled.
std::string SqlText(const std::string& S);

// "fetch sql=<select * from contracts where contract_id=N>!".
std::string ContractRequest(const std::string& SigId);

// The delete request for the record a new signature replaces, or "" when none is sent (TABLE or
// TABLE_NAME given, or none of TICKET_NBR, RECEIPT_NBR and ID).
std::string DeleteRequest(const TTagList& Args, const std::string& SigId);

// The append request of the signature's record. A CONTRACT_NAME of the reply that cannot be placed is
// left out (Skipped set).
std::string AppendRequest(const TTagList& Args, const std::string& SigId, const TTagList& Reply,
                          bool* Skipped = nullptr);

// "FETCH COMMAND=<SENDBLOB>FIELD_NAME=<jpeg_image>BLOB_SIZE=<n>!" and the vector form.
std::string ImageBlobHeader(std::size_t Size);
std::string VectorBlobHeader(std::size_t Size);

// The page mark of the contract text (the pilcrow of the single-byte code page).
constexpr char PageMark = '\xB6';

// The contract text from the reply's TEXT1..TEXT4 with the request's placeholders, line breaks, the
// date (Today as "mmm dd, yyyy" in the system's locale) and the page marks put in.
std::string ContractText(const TTagList& Reply, const TTagList& Args, const QDate& Today);

// Every occurrence of What in S, ASCII case ignored, replaced by With (replacements not rescanned).
std::string ReplaceNoCase(const std::string& S, const std::string& What, const std::string& With);

// Integer N / D rounded to the nearest, ties to the even one (D != 0).
long long RoundDivHalfEven(long long N, long long D);
