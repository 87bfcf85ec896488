#pragma once

#include "history/cHistoryStore.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTest>
#include <QVariant>

#include <functional>

// The cost every test derives keys with: Argon2id, only fast.
inline cHistoryStore::KeyCost testCost()
{
    return cHistoryStore::KeyCost::cheap();
}

inline QString historyPath(const QString& dir)
{
    return QDir(dir).filePath(QLatin1String(cHistoryStore::FileName));
}

// The file and its log as they lie on disk, for checks of what an outsider could read.
inline QByteArray rawBytes(const QString& dir)
{
    QByteArray all;
    for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
        QFile f(historyPath(dir) + suffix);
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

inline QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs body with a plain SQLite connection to path, as another program would see the file.
inline void withRawDatabase(const QString& path, const std::function<void(QSqlDatabase&)>& body)
{
    static int counter = 0;
    const QString name = QStringLiteral("raw_%1").arg(++counter);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        body(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

inline QStringList rawQuery(QSqlDatabase& db, const QString& sql)
{
    QStringList rows;
    QSqlQuery q(db);
    if (!q.exec(sql))
        return {QStringLiteral("error: ") + q.lastError().text()};
    while (q.next())
        rows << q.value(0).toString();
    return rows;
}

// PRAGMA integrity_check of the file at path: "ok" when the database is sound.
inline QString integrity(const QString& path)
{
    QString result;
    withRawDatabase(path, [&](QSqlDatabase& db) { result = rawQuery(db, QStringLiteral("PRAGMA integrity_check")).join('\n'); });
    return result;
}
