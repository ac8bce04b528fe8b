#include "TicketRoad.h"

#include "DBFuncs.h"
#include "Encoders.h"
#include "EngineClock.h"
#include "EngineRoutes.h"
#include "EngineState.h"
#include "SettingsStore.h"
#include "SnaporaLink.h"
#include "Startup.h"
#include "TovyUtils.h"
#include "TranRecord.h"

#include <exception>

namespace {

void send(const THostConnectionPtr& Socket, const std::string& text) {
    if (Socket)
        Socket->Send(text);
}

// Sends a reply with its trace line.
void reply(const THostConnectionPtr& Socket, const std::string& text) {
    TraceDev("Sending " + Trim(text));
    send(Socket, text);
}

bool isNullDev(TEncoder& Encoder) { return dynamic_cast<TNullDev*>(&Encoder) != nullptr; }

// The card number a secure barcode stands for: "000000" + ticket + "0000", last 10 characters.
std::string secureCardNumber(const std::string& Ticket) { return RightStr("000000" + Ticket + "0000", 10); }

// Hands a value code to the card-writing worker. An empty code would make a blank card reported as
// paid, so it is refused instead.
void startWriter(TEncoder& Encoder, const std::string& code, const THostConnectionPtr& Socket, bool dup,
                 const tTran* T) {
    if (code.empty()) {
        TraceDev("No value code to write on a card; sending FAILED.");
        reply(Socket, "FAILED\r\n");
        return;
    }
    TraceDev("Creating thread...");
    std::uint64_t id = Routes().StartCardWriter(Encoder, code, Socket, dup, T);
    TraceDev("Thread " + std::to_string(id) + " created.");
}

void printReceipt(TEncoder& Encoder, const std::string& barcode, const std::string& receipt, const tTran& T) {
    Routes().PrintReceipt({{"BARCODE", barcode},
                           {"RECEIPT_NBR", receipt},
                           {"AMT_REQ", FormatCurrency(T.AmountReq)},
                           {"PRINTER", Encoder.PrinterName}});
}

// Pays the change of a repeated ticket on the no-encoder device and records it.
void payChangeOfRepeat(tTran& T) {
    TEngineState& engine = Engine();
    TMoney remembered = T.AmountAuth;
    if (engine.DB->InsertUpdateCard(T) != TCardWrite::Written)
        return;
    Routes().PayChange(T);
    T.DeviceID = engine.CoinDevID;
    if (T.AmountAuth > 0) {
        if (T.AmountAuth == T.AmountReq % MoneyScale) {
            T.TypeCode = TranCompleted;
        } else {
            T.TypeCode = TranPartialChange;
            T.VoidCode = VoidPartialChange;
        }
        engine.DB->InsertUpdateTran(T);
    }
    if (T.AmountAuth != remembered)
        engine.DB->InsertUpdateCard(T);
}

// A card of this ticket is stored: the same ticket again is answered as a repeat, anything else is
// refused.
void answerExistingCard(TEncoder& Encoder, tTran& T, TMoney Encoded, const QDateTime& Date, const std::string& code,
                        const std::string& barcode, const std::string& receipt, const THostConnectionPtr& Socket) {
    TEngineState& engine = Engine();
    TraceDev("Card already exists.");
    bool same = T.CardStatus == CardActive && T.CardAmt == Encoded && T.IssuedDate.date() == Date.date();
    if (!same) {
        TraceDev("Cannot continue...pre-existing 6-digit receipt");
        reply(Socket, "FAILED Duplicate receipt detected.\r\n");
        return;
    }
    if (isNullDev(Encoder)) {
        if (engine.CoinType == 2)
            payChangeOfRepeat(T);
        if (engine.SendDupes) {
            std::string text = "DUPLICATE " + barcode + "\r\n";
            TraceDev("Sending " + text.substr(0, 15) + "...");
            send(Socket, text);
        } else {
            reply(Socket, "SUCCESS " + barcode + "\r\n");
        }
    } else {
        startWriter(Encoder, code, Socket, engine.SendDupes, nullptr);
    }
    if (Encoder.PrintFlag)
        printReceipt(Encoder, barcode, receipt, T);
    else
        TraceDev("No print.");
}

}  // namespace

TEncodeAmounts WorkOutAmounts(TMoney Amount, int ChangeSetting, int RoundMethod, int SmallCoin) {
    TEncodeAmounts a;
    a.Dollars = Amount / MoneyScale * MoneyScale;
    TMoney fraction = Amount - a.Dollars;  // 1/10000 units below one whole unit
    TMoney cents = fraction / MoneyCent;
    TMoney rest = fraction % MoneyCent;
    if (rest > MoneyCent / 2 || (rest == MoneyCent / 2 && cents % 2 == 1))
        ++cents;
    a.Cents = static_cast<int>(cents);
    if (ChangeSetting == 2 || ChangeSetting == 3)
        a.Cents = RoundAmount(a.Cents, static_cast<TRoundMethod>(RoundMethod), SmallCoin);
    if (a.Cents == 100) {
        a.Dollars += MoneyScale;
        a.Cents = 0;
    }
    TMoney centsValue = static_cast<TMoney>(a.Cents) * MoneyCent;
    switch (ChangeSetting) {
    case 0:
    case 2:
        a.Encoded = a.Dollars + centsValue;
        a.Requested = a.Dollars + centsValue;
        break;
    case 1:
        a.Encoded = a.Dollars;
        a.Requested = a.Dollars;
        break;
    case 3:
        a.Encoded = a.Dollars;
        a.Requested = centsValue;
        break;
    default:
        a.Encoded = 0;
        a.Requested = 0;
    }
    return a;
}

TLookup LoadCardForTran(tTran& T, bool Voiding) {
    TEngineState& engine = Engine();
    return engine.SecureBarcodes ? engine.DB->LoadCardbyBarcode(T) : engine.DB->LoadCard(T, Voiding);
}

void KvEncode(TEncoder& Encoder, const std::string& Ticket, const THostConnectionPtr& Socket, TMoney Amount,
              const QDateTime& Date) {
    TraceDev("Entering KvEncode...");
    TEngineState& engine = Engine();

    // While the database is not open the key is not waited for: the retry reopens it.
    bool keyStepFailed = false;
    if (Encoder.ATMDevID != 0 && !Encoder.KeyRead && engine.DB && engine.DBOpen) {
        keyStepFailed = !OpenSiteDatabase();
        if (engine.DBOpen)
            engine.LastDBTime = EngineNow();
    }
    if (keyStepFailed || (Encoder.ATMDevID != 0 && !Encoder.KeyRead)) {
        reply(Socket, "FAILED Could not read key from DB.");
        return;
    }
    if (Encoder.ATMKey.empty()) {
        TraceDev("The device has no key; it cannot encode.");
        reply(Socket, "FAILED\r\n");
        return;
    }

    TEncodeAmounts amounts = WorkOutAmounts(Amount, engine.CoinType, Encoder.RoundMethod, engine.SmallCoin);
    if (amounts.Encoded == 0) {
        TraceDev("Cannot encode 0 amount.");
        reply(Socket, "FAILED Cannot encode 0 amount.\r\n");
        return;
    }

    std::string code, receipt, cardNumber;
    if (!engine.SecureBarcodes) {
        std::string track;
        try {
            EncodeTicketTrack2(Ticket, Encoder.ATMKey, amounts.Encoded, Date, track);
        } catch (const std::exception& e) {
            TraceDev(std::string("Could not encode track: ") + e.what());
            reply(Socket, "FAILED\r\n");
            return;
        }
        code = track.substr(1, track.size() - 2);
        receipt = code.substr(6, 6);
        cardNumber = code.substr(6, 10);
    } else {
        cardNumber = secureCardNumber(Ticket);
        receipt = cardNumber;
    }

    if (Encoder.ZkSettings && Encoder.ZkSettings->DoCapture)
        SendSnaporaCapture(engine.SnaporaAddr, engine.SnaporaPort, Encoder.ZkSettings->CamName, receipt, Amount);

    if (!engine.DB) {
        startWriter(Encoder, code, Socket, false, nullptr);
        return;
    }
    if (!engine.DBOpen) {
        TraceDev("The database is not open; sending FAILED.");
        send(Socket, "FAILED\r\n");
        return;
    }

    engine.LastDBTime = EngineNow();
    tTran T;
    T.DeviceID = Encoder.ATMDevID;
    T.Cardholder = cardNumber.substr(0, tTran::CardholderLen);
    T.AmountAuth = 0;
    T.TypeCode = TranEncodeRequest;
    T.Bin = "111101";
    T.IssuedDate = Date;
    T.SAIBankCode = Encoder.SAIBankCode.substr(0, tTran::SAIBankCodeLen);

    std::string barcode;
    if (engine.SecureBarcodes) {
        barcode = SecureBarcodeHash(cardNumber, Amount, Date);
        T.BarcodeHash = ShortHash16(barcode, Encoder.ATMKey);
    } else {
        barcode = code.substr(6, 2) + code.substr(27, 4) + code.substr(12, 4);
    }
    T.AmountReq = amounts.Requested;

    // A new card that another writer stored between the lookup and the insert is looked up once more
    // and answered as the repeat it is.
    for (int look = 0; look < 2; ++look) {
        const TLookup found = LoadCardForTran(T, false);
        if (found == TLookup::Failed) {
            TraceDev("The card lookup failed; sending FAILED.");
            send(Socket, "FAILED\r\n");
            return;
        }
        if (found == TLookup::Found) {
            answerExistingCard(Encoder, T, amounts.Encoded, Date, code, barcode, receipt, Socket);
            return;
        }
        TraceDev("No card found.");
        if (!isNullDev(Encoder)) {
            startWriter(Encoder, code, Socket, false, &T);
            return;
        }
        switch (engine.DB->InsertUpdateCard(T)) {
        case TCardWrite::Written: {
            std::string text = "SUCCESS " + barcode + "\r\n";
            TraceDev("Sending " + text.substr(0, 13) + "...");
            send(Socket, text);
            if (Encoder.PrintFlag) {
                TraceDev("Using printer " + Encoder.PrinterName);
                printReceipt(Encoder, barcode, receipt, T);
            } else {
                TraceDev("No print.");
            }
            return;
        }
        case TCardWrite::Taken:
            continue;
        case TCardWrite::Failed:
            break;
        }
        break;
    }
    TraceDev("Sending FAILED\r\n...");
    send(Socket, "FAILED\r\n");
}

void VoidTicket(TEncoder& Encoder, const std::string& Ticket, TMoney Amount, const QDateTime& Date,
                const THostConnectionPtr& Socket) {
    TEngineState& engine = Engine();
    tTran T;
    if (Encoder.ATMKey.empty()) {
        TraceDev("The device has no key; it cannot void.");
        send(Socket, "FAILED\r\n");
        return;
    }
    try {
        if (engine.SecureBarcodes) {
            std::string cardNumber = secureCardNumber(Ticket);
            T.Cardholder = cardNumber;
            T.BarcodeHash = ShortHash16(SecureBarcodeHash(cardNumber, Amount, Date), Encoder.ATMKey);
        } else {
            std::string track;
            EncodeTicketTrack2(Ticket, Encoder.ATMKey, Amount, Date, track);
            T.Cardholder = track.substr(7, 10);
        }
    } catch (const std::exception& e) {
        TraceDev(std::string("Error:") + e.what());
        send(Socket, "FAILED\r\n");
        return;
    }
    if (!engine.DB) {
        send(Socket, "FAILED\r\n");
        return;
    }
    if (!engine.DBOpen) {
        TraceDev("The database is not open; sending FAILED.");
        send(Socket, "FAILED\r\n");
        return;
    }

    engine.LastDBTime = EngineNow();
    T.Bin = "111101";
    T.AmountReq = Amount;
    T.AmountAuth = Amount;
    T.TypeCode = TranCompleted;
    try {
        TraceDev("Loading card...");
        const TLookup found = LoadCardForTran(T, true);
        if (found == TLookup::Failed) {
            TraceDev("The card lookup failed. Sending FAILED.");
            send(Socket, "FAILED\r\n");
            return;
        }
        if (found == TLookup::NotFound) {
            TraceDev("Card not found. Sending FAILED.");
            send(Socket, "FAILED\r\n");
            return;
        }
        if (T.CardStatus == CardVoided) {
            reply(Socket, "SUCCESS\r\n");
            return;
        }
        if (T.AmountReq <= 0 || T.CardStatus != CardActive) {
            TraceDev("Amount requested=0 or card not active. Sending REJECTED.");
            send(Socket, "REJECTED\r\n");
            return;
        }
        TMoney available = T.AmountReq;
        T.CardStatus = CardVoided;
        T.AmountAuth = 0;
        if (engine.DB->InsertUpdateCard(T) != TCardWrite::Written) {
            TraceDev("The voided card could not be stored. Sending FAILED.");
            send(Socket, "FAILED\r\n");
            return;
        }
        TMoney used = T.CardAmt - available;
        if (used == 0 || (engine.NoPartialPay && used < MoneyScale))
            reply(Socket, "SUCCESS\r\n");
        else
            reply(Socket, "PARTIALPAY " + FormatMoney2(used) + " of " + FormatMoney2(T.CardAmt) + "\r\n");
    } catch (const std::exception& e) {
        TraceDev(std::string("Error:") + e.what());
        send(Socket, "FAILED\r\n");
    }
}
