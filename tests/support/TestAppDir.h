/*
 * Gives a test its own folder on disk, with helpers to prepare the settings and files it needs and
 * to read back what was written.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// A fresh application directory for one test, removed afterwards.
class TestAppDir
{
public:
    TestAppDir() { QVERIFY2(dir.isValid(), "cannot create a temporary directory"); }

    QString path() const { return dir.path(); }
    QString file(const QString& name) const { return dir.filePath(name); }

    // Writes "Group/Key" = value into application.ini in this directory.
    void setValue(const QString& key, const QVariant& value) const
    {
        // The QSettings object is local, so its destructor has written the value to disk by the
        // time this returns.
        QSettings settings(file(QStringLiteral("application.ini")), QSettings::IniFormat);
        settings.setValue(key, value);
    }

    QByteArray readFile(const QString& name) const
    {
        QFile f(file(name));
        // A file that cannot be opened and an empty file both give an empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void writeFile(const QString& name, const QByteArray& content) const
    {
        QFile f(file(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

private:
    QTemporaryDir dir;
};
