/*
 * Talks to a SAM server on the local host over plain TCP, so a test sees the exact lines and
 * bytes. Each incoming chunk goes both to reads, which keeps the arrival boundaries, and to
 * buffer, from whose front the reading methods take their data. They share that buffer, so calls
 * must follow the order of the replies. Waiting runs the event loop, which lets a server in the
 * same thread answer.
 */
#pragma once

#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>

// A raw SAM client: records every read as it arrived.
class RawSamClient
{
public:
    explicit RawSamClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            const QByteArray chunk = socket.readAll();
            reads.append(chunk);
            buffer.append(chunk);
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(2000);
        // Turns off the delay TCP puts on small writes, so separate writes are not held back to be
        // joined.
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

    void write(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // The next line without its "\n"; "<timeout>" when none comes.
    QByteArray line(int timeoutMs = 3000)
    {
        // A timeout leaves the buffer alone, so a half-received line can still be read later. With
        // "AB\nCD" buffered, the call returns "AB" and keeps "CD".
        if (!waitFor([this] { return buffer.contains('\n'); }, timeoutMs))
            return "<timeout>";
        const qsizetype at = buffer.indexOf('\n');
        const QByteArray result = buffer.left(at);
        buffer.remove(0, at + 1);
        return result;
    }

    QByteArray bytes(qsizetype n, int timeoutMs = 3000)
    {
        if (!waitFor([&] { return buffer.size() >= n; }, timeoutMs))
            return "<timeout>";
        const QByteArray result = buffer.left(n);
        buffer.remove(0, n);
        return result;
    }

    // One STREAM RECEIVED message: header checked by the caller, payload returned.
    QByteArray received(qint32 id, int timeoutMs = 3000)
    {
        const QByteArray header = line(timeoutMs);
        const QByteArray prefix = "STREAM RECEIVED ID=" + QByteArray::number(id) + " SIZE=";
        if (!header.startsWith(prefix))
            return "<unexpected: " + header + ">";
        // For "STREAM RECEIVED ID=1 SIZE=5" this takes the next 5 bytes, newlines included. Header
        // and payload each get the full timeout.
        return bytes(header.mid(prefix.size()).toInt(), timeoutMs);
    }

    // Runs the event loop until `done` holds or the time is up; wakes on every read.
    bool waitFor(const std::function<bool()>& done, int timeoutMs)
    {
        // Data already buffered sends no new readyRead, so the condition is tested before waiting.
        if (done())
            return true;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        auto check = [&] {
            if (done())
                loop.quit();
        };
        // Slots run in connection order, so the constructor's handler has filled the buffer before
        // check looks at it. With the local loop as context, these connections end with this call.
        QObject::connect(&socket, &QTcpSocket::readyRead, &loop, check);
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, check);
        timer.start(timeoutMs);
        loop.exec();
        return done();
    }

    // Payloads of consecutive STREAM RECEIVED messages until `total` bytes are in.
    QByteArray stream(qint32 id, qsizetype total)
    {
        QByteArray got;
        // Messages are never split, so the result can be longer than total. On failure the marker
        // follows the bytes received so far.
        while (got.size() < total) {
            const QByteArray part = received(id);
            if (part.startsWith("<unexpected") || part == "<timeout>")
                return got + part;
            got += part;
        }
        return got;
    }

    bool silentFor(int ms)
    {
        QTest::qWait(ms);
        // Unread bytes from earlier replies also count as noise, so read those first.
        return buffer.isEmpty();
    }

    bool waitClosed(int timeoutMs = 3000)
    {
        return waitFor([this] { return closed; }, timeoutMs);
    }

    QTcpSocket socket;
    QByteArray buffer;
    QList<QByteArray> reads;
    bool closed = false;
};
