#pragma once
// The shared settings store: a SQLite file of (section, ident, value) rows, section and ident
// compared without case, every value text. It stands in for the registry key of every program.
//
// Secrets (Device<n>/ATMKey, SMTP/Password, SMTP/GmailPassword) are protected transparently: a write
// stores "enc1:" + base64(nonce | ciphertext | tag) under the machine key, a read returns the plain
// text. A stored secret without the prefix reads as it stands; one that does not decrypt reads as
// empty and is traced without its value.
//
// Each object has its own SQLite connection (with a busy timeout, so that several programs share the
// file); use an object from the thread that opened it. Failed reads and writes raise ESettingsError.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class ESettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for the (section, ident) pairs held protected.
bool IsSecretKey(const std::string& Section, const std::string& Ident);

class TSettingsStore {
public:
    TSettingsStore();
    ~TSettingsStore();
    TSettingsStore(const TSettingsStore&) = delete;
    TSettingsStore& operator=(const TSettingsStore&) = delete;

    // Opens (creating when missing, with its folder) the store file. Raises ESettingsError.
    void Open(const std::string& DbPath);
    bool IsOpen() const;
    std::string FileName() const;

    // Reads: a missing value gives the default; an integer whose text is not a decimal integer gives
    // the default; a Boolean is read as an integer (default 1 or 0) and is true when not 0.
    std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default);
    int ReadInteger(const std::string& Section, const std::string& Ident, int Default);
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default);

    // Writes are atomic each; inside a transaction they land together at Commit. Raise ESettingsError.
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

    bool ValueExists(const std::string& Section, const std::string& Ident);
    // True when a secret is stored protected, that is, when reading it needs the machine key.
    bool HoldsProtectedSecret();
    // The secrets stored protected that the machine key does not open (stored under another key, or
    // damaged), as "Section/Ident", in the store's order.
    std::vector<std::string> SecretsNotOpened();
    void DeleteKey(const std::string& Section, const std::string& Ident);
    void EraseSection(const std::string& Section);
    std::vector<std::string> ReadSection(const std::string& Section); // idents, in insertion order
    std::vector<std::string> ReadSections();

    // One transaction around many writes (seeding, the configuration tool's Save).
    void BeginTransaction();
    void Commit();
    void Rollback();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Commits on Commit(), rolls back when left without it.
class TSettingsTransaction {
public:
    explicit TSettingsTransaction(TSettingsStore& s) : store(s) { store.BeginTransaction(); }
    ~TSettingsTransaction() {
        if (!done) {
            try {
                store.Rollback();
            } catch (...) {
            }
        }
    }
    void Commit() {
        store.Commit();
        done = true;
    }

private:
    TSettingsStore& store;
    bool done = false;
};
