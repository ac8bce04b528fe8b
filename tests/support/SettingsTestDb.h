/*
 * Opens its own Qt SQLite connection on a settings file to read, write or count rows of the
 * settings table, beneath the store's API. Each object registers a connection under a unique name
 * and removes it in its destructor, so short-lived temporaries can be used inline in tests.
 */
#pragma once
// Direct access to a settings store file, past TSettingsStore: to look at the stored text, to damage
// it, or to make the store fail on purpose.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

class SettingsTestDb {
public:
    explicit SettingsTestDb(const std::string& path) {
        // Qt names connections process-wide. The atomic counter gives each object its own name,
        // even when several are alive at once or made on other threads.
        static std::atomic<int> counter{0};
        name = QStringLiteral("settings-test-%1").arg(++counter);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QString::fromStdString(path));
        // Waits up to 5 seconds for a lock held by another connection instead of failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            throw std::runtime_error("cannot open " + path);
    }
    ~SettingsTestDb() {
        {
            // The handle is closed and dropped in an inner scope first, because Qt warns when a
            // connection is removed while a handle to it still exists.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    void exec(const std::string& sql, const QVariantList& binds = {}) {
        QSqlQuery query(QSqlDatabase::database(name, false));
        query.prepare(QString::fromStdString(sql));
        for (const QVariant& v : binds)
            query.addBindValue(v);
        if (!query.exec())
            throw std::runtime_error(sql + ": " + query.lastError().text().toStdString());
    }

    // The stored text of one value, exactly as it is in the file.
    std::optional<std::string> stored(const std::string& section, const std::string& ident) {
        QSqlQuery query(QSqlDatabase::database(name, false));
        // Reads the raw column, so protected secrets come back as their stored text.
        query.prepare(QStringLiteral("SELECT value FROM settings WHERE section = ? AND ident = ?"));
        query.addBindValue(QString::fromStdString(section));
        query.addBindValue(QString::fromStdString(ident));
        if (!query.exec())
            throw std::runtime_error(query.lastError().text().toStdString());
        if (!query.next())
            return std::nullopt;
        return query.value(0).toString().toStdString();
    }

    void setStored(const std::string& section, const std::string& ident, const std::string& value) {
        // Inserts or replaces the value for the exact section and ident given. This relies on a
        // unique constraint over those two columns.
        exec("INSERT INTO settings (section, ident, value) VALUES (?, ?, ?)"
             " ON CONFLICT (section, ident) DO UPDATE SET value = excluded.value",
             {QString::fromStdString(section), QString::fromStdString(ident), QString::fromStdString(value)});
    }

    // Counts every row in the settings table.
    int rows() {
        QSqlQuery query(QSqlDatabase::database(name, false));
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM settings")) || !query.next())
            throw std::runtime_error(query.lastError().text().toStdString());
        return query.value(0).toInt();
    }

private:
    QString name;
};
