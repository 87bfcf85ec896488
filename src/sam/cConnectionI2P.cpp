/*
 * Speaks SAM 2.0 over a single TCP socket that carries commands, replies and the data of all
 * streams. Connecting sends HELLO, an OK reply sends SESSION CREATE, and stream commands follow
 * from the core. Received bytes collect in incomingData; processBuffer cuts them into lines and
 * payloads, the analyser decodes each line, and dispatch updates the stream tables and emits the
 * signals. Written bytes are tracked in a queue of runs, so each stream knows its share still
 * unsent. Handlers may reset the buffer during an emit, which bufferGeneration makes visible to
 * the running loop.
 */
#include "sam/cConnectionI2P.h"

#include "sam/I2PSamMessageAnalyser.h"
#include "sam/SamLogMarkers.h"

#include <QTcpSocket>

#include <algorithm>
#include <cstring>
#include <utility>

using namespace SAM_Message_Types;

namespace {

const QByteArray Hello = QByteArrayLiteral("HELLO VERSION MIN=2.0 MAX=2.0\n");

// Bytes as text, one character per byte, up to the first zero byte.
QString asciiText(const char* data, qsizetype size)
{
    const void* zero = std::memchr(data, 0, static_cast<size_t>(size));
    return QString::fromLatin1(data, zero ? static_cast<const char*>(zero) - data : size);
}

QString asciiText(const QByteArray& bytes)
{
    return asciiText(bytes.constData(), bytes.size());
}

QByteArray styleKeyword(SESSION_STYLE style)
{
    switch (style) {
    case STREAM: return "STREAM";
    case DATAGRAM: return "DATAGRAM";
    case RAW: return "RAW";
    }
    return QByteArray();
}

QByteArray directionKeyword(SESSION_DIRECTION direction)
{
    switch (direction) {
    case BOTH: return "BOTH";
    case RECEIVE: return "RECEIVE";
    case CREATE: return "CREATE";
    }
    return QByteArray();
}

// SIZE of a STREAM RECEIVED: text that is not a number reads as 0; a number outside
// 0..MaxPayloadSize (digits too many for any integer included) gives -1.
qint64 payloadSize(const QString& sizeText)
{
    bool ok = false;
    const qint64 size = sizeText.toLongLong(&ok);
    if (ok)
        return size < 0 || size > cConnectionI2P::MaxPayloadSize ? -1 : size;
    // toLongLong fails both for text and for too many digits, and the two must be told apart.
    // "99999999999999999999" is all digits and gives -1, "abc" gives 0, and so do an empty text
    // and a lone sign.
    const QStringView digits = QStringView(sizeText).trimmed();
    const qsizetype signLength = digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+')) ? 1 : 0;
    const bool allDigits = digits.size() > signLength &&
                           std::all_of(digits.begin() + signLength, digits.end(),
                                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    return allDigits ? -1 : 0;
}

} // namespace

// The socket gets the given parent while this object has none, so the two can end at different
// times; hence the checks of tcpSocket before use.
cConnectionI2P::cConnectionI2P(QString SamHost, QString SamPort, SESSION_STYLE sessionStyle, QString Destination,
                               SESSION_DIRECTION sessionDirection, QString SessionOptionString, cUserInterface& ui,
                               QObject* parent)
    : cSamTransport(nullptr),
      SamHost(std::move(SamHost)),
      SamPort(std::move(SamPort)),
      tcpSocket(new QTcpSocket(parent)),
      analyser(std::make_unique<I2PSamMessageAnalyser>(ui)),
      sessionStyle(sessionStyle),
      Destination(std::move(Destination)),
      sessionDirection(sessionDirection),
      SessionOptionString(std::move(SessionOptionString))
{
    const auto direct = Qt::DirectConnection;
    connect(tcpSocket, &QTcpSocket::connected, this, &cConnectionI2P::connected, direct);
    connect(tcpSocket, &QTcpSocket::readyRead, this, &cConnectionI2P::readFromSocket, direct);
    connect(tcpSocket, &QTcpSocket::disconnected, this, &cConnectionI2P::socketDisconnected, direct);
    connect(tcpSocket, &QTcpSocket::errorOccurred, this, &cConnectionI2P::socketError, direct);
    connect(tcpSocket, &QTcpSocket::bytesWritten, this, &cConnectionI2P::socketBytesWritten, direct);
    connect(analyser.get(), &I2PSamMessageAnalyser::complaint, this,
            [this](const QString& text) { emit debugMessages(SamLogMarkers::AnalyseError + text + QLatin1Char('\n')); });
    // Once this much is waiting Qt stops reading from the system, and TCP then holds the bridge
    // back instead of memory growing.
    tcpSocket->setReadBufferSize(ReadBufferSize);
    // A timer, not a queued call: timers and the other sockets get their turn before it fires.
    readTurn.setSingleShot(true);
    readTurn.setInterval(0);
    connect(&readTurn, &QTimer::timeout, this, &cConnectionI2P::readFromSocket);
}

cConnectionI2P::~cConnectionI2P()
{
    // Marks the close as wanted first, so the end of the socket is not reported as a lost bridge.
    doDisconnect();
    if (tcpSocket) {
        tcpSocket->disconnect(this);
        delete tcpSocket;
    }
}

qint64 cConnectionI2P::pendingSendBytes() const
{
    return tcpSocket ? tcpSocket->bytesToWrite() : 0;
}

// ---------------------------------------------------------------- connecting

void cConnectionI2P::doConnect()
{
    if (!tcpSocket)
        return;
    if (tcpSocket->state() == QAbstractSocket::UnconnectedState) {
        closeRequested = false;
        tcpSocket->connectToHost(SamHost, static_cast<quint16>(SamPort.toInt()), QIODevice::ReadWrite);
    }
    // Blocks for up to a second. On a socket that is already connected it returns true at once, so
    // a repeated call leaves a running session alone.
    if (!tcpSocket->waitForConnected(1000)) {
        // Taken before doDisconnect(), which acts on the socket and could change its error text.
        const QString reason = tcpSocket->errorString();
        doDisconnect();
        emit BridgeLost(reason);
    }
}

void cConnectionI2P::doDisconnect()
{
    // Set before the socket is touched: disconnectFromHost() may emit disconnected at once, and
    // socketDisconnected() must then see a wanted close. Streams are dropped without a signal
    // here; loseConnection() is the path that reports them.
    closeRequested = true;
    liveStreams.clear();
    brokenStreams.clear();
    if (tcpSocket && tcpSocket->state() != QAbstractSocket::UnconnectedState)
        tcpSocket->disconnectFromHost();
    forgetQueued();
    emit debugMessages(SamLogMarkers::Disconnected);
    // Numbering restarts with the next session. It starts at 1 because 0 marks bytes that belong
    // to no stream in the queue of runs.
    nextFreeStreamID = 1;
}

void cConnectionI2P::connected()
{
    // Whatever an earlier connection left half-read can never be completed by this one.
    resetIncoming();
    forgetQueued();
    analyser->newConnection();
    emit debugMessages(SamLogMarkers::Connected);
    writeCommand(Hello);
}

void cConnectionI2P::socketDisconnected()
{
    if (closeRequested)
        return;
    loseConnection(QStringLiteral("SAM bridge connection lost"));
}

void cConnectionI2P::loseConnection(const QString& reason)
{
    // Takes the table away before doDisconnect() clears it, and leaves the loop a copy that
    // handlers cannot change. The value is true for an established stream and false for one still
    // being connected: with {1: true, 2: false} stream 1 gets a StreamClosedRecived and stream 2 a
    // failed StreamStatusRecived. BridgeLost comes last, after every stream has been told.
    const QMap<qint32, bool> lost = std::exchange(liveStreams, {});
    doDisconnect();
    for (auto it = lost.cbegin(); it != lost.cend(); ++it) {
        if (it.value())
            emit StreamClosedRecived(CANT_REACH_PEER, it.key(), reason);
        else
            emit StreamStatusRecived(CANT_REACH_PEER, it.key(), reason);
    }
    emit BridgeLost(reason);
}

void cConnectionI2P::socketError()
{
    if (tcpSocket && !closeRequested)
        emit debugMessages(QStringLiteral("<-- I2P Socket Error: ") + tcpSocket->errorString() +
                           QStringLiteral(" -->\n"));
}

void cConnectionI2P::socketBytesWritten(qint64 bytes)
{
    // The socket reports only a byte count, so it is charged to the runs in the order they were
    // queued. With runs of 26 (command), 100 (stream 5) and 1 (newline), a report of 50 uses up
    // the first run and takes 24 from stream 5, leaving it 76.
    while (bytes > 0 && !queuedRuns.empty()) {
        QueuedRun& run = queuedRuns.front();
        const qint64 taken = std::min(bytes, run.bytes);
        run.bytes -= taken;
        bytes -= taken;
        if (run.ID != 0) {
            auto it = pendingByStream.find(run.ID);
            // A stream with nothing left unsent has no entry, so the map does not grow with
            // finished streams.
            if (it != pendingByStream.end() && (*it -= taken) <= 0)
                pendingByStream.erase(it);
            queueStreamBytesWritten(run.ID);
        }
        if (run.bytes == 0)
            queuedRuns.pop_front();
    }
    if (tcpSocket)
        queueSendBufferEmpty();
}

void cConnectionI2P::noteQueued(qint32 ID, qint64 bytes)
{
    if (bytes <= 0)
        return;
    // Neighbouring runs of one owner are merged: the newline closing one STREAM SEND and the
    // header of the next both have ID 0 and become one run.
    if (!queuedRuns.empty() && queuedRuns.back().ID == ID)
        queuedRuns.back().bytes += bytes;
    else
        queuedRuns.push_back({ID, bytes});
    if (ID != 0)
        pendingByStream[ID] += bytes;
}

void cConnectionI2P::forgetQueued()
{
    // Runs and per-stream totals describe the same bytes and must go together; a leftover run
    // would charge the writes of the next connection to an old stream.
    queuedRuns.clear();
    pendingByStream.clear();
    dropStreamBytesWritten();
}

// ---------------------------------------------------------------- commands

void cConnectionI2P::writeCommand(const QByteArray& command, qint32 ID, qsizetype payloadAt, qsizetype payloadSize)
{
    // Logged even when the socket is not open and nothing is sent. The text stops at the first
    // zero byte, so a binary payload may show only in part.
    emit debugMessages(asciiText(command));
    if (!tcpSocket || !tcpSocket->isOpen())
        return;
    // Noted before the write: flush() may already report some of it written.
    noteQueued(0, payloadAt);
    // The command is noted as three runs: header, payload, rest. "STREAM SEND ID=5 SIZE=100\n" has
    // 26 bytes, so with payload and final newline the 127 bytes become 26, 100 and 1, and only the
    // 100 count for stream 5. Empty parts are ignored by noteQueued().
    noteQueued(ID, payloadSize);
    noteQueued(0, command.size() - payloadAt - payloadSize);
    tcpSocket->write(command);
    tcpSocket->flush();
}

void cConnectionI2P::writeSessionCreate()
{
    QByteArray line = "SESSION CREATE STYLE=" + styleKeyword(sessionStyle) + " DESTINATION=" + Destination.toLatin1() +
                      " DIRECTION=" + directionKeyword(sessionDirection);
    // The options go in as they are written, separated by one space; without them the line must
    // not end in a stray space.
    if (!SessionOptionString.isEmpty())
        line += ' ' + SessionOptionString.toLatin1();
    line += '\n';
    writeCommand(line);
}

qint32 cConnectionI2P::doStreamConnect(QString Destination)
{
    // The ID is chosen on this side and returned at once; success or failure follows later as a
    // StreamStatusRecived with the same ID. The false entry marks the stream as still connecting,
    // so a lost bridge reports it as a failed connect.
    const qint32 id = nextFreeStreamID++;
    liveStreams.insert(id, false);
    writeCommand("STREAM CONNECT ID=" + QByteArray::number(id) + " DESTINATION=" + Destination.toLatin1() + '\n');
    return id;
}

void cConnectionI2P::doStreamSend(qint32 ID, QByteArray Data)
{
    // The core may go on sending until it learns of the close, so late data for a broken stream is
    // logged and dropped.
    if (brokenStreams.contains(ID)) {
        emit debugMessages(QStringLiteral("<-- Stream %1: closed, %2 bytes not sent -->\n").arg(ID).arg(Data.size()));
        return;
    }
    // The bridge accepts 1..32768 bytes per STREAM SEND and drops the control connection,
    // and with it the session, on anything else.
    for (qsizetype at = 0; at < Data.size(); at += MaxSendChunk) {
        // With a limit of 32768, 70000 bytes go out as 32768, 32768 and 4464. Empty Data never
        // enters the loop, so no SIZE=0 is written.
        const QByteArrayView chunk = QByteArrayView(Data).sliced(at, std::min(MaxSendChunk, Data.size() - at));
        QByteArray command = "STREAM SEND ID=" + QByteArray::number(ID) + " SIZE=" + QByteArray::number(chunk.size()) + '\n';
        const qsizetype payloadAt = command.size();
        command.reserve(command.size() + chunk.size() + 1);
        command.append(chunk);
        command.append('\n');
        writeCommand(command, ID, payloadAt, chunk.size());
    }
    // Checked after all chunks are queued, so one large send can pass the limit by itself. The
    // test of liveStreams keeps an already broken or unknown stream from being closed here.
    if (pendingSendBytes(ID) > MaxUnsentBytes && liveStreams.contains(ID))
        breakStream(ID, QStringLiteral("the peer reads nothing; more than %1 bytes unsent").arg(MaxUnsentBytes));
}

// Closes a stream from this side because its unsent bytes pile up. The ID moves from liveStreams
// to brokenStreams, whose value says whether the core has been told of the close. The entry must
// exist before the command is written, as it is what blocks further sends.
void cConnectionI2P::breakStream(qint32 ID, const QString& why)
{
    liveStreams.remove(ID);
    brokenStreams.insert(ID, false);
    emit debugMessages(SamLogMarkers::AnalyseError + QStringLiteral("<-- Stream %1: closed: %2 -->\n").arg(ID).arg(why));
    writeCommand("STREAM CLOSE ID=" + QByteArray::number(ID) + '\n');
    // Told from the event loop: we are inside the very send that broke it.
    QMetaObject::invokeMethod(
        this,
        [this, ID, why] {
            // Looked up again because things may have changed since the call was queued: the core
            // may have closed the stream itself (value true) or the bridge may have answered
            // (entry gone). Setting the value to true before the emit keeps a later STREAM CLOSED
            // reply from telling it twice.
            const auto it = brokenStreams.find(ID);
            if (it != brokenStreams.end() && !std::exchange(*it, true))
                emit StreamClosedRecived(CANT_REACH_PEER, ID, why);
        },
        Qt::QueuedConnection);
}

void cConnectionI2P::doStreamClose(qint32 ID)
{
    liveStreams.remove(ID);
    // Closed by us already: nothing to write, and nothing to tell if it was not told yet.
    if (const auto broken = brokenStreams.find(ID); broken != brokenStreams.end()) {
        *broken = true;
        // The entry stays, now marked as told, so that the bridge's own STREAM CLOSED for this ID
        // is kept from the core when it arrives.
        return;
    }
    writeCommand("STREAM CLOSE ID=" + QByteArray::number(ID) + '\n');
}

void cConnectionI2P::doSendStreamSessionLimit(qint32 ID, quint64 value)
{
    // A value of 0 means no limit and is written as the word NONE.
    const QByteArray limit = value == 0 ? QByteArray("NONE") : QByteArray::number(value);
    writeCommand("STREAM RECEIVE ID=" + QByteArray::number(ID) + " LIMIT=" + limit + '\n');
}

void cConnectionI2P::doNamingLookUP(QString Name)
{
    writeCommand("NAMING LOOKUP NAME=" + Name.toLatin1() + '\n');
}

// ---------------------------------------------------------------- reading

void cConnectionI2P::readFromSocket()
{
    // One turn's worth; a handler that ran an event loop of its own would leave bytes without
    // a readyRead of their own, so whatever is left is taken up again in a later turn.
    qint64 budget = ReadTurnBytes;
    // The socket is tested on each round because the handlers called from processBuffer() can do
    // anything in between, closing the connection included.
    while (tcpSocket && tcpSocket->bytesAvailable() > 0) {
        if (budget <= 0) {
            // The budget for this turn is used up but bytes remain. No new readyRead is certain to
            // come for them, so the timer brings the next turn.
            if (!readTurn.isActive())
                readTurn.start();
            return;
        }
        const qint64 wanted = std::min<qint64>(tcpSocket->bytesAvailable(), budget);
        const qsizetype oldSize = incomingData.size();
        // Grown first so that read() writes straight into the buffer, then cut back to what really
        // came. A result of -1 counts as 0 and restores the old size.
        incomingData.resize(oldSize + wanted);
        const qint64 got = tcpSocket->read(incomingData.data() + oldSize, wanted);
        incomingData.resize(oldSize + std::max<qint64>(got, 0));
        if (got <= 0)
            break;
        budget -= got;
        processBuffer();
    }
}

void cConnectionI2P::processIncomingBytes(const QByteArray& bytes)
{
    // Takes the same path as bytes from the socket, without the budget of a turn.
    incomingData.append(bytes);
    processBuffer();
}

void cConnectionI2P::resetIncoming()
{
    // Buffer, scan position, skip flag and open payload belong together and are reset as one. The
    // raised bufferGeneration tells a processBuffer() further up the stack that its positions no
    // longer fit.
    incomingData.clear();
    scannedUpTo = 0;
    skippingLongLine = false;
    payloadLeft = 0;
    ++bufferGeneration;
}

void cConnectionI2P::processBuffer()
{
    // A handler that ends up here again only adds bytes; the running loop takes them.
    if (inReadLoop)
        return;
    inReadLoop = true;
    for (;;) {
        // Compared after each call that can run handlers. If it has changed, pos refers to a
        // buffer that is gone, and the outer loop starts over at 0 with whatever has arrived
        // since.
        const quint64 generation = bufferGeneration;
        qsizetype pos = 0;
        bool reset = false;
        while (pos < incomingData.size()) {
            if (payloadLeft > 0) {
                // The next piece of a large payload, once it is all there.
                const qsizetype piece = qsizetype(std::min<qint64>(payloadLeft, ReadSlice));
                if (incomingData.size() - pos < piece)
                    break;
                const QByteArray payload = incomingData.mid(pos, piece);
                pos += piece;
                // Counted down before the emit: a handler that resets the buffer sets payloadLeft
                // to 0, and subtracting afterwards would make it negative.
                payloadLeft -= piece;
                emit StreamDataRecived(payloadID, QString::number(piece), payload);
                if (bufferGeneration != generation) {
                    reset = true;
                    break;
                }
                continue;
            }
            // The tail of an overlong line may arrive over several reads; it is dropped up to its
            // newline, and normal reading resumes right behind it.
            if (skippingLongLine) {
                const qsizetype newline = incomingData.indexOf('\n', pos);
                if (newline < 0) {
                    pos = incomingData.size();
                    break;
                }
                pos = newline + 1;
                skippingLongLine = false;
                continue;
            }
            // Bytes before scannedUpTo are known to hold no newline, so a line that arrives in
            // many small pieces is not searched from its start each time.
            const qsizetype newline = incomingData.indexOf('\n', std::max(pos, scannedUpTo));
            const qsizetype lineLength = (newline < 0 ? incomingData.size() : newline) - pos;
            // Also checked while the newline is still missing, otherwise a line without an end
            // would grow the buffer without bound.
            if (lineLength > MaxLineLength) {
                emit debugMessages(SamLogMarkers::AnalyseError + QStringLiteral("line longer than %1 bytes discarded: ")
                                                            .arg(MaxLineLength) +
                                   asciiText(incomingData.constData() + pos, std::min<qsizetype>(80, lineLength)) + QStringLiteral("...\n"));
                if (newline < 0) {
                    skippingLongLine = true;
                    pos = incomingData.size();
                    break;
                }
                pos = newline + 1;
                continue;
            }
            if (newline < 0) {
                scannedUpTo = incomingData.size();
                break;
            }
            // Gives the position after the line and its payload, or -1. The generation is checked
            // first because -1 is also returned after a reset, where it does not mean "wait for
            // more".
            const qsizetype next = handleLine(pos, newline + 1);
            if (bufferGeneration != generation) {
                reset = true;
                break;
            }
            if (next < 0) {
                scannedUpTo = newline; // the payload is incomplete: take this line again next time
                break;
            }
            pos = next;
        }
        if (!reset) {
            incomingData.remove(0, pos);
            // Positions shift with the removed bytes: with pos 40 and scannedUpTo 100 the search
            // goes on at 60. A position already passed becomes 0.
            scannedUpTo = std::max<qsizetype>(0, scannedUpTo - pos);
            // A long line or a burst is not kept in memory once it is handled.
            if (incomingData.isEmpty())
                incomingData.clear();
            break;
        }
        // The buffer was dropped meanwhile; what arrived since belongs to the new state.
    }
    inReadLoop = false;
}

qsizetype cConnectionI2P::handleLine(qsizetype lineStart, qsizetype lineEnd)
{
    const quint64 generation = bufferGeneration;
    // A copy, because handlers called later may append to or clear incomingData while the text is
    // still needed.
    const QString text = asciiText(incomingData.constData() + lineStart, lineEnd - lineStart);
    const SAM_MESSAGE message = analyser->analyseMessage(text);
    // The analyser emits a complaint and may show a box for a bad number; if the buffer was reset
    // meanwhile, the message belongs to the old connection and is dropped.
    if (bufferGeneration != generation)
        return -1;
    if (message.type == STREAM_RECEIVED)
        return handleStreamReceived(message, text, lineEnd);
    dispatch(message, text);
    return lineEnd;
}

qsizetype cConnectionI2P::handleStreamReceived(const SAM_MESSAGE& message, const QString& text, qsizetype lineEnd)
{
    const qint64 size = payloadSize(message.Size);
    if (size < 0) {
        dropFraming(text);
        return -1;
    }
    // A large payload goes on in pieces: the first comes with the line, the rest follow.
    const qsizetype first = qsizetype(std::min<qint64>(size, ReadSlice));
    // Must return before anything is logged or emitted: the same line is handled again when more
    // bytes are there, and would otherwise be reported twice.
    if (incomingData.size() - lineEnd < first)
        return -1;
    const QByteArray payload = incomingData.mid(lineEnd, first);
    emit debugMessages(text + asciiText(payload));
    // With a ReadSlice of 1000, SIZE=2500 gives 1000 bytes now and leaves payloadLeft at 1500,
    // which processBuffer() delivers as 1000 and 500. Set before the emit, so that a reset in a
    // handler clears it for good.
    if (size > first) {
        payloadID = message.ID;
        payloadLeft = size - first;
    }
    // A split payload announces the length of this piece, so size and data agree in each signal;
    // an unsplit one passes on the bridge's own text.
    emit StreamDataRecived(message.ID, size > first ? QString::number(first) : message.Size, payload);
    return lineEnd + first;
}

void cConnectionI2P::dropFraming(const QString& text)
{
    // Without a usable SIZE nothing after this line can be framed; reading the payload
    // as replies would let a peer's data pose as the bridge.
    emit debugMessages(SamLogMarkers::AnalyseError + text);
    // Done before the streams are reported, so handlers meet an empty buffer and the running loop
    // leaves the unusable rest alone.
    resetIncoming();
    // Every stream goes with the connection, exactly as when the bridge drops it.
    loseConnection(QStringLiteral("SAM bridge broke the framing"));
}

// Logs the reply, brings the stream tables up to date and only then tells the core about stream
// openings and closings, so a handler that sends or closes at once finds the right state.
void cConnectionI2P::dispatch(const SAM_MESSAGE& message, const QString& text)
{
    switch (message.type) {
    case HELLO_REPLY:
        emit debugMessages(text);
        emit HelloReplayRecived(message.result);
        // SESSION CREATE follows only an accepted HELLO, and after the core has heard of it. With
        // any other result, RESULT_UNSET included, nothing more is sent.
        if (message.result == OK)
            writeSessionCreate();
        break;
    case SESSION_STATUS:
        emit debugMessages(text);
        emit SessionStatusRecived(message.result, message.Destination, message.Message);
        break;
    case STREAM_STATUS:
        emit debugMessages(text);
        // A status for this ID starts it afresh; a leftover broken entry would drop its data and
        // hide its close.
        brokenStreams.remove(message.ID);
        if (message.result == OK) {
            liveStreams.insert(message.ID, true);
            // 0 asks for LIMIT=NONE, so the bridge may deliver the stream's data without further
            // requests.
            doSendStreamSessionLimit(message.ID, 0);
        } else {
            liveStreams.remove(message.ID);
        }
        emit StreamStatusRecived(message.result, message.ID, message.Message);
        break;
    case STREAM_CONNECTED:
        emit debugMessages(text);
        brokenStreams.remove(message.ID);
        liveStreams.insert(message.ID, true);
        doSendStreamSessionLimit(message.ID, 0);
        emit StreamConnectedRecived(message.Destination, message.ID);
        break;
    case STREAM_SEND:
        emit debugMessages(text);
        emit StreamSendRecived(message.ID, message.result, message.state);
        break;
    case STREAM_READY_TO_SEND:
        emit debugMessages(text);
        emit StreamReadyToSendRecived(message.ID);
        break;
    case STREAM_CLOSED: {
        emit debugMessages(text);
        liveStreams.remove(message.ID);
        // A stream we closed for its unsent bytes is told closed once, whoever tells first.
        const auto broken = brokenStreams.constFind(message.ID);
        // Read before the entry is removed, as the iterator is invalid afterwards. An ID without
        // an entry was closed by the bridge and counts as not told.
        const bool told = broken != brokenStreams.cend() && *broken;
        brokenStreams.remove(message.ID);
        if (!told)
            emit StreamClosedRecived(message.result, message.ID, message.Message);
        break;
    }
    case NAMING_REPLY:
        emit debugMessages(text);
        emit NamingReplyRecived(message.result, message.Name, message.Value, message.Message);
        break;
    case ERROR_IN_ANALYSE:
        // Only logged: an unreadable line changes no stream and the connection stays open, as the
        // next line can still be found by its newline.
        emit debugMessages(SamLogMarkers::AnalyseError + text);
        break;
    default:
        emit debugMessages(SamLogMarkers::UnknownPacket + text);
        break;
    }
}
