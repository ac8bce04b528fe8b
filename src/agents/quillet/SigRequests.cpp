/*
 * Turns the command-line request and the camera server's replies into tagged name/value lists, and
 * checks each value before it is placed into a request or an SQL literal. ParseRequest upper-cases
 * the names and RequestIsPlaceable vets the pairs. ContractRequest, DeleteRequest and
 * AppendRequest then splice names and values between angle brackets, with SqlText quoting the
 * values that reach SQL. ContractText assembles the contract from the reply and puts the request's
 * values into its placeholders.
 */
#include "agents/quillet/SigRequests.h"

#include "support/TovyText.h"

#include <QLocale>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

int TTagList::IndexOf(const std::string& Name) const {
    return IndexOfKey(Keys, Name);
}

std::string TTagList::Value(const std::string& Name) const {
    int i = IndexOf(Name);
    // Also checks Values' size, so a name without a matching value reads as "" instead of indexing
    // past the list.
    return i >= 0 && static_cast<std::size_t>(i) < Values.size() ? Values[static_cast<std::size_t>(i)] : "";
}

void ParseTagsRaw(std::vector<std::string>& Keys, std::vector<std::string>& Values, const std::string& S) {
    ParseTags(Keys, Values, S, false);
}

std::string JoinArguments(const std::vector<std::string>& Args) {
    std::string all;
    for (const std::string& a : Args)
        all += a + " ";
    // Each argument gets a trailing blank, which the trim removes from the last one. For example,
    // {"SIG_ID=<5>", "ID=<7>"} gives "SIG_ID=<5> ID=<7>".
    return Trim(all);
}

TTagList ParseRequest(const std::string& Request) {
    TTagList t;
    ParseTags(t.Keys, t.Values, Request);
    for (std::string& k : t.Keys)
        k = UpperAscii(k);
    // Makes Values exactly as long as Keys, so index i is valid in both lists. RequestIsPlaceable
    // and AppendRequest index them together.
    t.Values.resize(t.Keys.size());
    return t;
}

bool IsContractNumber(const std::string& S) {
    // Eighteen digits keep the number below the signed 64-bit limit. Because only digits are
    // allowed, SigId can be spliced unquoted into SQL.
    if (S.empty() || S.size() > 18)
        return false;
    for (char c : S)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool IsPlaceableName(const std::string& S) {
    if (S.empty())
        return false;
    for (unsigned char c : S)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool IsPlaceableValue(const std::string& S) {
    return S.find_first_of("<>{}!") == std::string::npos;
}

bool IsSqlTextValue(const std::string& S) {
    for (unsigned char c : S)
        if (c < 32 || c == 127 || c == '\\')
            return false;
    return true;
}

namespace {

// These are the names whose values DeleteRequest places into SQL literals, so they must also pass
// IsSqlTextValue.
bool ReachesSql(const std::string& Name) {
    return Name == "TICKET_NBR" || Name == "RECEIPT_NBR" || Name == "ID" || Name == "LOCATION";
}

} // namespace

bool RequestIsPlaceable(const TTagList& Args, std::string& RefusedName) {
    for (std::size_t i = 0; i < Args.Keys.size(); ++i) {
        const std::string& name = Args.Keys[i];
        const std::string& value = Args.Values[i];
        // A pair is refused on its name, on its value, or, for SQL-bound names, on characters that
        // quote doubling does not cover. The first refused name is reported and the remaining
        // pairs are not checked.
        if (!IsPlaceableName(name) || !IsPlaceableValue(value) ||
            (ReachesSql(name) && !IsSqlTextValue(value))) {
            RefusedName = name;
            return false;
        }
    }
    RefusedName.clear();
    return true;
}

std::string SqlText(const std::string& S) {
    std::string out = "'";
    // For example, O'Brien becomes 'O''Brien'.
    for (char c : S) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

std::string ContractRequest(const std::string& SigId) {
    return "fetch sql=<select * from contracts where contract_id=" + SigId + ">!";
}

std::string DeleteRequest(const TTagList& Args, const std::string& SigId) {
    // When TABLE or TABLE_NAME is given, no delete is sent.
    if (Args.Has("TABLE") || Args.Has("TABLE_NAME"))
        return "";
    std::string statement;
    // The first of TICKET_NBR, RECEIPT_NBR or ID, in request order, picks the table and the key;
    // any later ones are ignored.
    for (std::size_t i = 0; i < Args.Keys.size() && statement.empty(); ++i) {
        const std::string& name = Args.Keys[i];
        if (name == "TICKET_NBR" || name == "RECEIPT_NBR")
            statement = "delete from images where " + name + "=" + SqlText(Args.Values[i]);
        else if (name == "ID")
            statement = "delete from signatures where key_field_name='ID' and key_field_val=" +
                        SqlText(Args.Values[i]);
    }
    if (statement.empty())
        return "";
    if (Args.Has("LOCATION"))
        statement += " and location=" + SqlText(Args.Value("LOCATION"));
    // SigId goes in unquoted; IsContractNumber has already limited it to digits.
    statement += " and contract_id=" + SigId;
    return "fetch sql=<" + statement + ">!";
}

std::string AppendRequest(const TTagList& Args, const std::string& SigId, const TTagList& Reply,
                          bool* Skipped) {
    const bool tables = Args.Has("TABLE") || Args.Has("TABLE_NAME");
    std::string req = "fetch command=<append>contract_id=<" + SigId + ">";
    for (std::size_t i = 0; i < Args.Keys.size(); ++i) {
        const std::string& name = Args.Keys[i];
        const std::string& value = Args.Values[i];
        // Without TABLE or TABLE_NAME, ID becomes a key pair of the signatures table and a ticket
        // or receipt number names the images table. With them, ID is passed as a plain field and
        // the numbers are dropped. SIG_ID is skipped because it is already sent as contract_id.
        if (name == "ID") {
            req += tables
                       ? name + "=<" + value + ">"
                       : "table_name=<signatures>KEY_FIELD_NAME=<" + name + ">KEY_FIELD_VAL=<" + value + ">";
        } else if (name == "TICKET_NBR" || name == "RECEIPT_NBR") {
            if (!tables)
                req += "table_name=<images>" + name + "=<" + value + ">";
        } else if (name != "SIG_ID") {
            req += name + "=<" + value + ">";
        }
    }
    if (Skipped)
        *Skipped = false;
    // The reply's CONTRACT_NAME is not covered by RequestIsPlaceable, so its value is checked here
    // before being placed.
    int c = Reply.IndexOf("CONTRACT_NAME");
    if (c >= 0) {
        const std::string& name = Reply.Keys[static_cast<std::size_t>(c)];
        const std::string& value = Reply.Values[static_cast<std::size_t>(c)];
        if (IsPlaceableValue(value))
            req += name + "=<" + value + ">";
        else if (Skipped)
            *Skipped = true;
    }
    return req + "event_code=<SIGNATURE CAPTURE>!";
}

std::string ImageBlobHeader(std::size_t Size) {
    return "FETCH COMMAND=<SENDBLOB>FIELD_NAME=<jpeg_image>BLOB_SIZE=<" + std::to_string(Size) + ">!";
}

std::string VectorBlobHeader(std::size_t Size) {
    return "FETCH COMMAND=<SENDBLOB>FIELD_NAME=<vector_sig>BLOB_SIZE=<" + std::to_string(Size) + ">!";
}

std::string ReplaceNoCase(const std::string& S, const std::string& What, const std::string& With) {
    if (What.empty())
        return S;
    // Matches are found in upper-cased copies, but text is copied from S, so the case outside the
    // matches is kept. For example, ("a%X%b", "%x%", "1") gives "a1b".
    const std::string upper = UpperAscii(S), what = UpperAscii(What);
    std::string out;
    std::size_t from = 0, at;
    while ((at = upper.find(what, from)) != std::string::npos) {
        out.append(S, from, at - from);
        out += With;
        from = at + What.size();
    }
    out.append(S, from, std::string::npos);
    return out;
}

namespace {

std::string ReplaceAll(const std::string& S, const std::string& What, const std::string& With) {
    std::string out;
    std::size_t from = 0, at;
    while ((at = S.find(What, from)) != std::string::npos) {
        out.append(S, from, at - from);
        out += With;
        from = at + What.size();
    }
    out.append(S, from, std::string::npos);
    return out;
}

} // namespace

std::string ContractText(const TTagList& Reply, const TTagList& Args, const QDate& Today) {
    std::string text;
    // TEXT1 to TEXT4 are joined in that order without separators; missing ones are skipped.
    for (int k = 1; k <= 4; ++k) {
        int i = Reply.IndexOf("TEXT" + std::to_string(k));
        if (i >= 0)
            text += Reply.Values[static_cast<std::size_t>(i)];
    }
    // Request values are substituted first, so a value that holds %date% or %page% is also
    // replaced by the later steps.
    for (std::size_t i = 0; i < Args.Keys.size(); ++i)
        text = ReplaceNoCase(text, "%" + Args.Keys[i] + "%", Args.Values[i]);
    // Both the 0xA7 byte and the two characters backslash-n become CR LF.
    text = ReplaceAll(text, "\xA7", "\r\n");
    text = ReplaceAll(text, "\\n", "\r\n");
    // toLatin1 keeps the date single-byte, like the rest of the text.
    const QByteArray date = QLocale::system().toString(Today, "MMM dd, yyyy").toLatin1();
    text = ReplaceNoCase(text, "%date%", date.toStdString());
    text = ReplaceNoCase(text, "%page%", std::string(1, PageMark));
    text = ReplaceNoCase(text, "%p%", std::string(1, PageMark));
    return text;
}

long long RoundDivHalfEven(long long N, long long D) {
    // Moving a negative divisor's sign to the numerator lets the floor step below assume D > 0.
    if (D < 0) {
        N = -N;
        D = -D;
    }
    long long q = N / D, r = N % D;
    if (r < 0) { // floor division
        --q;
        r += D;
    }
    // A remainder above half rounds up; exactly half rounds to the even quotient. For example, 7/2
    // gives q=3, r=1 and rounds to 4; 5/2 stays 2; -7/2 floors to q=-4, r=1 and stays -4.
    if (2 * r > D || (2 * r == D && (q % 2 != 0)))
        ++q;
    return q;
}
