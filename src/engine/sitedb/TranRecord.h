#pragma once
// One card or transaction as it travels through the engine: the ticket's card row, the change paid
// and the transaction row that records it. Amounts are TMoney (1/10000 units); a "short text of n"
// holds at most n characters (callers cut, the database layer never widens them).
#include <QDateTime>
#include <array>
#include <cstdint>
#include <string>

#include "support/Money.h"

// Per-cassette (or per-hopper) counts, indexed 1..N as the cassettes are numbered. An index outside
// 1..N throws std::out_of_range rather than touching a neighbour's count.
template <int N> struct TOneBasedCounts {
    std::array<std::int32_t, N> Items{};
    std::int32_t& operator[](int i) { return Items.at(static_cast<std::size_t>(i - 1)); }
    std::int32_t operator[](int i) const { return Items.at(static_cast<std::size_t>(i - 1)); }
    static constexpr int Low = 1;
    static constexpr int High = N;
    bool operator==(const TOneBasedCounts&) const = default;
};

using TCassetteCounts = TOneBasedCounts<8>;

// Card statuses.
inline constexpr const char* CardActive = "AC";
inline constexpr const char* CardClosed = "CL";
inline constexpr const char* CardVoided = "VD";
inline constexpr const char* CardDuplicate = "DP"; // ambiguous lookup; set in memory, never stored

// Transaction status codes (TypeCode, stored as tran_status).
inline constexpr std::int32_t TranEncodeRequest = 11;
inline constexpr std::int32_t TranCompleted = 12; // completed, or a void
inline constexpr std::int32_t TranPartialChange = 13;
inline constexpr std::int32_t VoidPartialChange = 604; // VoidCode that goes with TranPartialChange

class tTran {
public:
    // TranDT and IssuedDate take Now (the engine's clock; the system's time when not given).
    tTran();
    explicit tTran(const QDateTime& Now);

    // Maximum lengths of the short texts.
    static constexpr std::size_t PriTranCodeLen = 4;
    static constexpr std::size_t SecTranCodeLen = 4;
    static constexpr std::size_t AuthorizerLen = 5;
    static constexpr std::size_t Track2DataLen = 51;
    static constexpr std::size_t BinLen = 10;
    static constexpr std::size_t AcctNbrLen = 20;
    static constexpr std::size_t CardholderLen = 15;
    static constexpr std::size_t SAIBankCodeLen = 10;
    static constexpr std::size_t CardStatusLen = 2;
    static constexpr std::size_t PINLen = 33;
    static constexpr std::size_t NewPinLen = 33;

    bool Inserted = false;
    bool NeedsReversal = false;
    std::int32_t TranID = 0;
    std::int32_t RtrvlRefNbr = 0;
    std::int32_t TypeCode = 10; // 11 encode request, 12 completed or void, 13 change paid in part
    std::int32_t VoidCode = 0;  // error code of the transaction (604 with type 13)
    std::int32_t DeviceID = 0;  // device id in the database
    std::int32_t BlockID = 0;
    std::int32_t AffiliateID = 0;
    std::int32_t AffiliateTier = 0;
    TMoney AmountReq = 0;  // requested; after a card lookup, the card's available amount
    TMoney AmountAuth = 0; // authorised (paid); after a card lookup, the card's available amount
    TMoney ChpFee = 0;
    TMoney CoinDisp = 0;      // coins dispensed
    TCassetteCounts CannDisp; // items per cassette (1..6 are stored)
    TCassetteCounts CoinBin;  // coins per hopper (1..6 are stored)
    std::string PriTranCode = "WDL";
    std::string SecTranCode = "NORM";
    std::string Authorizer = "DISP";
    QDateTime TranDT;     // transaction time
    QDateTime IssuedDate; // ticket issue date
    QDateTime OrigDT;
    std::string Track2Data; // card track data: never traced
    std::string OldPAN;
    std::string Bin = "0"; // bank id of the card
    std::string FromAcctNbr;
    std::string ToAcctNbr;
    std::string Cardholder = "0"; // card number
    std::string SAIBankCode;      // bank code
    std::int32_t NbrDec = 2;
    TMoney AvailAmt = 0;
    TMoney CardAmt = 0; // the card's amount, filled by a card lookup
    TMoney AffilBal = 0;
    std::string CardStatus = CardActive;
    std::string BarcodeHash; // record hash of a secure barcode
    std::int32_t CustomerID = 0;
    std::int32_t ActID = 0;
    std::int32_t CardSeq = 0; // the card row's sequence number, filled by a card lookup; 0 unknown
    std::int32_t OrigSeq = 0;
    std::string PIN;
    std::string NewPin;
    std::int32_t WorkstationID = 0;
    std::int32_t QueueID = 0;
    std::int32_t SwxSeqNbr = 0;
};
