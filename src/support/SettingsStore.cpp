/*
 * Implements the shared settings store over one named Qt SQLite connection per object, kept in
 * Impl together with the file path and whether a transaction is open. Every public read, write and
 * listing goes through Impl::prepare and Impl::run, which throw ESettingsError carrying the path,
 * the action and the driver's message. Secret keys, as decided by IsSecretKey, are sealed with
 * SecretBox on write and unsealed on read, and protectedSecrets uses the same test when scanning
 * for "enc1:" values. Open must succeed before any other call; a failed Open leaves the object
 * closed.
 */
#include "support/SettingsStore.h"

#include "support/IntText.h"
#include "support/KioskGroup.h"
#include "support/Locations.h"
#include "support/SecretBox.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace {

// Long enough for another program's Save to finish, short enough that a stuck peer is reported.
constexpr int BusyTimeoutMs = 10000;

// Numbers the connection names so that each object, on whichever thread, registers its own; Qt
// keeps its connections in a process-wide registry keyed by name, hence the atomic.
std::atomic<unsigned long long> connectionCounter{0};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The "Section/Ident" form used in error messages, traces and the names SecretsNotOpened returns.
std::string keyName(const std::string& section, const std::string& ident) {
    return section + "/" + ident;
}

} // namespace

// Both parts compare without case. For example, "smtp"/"gmailpassword" and "device12"/"atmkey" are
// secret, while "Device"/"ATMKey" (no number) and "Device1a"/"ATMKey" (a non-digit after "Device")
// are not.
bool IsSecretKey(const std::string& Section, const std::string& Ident) {
    if (SameText(Section, "SMTP"))
        return SameText(Ident, "Password") || SameText(Ident, "GmailPassword");
    if (Section.size() > 6 && SameText(Section.substr(0, 6), "Device")) {
        for (std::size_t i = 6; i < Section.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(Section[i])))
                return false;
        return SameText(Ident, "ATMKey");
    }
    return false;
}

// An empty connection name means closed; close() relies on it.
struct TSettingsStore::Impl {
    QString connection;
    QSqlDatabase db;
    std::string path;
    bool inTransaction = false;

    // Rolls back an open transaction before closing, and drops the db handle before removeDatabase
    // so that no QSqlDatabase still refers to the connection. The fields are reset so that Open
    // can run again; a second call does nothing.
    void close() {
        if (connection.isEmpty())
            return;
        if (db.isOpen()) {
            if (inTransaction)
                QSqlQuery(db).exec("ROLLBACK");
            db.close();
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
        connection.clear();
        path.clear();
        inTransaction = false;
    }

    // Every failure message takes the form "Settings store <path>: <what>: <driver text>";
    // [[noreturn]] lets callers use it where a value would be expected.
    [[noreturn]] void fail(const std::string& what, const QSqlError& err) const {
        throw ESettingsError("Settings store " + path + ": " + what + ": " + err.text().toStdString());
    }

    // Forward-only because each result is read once from front to back; an unopened store raises
    // an error naming the action instead of reaching the driver.
    QSqlQuery prepare(const char* sql, const std::string& what) {
        if (!db.isOpen())
            throw ESettingsError("Settings store is not open (" + what + ")");
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.prepare(QString::fromLatin1(sql)))
            fail(what, query.lastError());
        return query;
    }

    void run(QSqlQuery& query, const std::string& what) {
        if (!query.exec())
            fail(what, query.lastError());
    }

    // The stored text, or nothing when the value is missing.
    std::optional<std::string> raw(const std::string& section, const std::string& ident) {
        const std::string what = "cannot read " + keyName(section, ident);
        QSqlQuery query = prepare("SELECT value FROM settings WHERE section = ? AND ident = ?", what);
        query.addBindValue(q(section));
        query.addBindValue(q(ident));
        run(query, what);
        // next() is false both at the end of the rows and on an error, so lastError tells a
        // missing value apart from a failed read.
        if (!query.next()) {
            if (query.lastError().isValid())
                fail(what, query.lastError());
            return std::nullopt;
        }
        // The text as stored, still sealed when it is a protected secret; ReadString does the
        // unsealing.
        return query.value(0).toString().toStdString();
    }

    void exec(const char* sql, const std::string& what) {
        QSqlQuery query = prepare(sql, what);
        run(query, what);
    }

    // Every secret stored protected, in the store's order: its "Section/Ident" and its stored text.
    std::vector<std::pair<std::string, std::string>> protectedSecrets() {
        const std::string what = "cannot look for protected secrets";
        QSqlQuery query = prepare(
            "SELECT section, ident, value FROM settings WHERE substr(value, 1, 5) = 'enc1:' ORDER BY rowid",
            what);
        run(query, what);
        std::vector<std::pair<std::string, std::string>> secrets;
        while (query.next()) {
            const std::string section = query.value(0).toString().toStdString();
            const std::string ident = query.value(1).toString().toStdString();
            // The SQL finds any value beginning with "enc1:"; only secret keys are kept, so an
            // ordinary setting whose text happens to start that way is not counted.
            if (IsSecretKey(section, ident))
                secrets.emplace_back(keyName(section, ident), query.value(2).toString().toStdString());
        }
        if (query.lastError().isValid())
            fail(what, query.lastError());
        return secrets;
    }
};

// The store starts closed; every call but Open raises "not open" until Open succeeds.
TSettingsStore::TSettingsStore() : d(std::make_unique<Impl>()) {}

TSettingsStore::~TSettingsStore() {
    d->close();
}

// Closing first means reopening rolls back any uncommitted transaction of the previous file.
void TSettingsStore::Open(const std::string& DbPath) {
    d->close();
    // The folder is everything up to and including the last '/': "a/b/s.db" gives "a/b/". For
    // "s.db" find_last_of gives npos, which plus 1 wraps to 0, so dir is empty and no folder is
    // made.
    std::string dir = DbPath.substr(0, DbPath.find_last_of('/') + 1);
    if (!dir.empty() && !Locations::MakePath(dir, Locations::SharedDirMode))
        throw ESettingsError("Settings store " + DbPath + ": cannot create its folder");
    // The service and the desktop users both write the store; SQLite gives its journal the file's mode.
    Locations::MakeFile(DbPath, Locations::SharedFileMode);

    // For example "kiova-settings-1" for the first store opened in the process.
    d->connection = QStringLiteral("kiova-settings-%1").arg(++connectionCounter);
    d->path = DbPath;
    d->db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->connection);
    d->db.setDatabaseName(q(DbPath));
    // A statement that finds the file locked by another program waits up to 10 s before it fails.
    d->db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!d->db.open()) {
        QSqlError err = d->db.lastError();
        // Closed before the advice is worked out, so the failed connection is unregistered
        // whatever happens next.
        d->close();
        std::string why = "Settings store " + DbPath + ": cannot open: " + err.text().toStdString();
        // SQLite does not say why; a file or folder this user may not open is the usual cause.
        const int denied = ::access(DbPath.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
        if (std::string advice = KioskGroupAdvice(denied); !advice.empty()) {
            // The advice is appended as its own sentence, so its first letter is raised to
            // capitals.
            advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));
            why += ". " + advice + ".";
        }
        throw ESettingsError(why);
    }
    try {
        // UNIQUE over the NOCASE columns is the conflict target of WriteString's upsert:
        // "device1"/"model" and "Device1"/"Model" are one row.
        d->exec("CREATE TABLE IF NOT EXISTS settings ("
                " section TEXT NOT NULL COLLATE NOCASE,"
                " ident TEXT NOT NULL COLLATE NOCASE,"
                " value TEXT NOT NULL,"
                " UNIQUE (section, ident))",
                "cannot create the table");
    } catch (...) {
        // Without this the object would count as open while holding no table.
        d->close();
        throw;
    }
}

bool TSettingsStore::IsOpen() const {
    return d->db.isOpen();
}

std::string TSettingsStore::FileName() const {
    return d->path;
}

std::string TSettingsStore::ReadString(const std::string& Section, const std::string& Ident,
                                       const std::string& Default) {
    std::optional<std::string> stored = d->raw(Section, Ident);
    if (!stored)
        return Default;
    // Values of ordinary keys, and secrets stored without the prefix, come back unchanged.
    if (!IsSecretKey(Section, Ident) || !SecretBox::IsProtected(*stored))
        return *stored;
    if (std::optional<std::string> plain = SecretBox::Unprotect(*stored))
        return *plain;
    TraceWrite("Settings: protected value " + keyName(Section, Ident) +
               " cannot be unprotected; read as empty");
    // A sealed secret that will not open reads as "" rather than Default, and the trace names the
    // key but never its value.
    return "";
}

int TSettingsStore::ReadInteger(const std::string& Section, const std::string& Ident, int Default) {
    int v = 0;
    // Goes through ReadString, so secrets are unsealed first; a missing value becomes "", and
    // Default is used whenever ParseInt32 does not accept the text.
    return ParseInt32(ReadString(Section, Ident, ""), v) ? v : Default;
}

bool TSettingsStore::ReadBool(const std::string& Section, const std::string& Ident, bool Default) {
    // Default maps to 1 or 0; any other integer, such as "2" or "-1", reads true.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TSettingsStore::WriteString(const std::string& Section, const std::string& Ident,
                                 const std::string& Value) {
    const std::string what = "cannot write " + keyName(Section, Ident);
    std::string stored = Value;
    // An empty secret stays empty: there is nothing to hide and no key is needed for it.
    if (IsSecretKey(Section, Ident) && !Value.empty()) {
        try {
            stored = SecretBox::Protect(Value);
        } catch (const ESecretBoxError& e) {
            throw ESettingsError("Settings store " + d->path + ": " + what + ": " + e.what());
        }
    }
    // On conflict only the value changes, so the row keeps its rowid and its first spelling of
    // section and ident; ReadSection and ReadSections order by rowid and therefore keep the first
    // position.
    QSqlQuery query = d->prepare("INSERT INTO settings (section, ident, value) VALUES (?, ?, ?)"
                                 " ON CONFLICT (section, ident) DO UPDATE SET value = excluded.value",
                                 what);
    query.addBindValue(q(Section));
    query.addBindValue(q(Ident));
    query.addBindValue(q(stored));
    d->run(query, what);
}

void TSettingsStore::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
    WriteString(Section, Ident, std::to_string(Value));
}

void TSettingsStore::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

bool TSettingsStore::ValueExists(const std::string& Section, const std::string& Ident) {
    // Looks at the stored text only, so a sealed secret that cannot be opened still counts as
    // present.
    return d->raw(Section, Ident).has_value();
}

bool TSettingsStore::HoldsProtectedSecret() {
    // Decrypts nothing, so it answers true even when the machine key is missing.
    return !d->protectedSecrets().empty();
}

std::vector<std::string> TSettingsStore::SecretsNotOpened() {
    std::vector<std::string> names;
    // Each protected secret is tried under the machine key; those that fail are named in the
    // store's row order.
    for (const auto& [name, stored] : d->protectedSecrets())
        if (!SecretBox::Unprotect(stored))
            names.push_back(name);
    return names;
}

void TSettingsStore::DeleteKey(const std::string& Section, const std::string& Ident) {
    const std::string what = "cannot delete " + keyName(Section, Ident);
    // Deleting a key that is not there is not an error; NOCASE matching removes the row whatever
    // its spelling.
    QSqlQuery query = d->prepare("DELETE FROM settings WHERE section = ? AND ident = ?", what);
    query.addBindValue(q(Section));
    query.addBindValue(q(Ident));
    d->run(query, what);
}

void TSettingsStore::EraseSection(const std::string& Section) {
    const std::string what = "cannot erase section " + Section;
    // Removes every row of the section whatever the spelling of its name.
    QSqlQuery query = d->prepare("DELETE FROM settings WHERE section = ?", what);
    query.addBindValue(q(Section));
    d->run(query, what);
}

std::vector<std::string> TSettingsStore::ReadSection(const std::string& Section) {
    const std::string what = "cannot read section " + Section;
    // rowid order is first-insertion order, because updates in WriteString keep a row's rowid.
    QSqlQuery query = d->prepare("SELECT ident FROM settings WHERE section = ? ORDER BY rowid", what);
    query.addBindValue(q(Section));
    d->run(query, what);
    std::vector<std::string> idents;
    while (query.next())
        idents.push_back(query.value(0).toString().toStdString());
    if (query.lastError().isValid())
        d->fail(what, query.lastError());
    return idents;
}

std::vector<std::string> TSettingsStore::ReadSections() {
    const std::string what = "cannot list the sections";
    // With MIN() SQLite takes the bare column from the row holding the minimum: the first spelling.
    QSqlQuery query =
        d->prepare("SELECT section, MIN(rowid) AS first FROM settings GROUP BY section ORDER BY first", what);
    d->run(query, what);
    std::vector<std::string> sections;
    while (query.next())
        sections.push_back(query.value(0).toString().toStdString());
    if (query.lastError().isValid())
        d->fail(what, query.lastError());
    return sections;
}

void TSettingsStore::BeginTransaction() {
    if (d->inTransaction)
        throw ESettingsError("Settings store " + d->path + ": a transaction is already open");
    // IMMEDIATE takes the write lock now (waiting for another program's transaction), so that two
    // programs never both read inside a transaction and then deadlock on the upgrade to write.
    d->exec("BEGIN IMMEDIATE", "cannot begin a transaction");
    // Set only after BEGIN succeeds, so a failed begin leaves the object outside a transaction.
    d->inTransaction = true;
}

void TSettingsStore::Commit() {
    if (!d->inTransaction)
        throw ESettingsError("Settings store " + d->path + ": no transaction to commit");
    d->exec("COMMIT", "cannot commit");
    // When COMMIT raises, the flag stays set, so a later Rollback (for instance from
    // TSettingsTransaction's destructor) still ends the transaction.
    d->inTransaction = false;
}

void TSettingsStore::Rollback() {
    if (!d->inTransaction)
        return;
    // Cleared before ROLLBACK so that a failing ROLLBACK does not leave the object believing a
    // transaction is still open; a repeated Rollback then returns quietly.
    d->inTransaction = false;
    d->exec("ROLLBACK", "cannot roll back");
}
