#pragma once

#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "core/cCore.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"
#include "protocol/cUser.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <memory>

// The texts of a contact's notice lines, without the "[System](hh:mm:ss): " and the "<br>".
inline QStringList noticeTexts(cUser* user)
{
    static const QRegularExpression prefix(QStringLiteral("^\\[System\\]\\(\\d\\d:\\d\\d:\\d\\d\\): "));
    QStringList texts;
    const QStringList& history = user->getChatHistory();
    for (qsizetype i = 0; i < history.size(); ++i) {
        if (user->getHistoryLineKind(user->getFirstHistoryLine() + i) != cUser::LineKind::Notice)
            continue;
        QString line = history.at(i);
        if (!line.contains(prefix) || !line.endsWith(QStringLiteral("<br>")))
            return {QStringLiteral("<not a notice line: %1>").arg(line)};
        texts.append(line.remove(prefix).chopped(4));
    }
    return texts;
}

// A user interface that also hands out a stand-in window per transfer, for lifetime tests.
class WindowedUserInterface : public FakeUserInterface
{
public:
    QObject* openFileSendWindow(cFileTransferSend* transfer) override
    {
        FakeUserInterface::openFileSendWindow(transfer);
        windows.append(new QObject);
        return windows.last();
    }
    QObject* openFileReciveWindow(cFileTransferRecive* transfer) override
    {
        FakeUserInterface::openFileReciveWindow(transfer);
        windows.append(new QObject);
        return windows.last();
    }
    ~WindowedUserInterface() override
    {
        for (const QPointer<QObject>& w : std::as_const(windows))
            delete w.data();
    }
    QList<QPointer<QObject>> windows;
};

// A real core whose bridge the test plays through a FakeTransport.
template <class UI = FakeUserInterface>
struct TransferFixture
{
    TestAppDir dir;
    UI ui;
    FakeTransport* bridge = new FakeTransport; // owned by the core
    std::unique_ptr<cCore> core;

    explicit TransferFixture(int rateLimitKiB = 0)
    {
        dir.setValue(QStringLiteral("Network/FileSendRateLimit"), rateLimitKiB);
        core = std::make_unique<cCore>(dir.path(), ui, bridge);
        emit bridge->SessionStatusRecived(SAM_Message_Types::OK, QStringLiteral("test"), QString());
        emit bridge->NamingReplyRecived(SAM_Message_Types::OK, QStringLiteral("ME"), testDestination(999));
        bridge->clear();
    }

    // A file of `size` bytes with a recognisable pattern.
    static QByteArray pattern(qint64 size)
    {
        QByteArray data(size, '\0');
        for (qint64 i = 0; i < size; ++i)
            data[i] = char((i * 7 + i / 251) & 0xff);
        return data;
    }

    // Starts a send of the file at `path` to a contact and returns it.
    cFileTransferSend* startSend(const QString& path)
    {
        core->addNewFileSend(path, testDestination(1));
        return ui.sendWindows.isEmpty() ? nullptr : ui.sendWindows.last();
    }

    // The pieces sent on a stream after the header.
    QList<QByteArray> piecesOn(qint32 id) const
    {
        QList<QByteArray> pieces;
        bool header = true;
        for (const FakeTransport::Sent& s : bridge->sent) {
            if (s.ID != id)
                continue;
            if (header) {
                header = false;
                continue;
            }
            pieces.append(s.Data);
        }
        return pieces;
    }

    bool closed(qint32 id) const { return bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(id)); }

    // A peer offers a file on stream `id`, as the chat protocol sees it; then the user answers
    // (the scripted answers, or the defaults) while the event loop runs, unless the fake's
    // autoAnswer is off.
    void offer(qint32 id, const QString& name, const QByteArray& size)
    {
        emit bridge->StreamConnectedRecived(testDestination(2), id);
        emit bridge->StreamDataRecived(id, QString(), "CHATSYSTEMFILETRANSFER\t0.1\n" + size + "\n" + name.toLatin1());
        // The name may still grow until the stream has been quiet for a moment.
        QTRY_VERIFY(!core->isUnknownID(id));
        if (ui.autoAnswer)
            QVERIFY(ui.settle());
    }

    static void runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};
