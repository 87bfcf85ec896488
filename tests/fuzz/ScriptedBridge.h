#pragma once

// A SAM bridge on loopback that plays fixed bytes: the first connection (the control
// socket) gets controlScript, the following ones (stream sockets) get streamScripts in
// turn. A connection whose script ran out stays open and silent unless closeAfterScript.

#include "PumpUntil.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QCoreApplication>

#include <functional>

class ScriptedBridge
{
public:
    ScriptedBridge()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] { acceptAll(); });
    }
    ~ScriptedBridge() { reset(); }

    QString port() const { return QString::number(server.serverPort()); }

    void start(const QByteArray& control, bool closeControl, const QList<QByteArray>& streams)
    {
        reset();
        controlScript = control;
        closeControlAfterScript = closeControl;
        streamScripts = streams;
    }

    // Drops every connection of the last run.
    void reset()
    {
        for (const QPointer<QTcpSocket>& socket : std::as_const(peers))
            delete socket.data();
        peers.clear();
        connections = 0;
    }

    int connectionCount() const { return connections; }

private:
    void acceptAll()
    {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            peers.append(socket);
            const int index = connections++;
            // Whatever the client writes is read and thrown away, as a bridge would consume it.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
            if (index == 0) {
                socket->write(controlScript);
                if (closeControlAfterScript)
                    socket->disconnectFromHost();
            } else if (index - 1 < streamScripts.size()) {
                socket->write(streamScripts.at(index - 1));
                socket->disconnectFromHost();
            }
        }
    }

    QTcpServer server;
    QList<QPointer<QTcpSocket>> peers;
    QByteArray controlScript;
    bool closeControlAfterScript = true;
    QList<QByteArray> streamScripts;
    int connections = 0;
};
