#pragma once

#include "FakeTransport.h"
#include "FakeUserInterface.h"
#include "TestAppDir.h"
#include "core/cCore.h"
#include "protocol/ProtocolConstants.h"
#include "protocol/cUser.h"

#include <QRegularExpression>

// A real core talking to a recording transport, in a fresh application directory.
struct CoreFixture
{
    CoreFixture() = default;
    // Writes these application.ini values before the core reads them.
    explicit CoreFixture(const QVariantMap& settings) : settingsWritten(write(dir, settings)) {}

    TestAppDir dir;
    bool settingsWritten = true;
    FakeUserInterface ui;
    FakeTransport* transport = new FakeTransport; // owned by the core
    cCore core{dir.path(), ui, transport};

    // A peer opens stream ID and identifies it as a chat stream; returns its contact.
    cUser* openChat(qint32 ID, const QString& destination)
    {
        emit transport->StreamConnectedRecived(destination, ID);
        receive(ID, CHAT_IDENTIFICATION.toLatin1());
        return core.getUserByI2PStreamID(ID);
    }

    void receive(qint32 ID, const QByteArray& run)
    {
        emit transport->StreamDataRecived(ID, QString::number(run.size()), run);
    }

    static bool write(const TestAppDir& dir, const QVariantMap& settings)
    {
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            dir.setValue(it.key(), it.value());
        return true;
    }
};

// A valid destination: 516 Base64 characters ending in "AAAA".
inline QString destinationOf(char c)
{
    return QString(512, QLatin1Char(c)) + QStringLiteral("AAAA");
}

inline QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

// History line made by the contact: prefix, the time as "(hh:mm:ss): ", then the rest.
inline bool isHistoryLine(const QString& line, const QString& prefix, const QString& rest)
{
    static const QRegularExpression time(QStringLiteral("^\\(\\d\\d:\\d\\d:\\d\\d\\): $"));
    const qsizetype timeLength = QStringLiteral("(hh:mm:ss): ").size();
    return line.size() == prefix.size() + timeLength + rest.size() && line.startsWith(prefix) &&
           time.match(line.mid(prefix.size(), timeLength)).hasMatch() && line.endsWith(rest);
}
