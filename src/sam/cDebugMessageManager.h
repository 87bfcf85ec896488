#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class cSamTransport;

// The most recent lines of SAM traffic, newest first, for the debug messages window.
// Listens to the connection's debugMessages(); nothing is written to disk.
//
// The bound is General/Debug_Max_Message_count of application.ini in the application
// directory, read once at construction. A bound of 0 or less keeps no lines at all.
class cDebugMessageManager : public QObject
{
    Q_OBJECT

public:
    // connection is only pointed to; it may be deleted before this object.
    cDebugMessageManager(cSamTransport* connection, const QString& appDirectory);
    ~cDebugMessageManager() override;

signals:
    // Once for every stored line, after it is stored. A line that is not stored
    // (bound of 0 or less) is not announced.
    void newDebugMessage(QString Message);

public slots:
    void clearAllMessages();
    // A line of our own (a stream we closed, and why), stored like a line of traffic.
    void addMessage(const QString& Message) { NewIncomingDebugMessage(Message); }
    QStringList getAllMessages();

private slots:
    void NewIncomingDebugMessage(const QString Message);

private:
    QPointer<cSamTransport> connection;
    qint32 MaxMessageCount;
    QStringList Messages;
};
