/*
 * Speaks SAM 3.1 to an I2P router's bridge: a control socket holds the session, and each stream
 * has a connection of its own. The control side says HELLO, loads or generates the private key and
 * creates the session; once controlPhase is Ready, outgoing streams are dialled and a spare socket
 * waits in STREAM ACCEPT for the next peer. Both kinds pass through the same line handling until
 * they are Open, and then deliver raw bytes. generation is raised when a session ends; loops and
 * queued calls compare it with the value they started with and stop if it moved on.
 */
#include "sam/cConnectionSam31.h"

#include "base/UserInterface.h"
#include "sam/SamLogMarkers.h"
#include "sam/cSam31Dialer.h"
#include "sam/cSocketPoller.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QVarLengthArray>
#include <QNetworkProxy>
#include <QSaveFile>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

using namespace SAM_Message_Types;

namespace {

// MIN and MAX are equal, so the bridge can agree on 3.1 or refuse, which arrives as a RESULT other
// than OK. The control socket, the diallers and the accept socket all open with this line.
const QByteArray Hello = QByteArrayLiteral("HELLO VERSION MIN=3.1 MAX=3.1\n");
const QString KeyMask = QStringLiteral("[private key]");
// Upper bound isKeyText() applies to our own key, from the bridge or the file, and to the
// destination of an accepted peer.
constexpr qsizetype MaxKeyLength = 4096;
// A socket we closed with data still queued gets this long to hand it over.
constexpr int LingerMs = 30000;

// One reply line: the first two words, then KEY=VALUE pairs (quotes removed from values). A
// key given twice means its last value. Tokens are spans of one buffer: every stream attempt
// parses two lines, and a round makes hundreds of attempts.
class Reply
{
public:
    explicit Reply(const QByteArray& line)
    {
        // An input byte yields at most one output byte, so this size is enough and the loop can
        // write through a bare pointer.
        bytes.resize(line.size());
        char* const out = bytes.data();
        qsizetype written = 0;
        qsizetype tokenStart = 0;
        bool inQuotes = false;
        // Closes the token that ends at written. An empty one adds no span, so two spaces in a
        // row, or the "\r" of a "\r\n" line end, leave no empty token behind.
        const auto endToken = [&] {
            if (written > tokenStart)
                spans.append({tokenStart, written - tokenStart});
            tokenStart = written;
        };
        for (const char c : line) {
            // Quotes only switch the mode and are not copied. MESSAGE="no route" becomes the
            // single token MESSAGE=no route, as the blank inside does not end it; a quote left
            // open runs to the end of the line.
            if (c == '"')
                inQuotes = !inQuotes;
            else if (!inQuotes && (c == ' ' || c == '\t' || c == '\r'))
                endToken();
            else
                out[written++] = c;
        }
        // The last token has no separator after it.
        endToken();
    }

    QByteArrayView topic() const { return token(0); }
    bool is(const char* a, const char* b) const { return token(0) == a && token(1) == b; }
    bool has(const char* key) const { return find(key) >= 0; }
    // Points into this Reply's own buffer, so it is valid no longer than the Reply; value() and
    // text() make copies. With the token ID=abc, view("ID") skips 2 + 1 characters and gives abc.
    // A missing key and an empty value both give an empty view; has() tells them apart.
    QByteArrayView view(const char* key) const
    {
        const qsizetype at = find(key);
        return at < 0 ? QByteArrayView() : token(at).sliced(qstrlen(key) + 1);
    }
    QByteArray value(const char* key) const { return view(key).toByteArray(); }
    QString text(const char* key) const { return QString::fromLatin1(view(key)); }

private:
    struct Span
    {
        qsizetype start;
        qsizetype size;
    };

    // Past the last token this is an empty view, so is() on a short or empty line just fails to
    // match.
    QByteArrayView token(qsizetype i) const
    {
        return i < spans.size() ? QByteArrayView(bytes.constData() + spans[i].start, spans[i].size)
                                : QByteArrayView();
    }
    // The last pair for key, past the first two words; -1 when there is none.
    qsizetype find(const char* key) const
    {
        const QByteArrayView wanted(key);
        // Runs backwards so that the last of several equal keys wins. The "=" must sit right after
        // the name: asking for ID matches ID=x but not IDX=x.
        for (qsizetype i = spans.size() - 1; i >= 2; --i) {
            const QByteArrayView pair = token(i);
            if (pair.size() > wanted.size() && pair.at(wanted.size()) == '=' && pair.startsWith(wanted))
                return i;
        }
        return -1;
    }

    QByteArray bytes; // the tokens, quotes and separators removed, one after another
    // Up to eight tokens fit in place, without a heap allocation.
    QVarLengthArray<Span, 8> spans;
};

// Results the core knows keep their value; the ones only 3.x has (INVALID_ID, ALREADY_ACCEPTING,
// ...) and anything unknown become I2P_ERROR, the core's general failure. DUPLICATED_ID is the
// 3.x spelling of a name already taken.
RESULT resultOf(QByteArrayView text)
{
    static const std::pair<const char*, RESULT> known[]{
        {"OK", OK},
        {"DUPLICATED_DEST", DUPLICATED_DEST},
        {"DUPLICATED_ID", DUPLICATED_DEST},
        {"I2P_ERROR", I2P_ERROR},
        {"INVALID_KEY", INVALID_KEY},
        {"CANT_REACH_PEER", CANT_REACH_PEER},
        {"TIMEOUT", TIMEOUT},
        {"FAILED", FAILED},
        {"NOVERSION", NOVERSION},
        {"KEY_NOT_FOUND", KEY_NOT_FOUND},
        {"PEER_NOT_FOUND", PEER_NOT_FOUND},
    };
    // The match is exact and case-sensitive. An absent RESULT arrives here as empty text and also
    // ends as I2P_ERROR, so callers that must tell the two apart ask has("RESULT") as well.
    for (const auto& [name, result] : known)
        if (text == name)
            return result;
    return I2P_ERROR;
}

// A check of form alone: 516 to 4096 characters of I2P's Base64 alphabet, which has "-" and "~" in
// place of "+" and "/". It does not decode the key. As blanks and line breaks fail it, a key that
// passes can be put into a command line without splitting it.
bool isKeyText(const QByteArray& key)
{
    if (key.size() < 516 || key.size() > MaxKeyLength)
        return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '~' || c == '=';
    });
}

QString latin1(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes);
}

// "<-- Stream ID: what detail -->" in one allocation: a reconnect round logs two per attempt.
// The detail, often the bridge's own text, is copied as it is.
QString streamNote(qint32 id, QLatin1String what, QStringView detail = {})
{
    const QByteArray number = QByteArray::number(id);
    const QLatin1String head("<-- Stream ");
    const QLatin1String tail(" -->\n");
    QString note;
    // The 2 is for the ": " after the number. For id -3, "closed: " and detail "x" the result is
    // "<-- Stream -3: closed: x -->" and a line break.
    note.reserve(head.size() + number.size() + 2 + what.size() + detail.size() + tail.size());
    note.append(head).append(QLatin1String(number)).append(QLatin1String(": ")).append(what).append(detail).append(tail);
    return note;
}

} // namespace

cConnectionSam31::cConnectionSam31(QString SamHost, QString SamPort, QString Nickname, QString SessionOptionString,
                                   QString appDirectory, cUserInterface& ui, QObject* parent)
    : cSamTransport(parent),
      SamHost(std::move(SamHost)),
      SamPort(std::move(SamPort)),
      Nickname(std::move(Nickname)),
      SessionOptionString(std::move(SessionOptionString)),
      appDirectory(std::move(appDirectory)),
      ui(ui),
      dialPoller(new cSocketPoller(this))
{
    // Parses a literal IP address. A host name leaves samAddress null, and connectToBridge() then
    // passes the name on to be resolved. The member is named through this-> because the parameter
    // of the same name has been moved from.
    samAddress.setAddress(this->SamHost);
    acceptRetry.setSingleShot(true);
    connect(&acceptRetry, &QTimer::timeout, this, &cConnectionSam31::armAccept);
    // A timer, not a queued call: timers and other sockets get their turn before it fires.
    readTurn.setSingleShot(true);
    readTurn.setInterval(0);
    connect(&readTurn, &QTimer::timeout, this, &cConnectionSam31::readQueuedStreams);
}

cConnectionSam31::~cConnectionSam31()
{
    // Set first, so that nothing below is taken for a bridge that went away.
    closeRequested = true;
    closeAllStreamSockets(false);
    if (controlSocket) {
        // Deleting a connected socket makes it emit disconnected, which would call controlGone()
        // on an object that is being destroyed.
        controlSocket->disconnect(this);
        delete controlSocket;
    }
}

QString cConnectionSam31::keyFilePath() const
{
    return QDir(appDirectory).filePath(QLatin1String(KeyFileName));
}

// Counts streams that have a QTcpSocket. One still being dialled has none yet, and the accept
// socket is kept outside streams.
qint64 cConnectionSam31::pendingSendBytes() const
{
    qint64 total = 0;
    for (const Stream& stream : streams)
        if (stream.socket)
            total += stream.socket->bytesToWrite();
    return total;
}

qint64 cConnectionSam31::pendingSendBytes(qint32 ID) const
{
    const auto it = streams.constFind(ID);
    return it != streams.cend() && it->socket && it->phase == StreamPhase::Open ? it->socket->bytesToWrite() : 0;
}

void cConnectionSam31::log(const QString& text)
{
    emit debugMessages(text);
}

// ---------------------------------------------------------------- control socket

void cConnectionSam31::doConnect()
{
    // The socket is created once and reused by later connects, so its signals are wired a single
    // time.
    if (!controlSocket) {
        controlSocket = new QTcpSocket(this);
        const auto direct = Qt::DirectConnection;
        connect(controlSocket, &QTcpSocket::connected, this, &cConnectionSam31::controlConnected, direct);
        connect(controlSocket, &QTcpSocket::readyRead, this, &cConnectionSam31::controlReadable, direct);
        connect(controlSocket, &QTcpSocket::disconnected, this, &cConnectionSam31::controlGone, direct);
        connect(controlSocket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            // This handler just logs. The loss itself is reported by controlGone() for a
            // connection that was up, and by the wait in doConnect() for one that did not come up.
            if (closeRequested)
                return;
            // A bridge that closes the connection is no socket error; the disconnected signal
            // follows and controlGone() logs it.
            if (error != QAbstractSocket::RemoteHostClosedError)
                log(QStringLiteral("<-- I2P Socket Error: ") + controlSocket->errorString() + QStringLiteral(" -->\n"));
        });
    }
    // A connect already under way, or a connection already up, is left as it is; the wait below
    // then covers that one.
    if (controlSocket->state() == QAbstractSocket::UnconnectedState) {
        closeRequested = false;
        controlPhase = ControlPhase::Idle;
        connectToBridge(controlSocket);
    }
    // Blocks the calling thread for up to 1000 ms. controlConnected() is a direct connection, so
    // HELLO has been written by the time this returns true.
    if (!controlSocket->waitForConnected(1000)) {
        // Taken before doDisconnect(), which works on the same socket and may change its error
        // text.
        const QString reason = controlSocket->errorString();
        doDisconnect();
        emit BridgeLost(reason);
    }
}

void cConnectionSam31::doDisconnect()
{
    // Keeps controlGone() quiet when the socket closes as a result of this call, so no BridgeLost
    // follows a wanted disconnect.
    closeRequested = true;
    // Disowns the queued calls and read loops of this session before its streams are closed. The
    // stream IDs restart below, so a late call could otherwise hit a new stream with the same
    // number.
    ++generation;
    acceptRetry.stop();
    // Without reports: the core asked for the end itself. Open streams still get to send what they
    // have queued.
    closeAllStreamSockets(false);
    dropStreamBytesWritten();
    if (controlSocket && controlSocket->state() != QAbstractSocket::UnconnectedState)
        controlSocket->disconnectFromHost();
    controlPhase = ControlPhase::Idle;
    log(SamLogMarkers::Disconnected);
    nextFreeStreamID = 1;
    nextIncomingID = -1;
}

void cConnectionSam31::controlConnected()
{
    // The address the control connection really reached. Diallers use it, so they need no name
    // lookup of their own, even when SamHost is a name.
    dialAddress = controlSocket->peerAddress();
    // Drops half a line, or the rest of an over-long one, left from the previous connection.
    controlBuffer.clear();
    skippingLongLine = false;
    log(SamLogMarkers::Connected);
    controlPhase = ControlPhase::Hello;
    writeControl(Hello);
}

void cConnectionSam31::controlGone()
{
    // Set by doDisconnect() and the destructor, whose own clean-up covers the rest of this method.
    if (closeRequested)
        return;
    // The router went away: its streams went with it.
    closeRequested = true;
    ++generation;
    acceptRetry.stop();
    // Reports the end of each stream, as the core did not ask for it. This comes before the ID
    // counters are reset and before BridgeLost.
    closeAllStreamSockets(true);
    controlPhase = ControlPhase::Idle;
    log(SamLogMarkers::Disconnected);
    nextFreeStreamID = 1;
    nextIncomingID = -1;
    emit BridgeLost(QStringLiteral("SAM bridge connection lost"));
}

// When logged is given it takes the place of the line in the log; this is how sendSessionCreate()
// keeps the key out of it. A line written while the socket is not connected is logged but goes
// nowhere.
void cConnectionSam31::writeControl(const QByteArray& line, const QString& logged)
{
    log(logged.isEmpty() ? latin1(line) : logged);
    if (!controlSocket || controlSocket->state() != QAbstractSocket::ConnectedState)
        return;
    controlSocket->write(line);
    controlSocket->flush();
}

void cConnectionSam31::controlReadable()
{
    // A line handled below emits signals, and a receiver may disconnect or even reconnect. The
    // changed generation then ends both loops.
    const quint64 started = generation;
    while (controlSocket && controlSocket->bytesAvailable() > 0 && generation == started) {
        controlBuffer.append(controlSocket->readAll());
        qsizetype pos = 0;
        while (generation == started) {
            const qsizetype newline = controlBuffer.indexOf('\n', pos);
            // The start of this line has been logged and dropped already. Bytes are thrown away up
            // to its "\n", and the next line is read normally from there.
            if (skippingLongLine) {
                if (newline < 0) {
                    pos = controlBuffer.size();
                    break;
                }
                skippingLongLine = false;
                pos = newline + 1;
                continue;
            }
            // Length of the line so far: up to the "\n", or to the end of the buffer while none
            // has come. An unfinished line is thus cut off as soon as it passes MaxLineLength,
            // which bounds controlBuffer.
            const qsizetype length = (newline < 0 ? controlBuffer.size() : newline) - pos;
            if (length > MaxLineLength) {
                log(SamLogMarkers::AnalyseError + QStringLiteral("line longer than %1 bytes discarded: ").arg(MaxLineLength) +
                    latin1(controlBuffer.mid(pos, 80)) + QStringLiteral("...\n"));
                skippingLongLine = newline < 0;
                pos = newline < 0 ? controlBuffer.size() : newline + 1;
                continue;
            }
            if (newline < 0)
                break;
            const QByteArray line = controlBuffer.mid(pos, newline - pos);
            pos = newline + 1;
            handleControlLine(line);
        }
        // The buffer may belong to a new connection by now, in which case pos means nothing in it.
        if (generation != started)
            break;
        // Removes the handled lines in one go; an unfinished line moves to the front and waits for
        // more bytes.
        controlBuffer.remove(0, pos);
    }
}

void cConnectionSam31::handleControlLine(const QByteArray& line)
{
    const Reply reply(line);
    QByteArray shown = line;
    // The log and the signals go their own ways from here: shown has the key masked, while reply
    // keeps the real values for the branches below.
    if (reply.is("DEST", "REPLY") && !reply.view("PRIV").isEmpty())
        shown.replace(reply.value("PRIV"), KeyMask.toLatin1());
    if (reply.is("SESSION", "STATUS") && !reply.view("DESTINATION").isEmpty())
        shown.replace(reply.value("DESTINATION"), KeyMask.toLatin1());
    // Catches our key wherever else in a line the bridge may repeat it, such as in an error
    // message.
    if (!privateKey.isEmpty())
        shown.replace(privateKey, KeyMask.toLatin1());
    const QString text = latin1(shown) + QLatin1Char('\n');
    const RESULT result = resultOf(reply.view("RESULT"));
    // Needed beside result, which is I2P_ERROR both for a real failure and for a line without
    // RESULT.
    const bool hasResult = reply.has("RESULT");

    if (reply.is("HELLO", "REPLY") && controlPhase == ControlPhase::Hello && hasResult) {
        log(text);
        const quint64 started = generation;
        emit HelloReplayRecived(result);
        // A receiver may have disconnected inside the signal. Going on would write SESSION CREATE
        // or DEST GENERATE for a session that has ended.
        if (generation != started || result != OK)
            return;
        // Three outcomes: a usable key creates the session, a missing file asks the bridge for a
        // new key, and a file that exists but is no use stops here. In the last case loadKey() has
        // told the user, and the address in that file is not overwritten.
        if (loadKey()) {
            sendSessionCreate();
        } else if (!QFile::exists(keyFilePath())) {
            controlPhase = ControlPhase::Generating;
            writeControl("DEST GENERATE SIGNATURE_TYPE=DSA_SHA1\n");
        }
        return;
    }
    if (reply.is("DEST", "REPLY") && controlPhase == ControlPhase::Generating) {
        log(text);
        const QByteArray key = reply.value("PRIV");
        // A successful DEST REPLY carries no RESULT, just the keys, so its presence means failure
        // here.
        if (!hasResult && isKeyText(key)) {
            privateKey = key;
            // A key that cannot be saved is still used. The session works with it for this run,
            // and the user is told what that means for the next start.
            if (!saveKey(key))
                reportKeyProblem(QStringLiteral("The key file %1 cannot be written: your address will change at "
                                                "the next start.").arg(keyFilePath()));
            sendSessionCreate();
            return;
        }
        controlPhase = ControlPhase::Idle;
        emit SessionStatusRecived(hasResult ? result : I2P_ERROR, Nickname,
                                  hasResult ? reply.text("MESSAGE") : QStringLiteral("no usable key in DEST REPLY"));
        return;
    }
    if (reply.is("SESSION", "STATUS") && controlPhase == ControlPhase::Creating && hasResult) {
        log(text);
        if (result == OK) {
            // Set before the signal below, so that a receiver can call doStreamConnect() at once.
            // armAccept() needs it too, as it does nothing in another phase.
            controlPhase = ControlPhase::Ready;
            armAccept();
        } else {
            controlPhase = ControlPhase::Idle;
        }
        // The session's own name, as on the 2.0 link; the bridge's DESTINATION= is our key.
        emit SessionStatusRecived(result, Nickname, reply.text("MESSAGE"));
        return;
    }
    // Not tied to a phase: a lookup may be answered whatever the session is doing.
    if (reply.is("NAMING", "REPLY") && hasResult) {
        log(text);
        emit NamingReplyRecived(result, reply.text("NAME"), reply.text("VALUE"), reply.text("MESSAGE"));
        return;
    }
    // No words at all, or no RESULT, counts as malformed. A well-formed line that fits no phase
    // above is logged as unknown and otherwise ignored.
    if (reply.topic().isEmpty() || !hasResult) {
        log(SamLogMarkers::AnalyseError + text);
        return;
    }
    log(SamLogMarkers::UnknownPacket + text);
}

// privateKey must be set before this is called. The phase is switched before the write, since
// handleControlLine() accepts SESSION STATUS in Creating alone.
void cConnectionSam31::sendSessionCreate()
{
    controlPhase = ControlPhase::Creating;
    const QByteArray head = "SESSION CREATE STYLE=STREAM ID=" + Nickname.toLatin1() + " DESTINATION=";
    QByteArray tail = " SIGNATURE_TYPE=DSA_SHA1";
    if (!SessionOptionString.isEmpty())
        tail += ' ' + SessionOptionString.toLatin1();
    tail += '\n';
    // Don't log the key: it is the address's secret.
    writeControl(head + privateKey + tail, latin1(head) + KeyMask + latin1(tail));
}

bool cConnectionSam31::loadKey()
{
    // A key loaded or generated earlier in this run is kept, so a reconnect has the same address
    // even when the file could not be written.
    if (!privateKey.isEmpty())
        return true;
    QFile file(keyFilePath());
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly)) {
        reportKeyProblem(QStringLiteral("The key file %1 cannot be read (%2). It holds your address, so it is not "
                                        "replaced; fix its permissions or move it away to get a new address.")
                             .arg(keyFilePath(), file.errorString()));
        return false;
    }
    // The longest key plus a line end fits in 4096 + 2 bytes. A longer file is cut at 4098, which
    // after trimming is still too long for isKeyText() or holds a character it refuses.
    const QByteArray key = file.read(MaxKeyLength + 2).trimmed();
    if (!isKeyText(key)) {
        reportKeyProblem(QStringLiteral("The key file %1 is damaged. It is not replaced; move it away to get a new "
                                        "address.").arg(keyFilePath()));
        return false;
    }
    privateKey = key;
    return true;
}

bool cConnectionSam31::saveKey(const QByteArray& key)
{
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QSaveFile file(keyFilePath());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Restricted before the key is written, so its bytes do not first land in a file others can
    // read.
    file.setPermissions(ownerOnly);
    file.write(key + '\n');
    // QSaveFile writes to a temporary file and puts it in place here, so a failure leaves an
    // earlier file as it was. A failed write() also shows up here, which is why its result is not
    // looked at.
    if (!file.commit())
        return false;
    return QFile::setPermissions(keyFilePath(), ownerOnly);
}

void cConnectionSam31::reportKeyProblem(const QString& text)
{
    log(QStringLiteral("<-- ") + text + QStringLiteral(" -->\n"));
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cConnectionSam31");
    box.informativeText = text;
    ui.showMessage(box);
}

void cConnectionSam31::doNamingLookUP(QString Name)
{
    writeControl("NAMING LOOKUP NAME=" + Name.toLatin1() + '\n');
}

void cConnectionSam31::doSendStreamSessionLimit(qint32 ID, quint64 value)
{
    // Every 3.1 stream is a TCP socket: TCP's own window is the limit.
    Q_UNUSED(ID)
    Q_UNUSED(value)
}

// ---------------------------------------------------------------- stream sockets

cConnectionSam31::Stream* cConnectionSam31::streamFor(QTcpSocket* socket)
{
    // The accept socket is not in idBySocket, so it is compared first. The socket must not be
    // null, as an empty accept slot would match it.
    if (acceptStream.socket == socket)
        return &acceptStream;
    // An unknown socket gives ID 0, which no stream has: outgoing IDs start at 1 and incoming ones
    // at -1.
    const auto it = streams.find(idBySocket.value(socket));
    return it != streams.end() && it->socket == socket ? &*it : nullptr;
}

void cConnectionSam31::newAcceptSocket()
{
    auto* socket = new QTcpSocket(this);
    socket->setReadBufferSize(ReadBufferSize);
    acceptStream = Stream();
    // The slot is filled before the connect starts, so a signal raised during it already finds its
    // stream.
    acceptStream.socket = socket;
    acceptStream.accepting = true;
    wireStreamSocket(socket);
    connectToBridge(socket);
}

void cConnectionSam31::wireStreamSocket(QTcpSocket* socket)
{
    // Handlers run inside the socket's own signal, so a socket must not be deleted outright in
    // them; discardSocket() uses deleteLater for that reason.
    const auto direct = Qt::DirectConnection;
    connect(socket, &QTcpSocket::connected, this, [this, socket] { streamConnected(socket); }, direct);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { streamReadable(socket); }, direct);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { streamGone(socket, false); }, direct);
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { streamBytesWritten(socket); }, direct);
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError error) {
                // A remote close is left to the disconnected signal. Other errors come before
                // disconnected, so the error text is used and the later signal no longer finds a
                // stream.
                if (error != QAbstractSocket::RemoteHostClosedError)
                    streamGone(socket, true);
            },
            direct);
}

void cConnectionSam31::connectToBridge(QTcpSocket* socket)
{
    // The bridge is the router's own: no proxy applies, and asking for one costs a query per stream.
    socket->setProxy(QNetworkProxy::NoProxy);
    const auto port = static_cast<quint16>(SamPort.toInt());
    if (samAddress.isNull())
        socket->connectToHost(SamHost, port, QIODevice::ReadWrite);
    else
        socket->connectToHost(samAddress, port, QIODevice::ReadWrite);
}

qint32 cConnectionSam31::doStreamConnect(QString Destination)
{
    // Taken even when the connect fails at once, since the failure report has to name an ID.
    const qint32 id = nextFreeStreamID++;
    log(streamNote(id, QLatin1String("connecting to "), Destination));
    if (controlPhase != ControlPhase::Ready) {
        // Answered from the event loop: the caller learns the ID from our return first.
        const quint64 started = generation;
        QMetaObject::invokeMethod(
            this,
            [this, id, started] {
                if (generation == started)
                    emit StreamStatusRecived(CANT_REACH_PEER, id, QStringLiteral("no SAM session"));
            },
            Qt::QueuedConnection);
        return id;
    }
    dialStream(id, Destination.toLatin1());
    return id;
}

void cConnectionSam31::dialStream(qint32 id, const QByteArray& target)
{
    // IDs are not reused before a disconnect, which bumps the generation.
    // A dialler whose write failed is done: its remaining lines must not open the stream.
    std::function<Stream*()> current = [this, id, started = generation]() -> Stream* {
        // Looked up afresh for each line, as handling the line before may have failed or closed
        // this stream.
        const auto it = streams.find(id);
        if (generation != started || it == streams.end() || (it->dialer && !it->dialer->isOpen()))
            return nullptr;
        return &*it;
    };
    cSam31Dialer::Events events;
    events.dataArrived = [this, current = std::move(current)](const QByteArray& chunk) { consumeLines(current, chunk); };
    events.gone = [this, id](bool error, const QString& reason) { dialerGone(id, error, reason); };
    auto* dialer = new cSam31Dialer(dialAddress, static_cast<quint16>(SamPort.toInt()), dialPoller, std::move(events));
    Stream stream;
    stream.id = id;
    stream.dialer = dialer;
    stream.target = target;
    stream.phase = StreamPhase::Hello;
    // Inserted before the dialler starts, so that its events find the stream.
    streams.insert(id, stream);
    dialer->start(Hello);
}

void cConnectionSam31::dialerGone(qint32 id, bool error, const QString& reason)
{
    // Once openDialled() has taken the descriptor the stream has no dialler, and a late event ends
    // here.
    const auto it = streams.find(id);
    if (it == streams.end() || !it->dialer)
        return;
    // Copied before discardStream() deletes the dialler that reported the reason.
    const QString why = error ? reason : QStringLiteral("closed by the bridge");
    discardStream(*it, false);
    // Erased before the signal, so a receiver that reacts by connecting again or closing this ID
    // finds no trace of it.
    streams.erase(it);
    log(streamNote(id, QLatin1String("closed: "), why));
    emit StreamStatusRecived(CANT_REACH_PEER, id, QStringLiteral("SAM bridge: ") + why);
}

// The bridge opened the stream: from here on a QTcpSocket carries it.
void cConnectionSam31::openDialled(Stream& stream)
{
    auto* socket = new QTcpSocket(this);
    // Bounded before the first read: the peer may be sending already.
    socket->setReadBufferSize(ReadBufferSize);
    const qintptr descriptor = stream.dialer->takeDescriptor();
    delete std::exchange(stream.dialer, nullptr);
    stream.socket = socket;
    // Mapped and wired before the descriptor is set, so a signal raised from then on finds its
    // stream.
    idBySocket.insert(socket, stream.id);
    wireStreamSocket(socket);
    socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

QByteArray cConnectionSam31::connectCommand(const QByteArray& target) const
{
    const QByteArray id = Nickname.toLatin1();
    QByteArray command;
    // The fixed words take 18 + 13 + 14 = 45 bytes, so 64 leaves room and the appends do not
    // reallocate.
    command.reserve(64 + id.size() + target.size());
    command.append("STREAM CONNECT ID=").append(id).append(" DESTINATION=").append(target).append(" SILENT=false\n");
    return command;
}

void cConnectionSam31::writeToStream(Stream& stream, const QByteArray& bytes)
{
    // A stream has a dialler up to the bridge's OK and a QTcpSocket after it. This lets
    // handleStreamLine() write to either.
    if (stream.dialer) {
        stream.dialer->write(bytes);
        return;
    }
    stream.socket->write(bytes);
    stream.socket->flush();
}

void cConnectionSam31::discardStream(Stream& stream, bool flushFirst)
{
    // Diallers are aborted whatever flushFirst says: until the stream is open they hold no data of
    // the core's.
    if (stream.dialer) {
        stream.dialer->abort();
        delete std::exchange(stream.dialer, nullptr);
    }
    discardSocket(stream.socket, flushFirst);
    stream.socket = nullptr;
}

void cConnectionSam31::streamConnected(QTcpSocket* socket)
{
    // Only the accept socket connects itself; a dialled stream's socket arrives open.
    if (Stream* stream = streamFor(socket); stream && stream->phase != StreamPhase::Open) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        stream->phase = StreamPhase::Hello;
        socket->write(Hello);
        socket->flush();
    }
}

void cConnectionSam31::streamReadable(QTcpSocket* socket, bool ending)
{
    // Each data signal may lead the receiver to close this stream or disconnect, hence the
    // generation test and the new lookup in every round.
    const quint64 started = generation;
    qint64 budget = ReadTurnBytes;
    while (generation == started && socket->bytesAvailable() > 0) {
        Stream* stream = streamFor(socket);
        if (!stream)
            return;
        const bool open = stream->phase == StreamPhase::Open;
        if (!ending) {
            // Checked before every slice: the one before may have been answered at length.
            if (open && socket->bytesToWrite() > SendBufferLimit) {
                // A peer that keeps sending but does not read would have our answers pile up.
                // Reading stops until streamBytesWritten() sees the write buffer at or below
                // SendBufferLimit; meanwhile the bounded read buffer fills and TCP slows the peer
                // down.
                stream->readBlocked = true;
                return;
            }
            // The turn's share is used up. The socket does not signal readyRead again for bytes it
            // already holds, so the rest must be queued here.
            if (budget <= 0) {
                queueRead(*stream);
                return;
            }
        }
        const qint64 wanted = std::min<qint64>(socket->bytesAvailable(), ReadSlice);
        // With ending set the budget is ignored and everything is read now, because the socket is
        // dropped right afterwards.
        const QByteArray slice = socket->read(ending ? wanted : std::min(wanted, budget));
        if (slice.isEmpty())
            return;
        budget -= slice.size();
        if (open) {
            emit StreamDataRecived(stream->id, QString::number(slice.size()), slice);
            continue;
        }
        // The lookup goes by socket, so it finds the accept stream both in its slot and, once
        // openAccepted() has moved it, in streams.
        consumeLines([this, socket] { return streamFor(socket); }, slice);
    }
}

void cConnectionSam31::queueRead(Stream& stream)
{
    // One queue entry per stream, however often it asks; readQueuedStreams() clears the flag.
    if (!stream.readQueued) {
        stream.readQueued = true;
        readQueue.append(stream.socket);
    }
    if (!readTurn.isActive())
        readTurn.start();
}

void cConnectionSam31::readQueuedStreams()
{
    // Takes the whole queue out first. A stream that uses up its share again joins the new queue,
    // so each of the others gets a turn before it does.
    const QList<QPointer<QTcpSocket>> due = std::exchange(readQueue, {});
    for (const QPointer<QTcpSocket>& socket : due) {
        Stream* stream = socket ? streamFor(socket) : nullptr;
        // The stream may have been closed since it was queued, by another one's receiver for
        // example, and its socket may be gone as well.
        if (!stream || !std::exchange(stream->readQueued, false))
            continue;
        streamReadable(socket);
    }
}

void cConnectionSam31::consumeLines(const std::function<Stream*()>& current, const QByteArray& chunk)
{
    // One line at a time, so no byte of the peer's data is taken for a line.
    const quint64 started = generation;
    qsizetype pos = 0;
    while (pos < chunk.size() && generation == started) {
        Stream* stream = current();
        if (!stream)
            return;
        // Bytes behind the last reply line are the peer's. A chunk of destination, "\n" and "abc"
        // first opens the stream and then, on the next round, delivers the 3 bytes "abc" as data.
        if (stream->phase == StreamPhase::Open) {
            const QByteArray rest = chunk.mid(pos);
            emit StreamDataRecived(stream->id, QString::number(rest.size()), rest);
            return;
        }
        const qsizetype newline = chunk.indexOf('\n', pos);
        // A line can arrive in pieces: "HELLO RE" stays in lineBuffer until a later chunk brings
        // the rest and its "\n".
        stream->lineBuffer.append(chunk.mid(pos, newline < 0 ? -1 : newline - pos));
        if (stream->lineBuffer.size() > MaxLineLength) {
            lineTooLong(*stream, QStringLiteral("line longer than %1 bytes from the bridge").arg(MaxLineLength));
            return;
        }
        if (newline < 0)
            return;
        pos = newline + 1;
        // Emptied before the line is handled, as the handler may move or delete the stream.
        const QByteArray line = std::exchange(stream->lineBuffer, QByteArray());
        if (!handleStreamLine(*stream, line))
            return;
    }
}

void cConnectionSam31::lineTooLong(Stream& stream, const QString& what)
{
    // An accept attempt has no ID the core knows of, so it is retried instead of reported.
    if (stream.accepting) {
        acceptFailed(what);
        return;
    }
    const qint32 id = stream.id;
    log(SamLogMarkers::AnalyseError + QStringLiteral("Stream %1: ").arg(id) + what + QLatin1Char('\n'));
    discardStream(stream, false);
    streams.remove(id);
    emit StreamStatusRecived(I2P_ERROR, id, what);
}

// false when the stream's socket is gone.
bool cConnectionSam31::handleStreamLine(Stream& stream, const QByteArray& line)
{
    QTcpSocket* socket = stream.socket;
    // This step has no RESULT to check: after its OK the bridge sends the peer's destination as a
    // bare line.
    if (stream.phase == StreamPhase::Destination) {
        openAccepted(stream, line);
        return streamFor(socket) != nullptr;
    }
    const Reply reply(line);
    const bool ok = reply.view("RESULT") == "OK";
    if (stream.phase == StreamPhase::Hello && reply.is("HELLO", "REPLY") && ok) {
        stream.phase = StreamPhase::Status;
        // SILENT=false makes the bridge report: STREAM STATUS for both commands and, for an
        // accept, the destination line of the peer.
        writeToStream(stream, stream.accepting ? "STREAM ACCEPT ID=" + Nickname.toLatin1() + " SILENT=false\n"
                                               : connectCommand(stream.target));
        return true;
    }
    if (stream.phase == StreamPhase::Status && reply.is("STREAM", "STATUS") && ok) {
        if (stream.accepting) {
            // This OK means that the bridge is waiting for a peer. The stream opens when the
            // destination line arrives.
            stream.phase = StreamPhase::Destination;
            return true;
        }
        if (stream.dialer)
            openDialled(stream);
        // Null while a dialler carried the stream, so it is read again for the test below.
        socket = stream.socket;
        stream.phase = StreamPhase::Open;
        const qint32 id = stream.id;
        log(streamNote(id, QLatin1String("opened: "), latin1(line)));
        emit StreamStatusRecived(OK, id, QString());
        // False when a receiver of the signal closed the stream again; consumeLines() then leaves
        // the rest of the chunk alone.
        return streamFor(socket) != nullptr;
    }
    // A refusal, or anything else where a reply belongs.
    const QString message = reply.has("MESSAGE") ? reply.text("MESSAGE") : latin1(line.left(200));
    if (stream.accepting) {
        acceptFailed(QStringLiteral("STREAM ACCEPT answered: ") + latin1(line.left(200)));
        return false;
    }
    // Copied because remove() below ends the life of stream.
    const qint32 id = stream.id;
    const bool isStatus = reply.is("STREAM", "STATUS") && reply.has("RESULT");
    const QString note = streamNote(id, QLatin1String("failed: "), latin1(line.left(200)));
    log(isStatus ? note : SamLogMarkers::AnalyseError + note);
    discardStream(stream, false);
    streams.remove(id);
    // A refusal passes on the bridge's own result; a line that is no STREAM STATUS counts as a
    // general failure.
    emit StreamStatusRecived(isStatus ? resultOf(reply.view("RESULT")) : I2P_ERROR, id, message);
    return false;
}

void cConnectionSam31::openAccepted(Stream& stream, const QByteArray& line)
{
    // The peer's destination; SAM 3.2 and later may add FROM_PORT=/TO_PORT= after it.
    const qsizetype space = line.indexOf(' ');
    // Cuts off what follows the destination. The check below also catches an error line sent in
    // its place, which has no key as its first word.
    const QByteArray destination = (space < 0 ? line : line.left(space)).trimmed();
    if (!isKeyText(destination)) {
        acceptFailed(QStringLiteral("no destination on the accepted stream: ") + latin1(line.left(200)));
        return;
    }
    const qint32 id = nextIncomingID--;
    // stream is the accept slot itself, so it is copied before the slot is cleared; from then on
    // the socket belongs to opened.
    Stream opened = stream;
    opened.id = id;
    opened.accepting = false;
    opened.phase = StreamPhase::Open;
    opened.lineBuffer.clear();
    acceptStream = Stream();
    streams.insert(id, opened);
    idBySocket.insert(opened.socket, id);
    // A peer got through, so the next failure starts again with the shortest wait.
    acceptBackoffMs = AcceptRetryMinMs;
    log(streamNote(id, QLatin1String("accepted from "), latin1(destination)));
    // Before the signal, so the next peer is already being waited for while the core deals with
    // this one.
    armAccept();
    emit StreamConnectedRecived(latin1(destination), id);
}

void cConnectionSam31::armAccept()
{
    // At most one accept attempt at a time: none while a socket waits or a retry is due, and none
    // without a session.
    if (controlPhase != ControlPhase::Ready || acceptStream.socket || acceptRetry.isActive())
        return;
    newAcceptSocket();
}

void cConnectionSam31::acceptFailed(const QString& why)
{
    log(QStringLiteral("<-- Stream accept failed: %1; next try in %2 ms -->\n").arg(why, QString::number(acceptBackoffMs)));
    if (acceptStream.socket)
        discardSocket(acceptStream.socket, false);
    acceptStream = Stream();
    if (controlPhase != ControlPhase::Ready)
        return;
    acceptRetry.start(acceptBackoffMs);
    // Doubles from one failure to the next: a wait of m ms is followed by 2m and 4m, up to
    // AcceptRetryMaxMs.
    acceptBackoffMs = std::min(acceptBackoffMs * 2, AcceptRetryMaxMs);
}

void cConnectionSam31::streamGone(QTcpSocket* socket, bool error)
{
    Stream* stream = streamFor(socket);
    // A socket already given up, or one that reported an error before its disconnect, has nothing
    // left to report.
    if (!stream)
        return;
    // Whatever the peer sent before closing is delivered first.
    if (socket->bytesAvailable() > 0) {
        const quint64 started = generation;
        streamReadable(socket, true);
        if (generation != started)
            return;
        // Looked up again, since delivering the data may have closed the stream or opened a
        // waiting one.
        stream = streamFor(socket);
        if (!stream)
            return;
    }
    const QString reason = error ? socket->errorString() : QStringLiteral("closed by the bridge");
    if (stream->accepting) {
        acceptFailed(reason);
        return;
    }
    const qint32 id = stream->id;
    const bool wasOpen = stream->phase == StreamPhase::Open;
    discardSocket(socket, false);
    streams.remove(id);
    log(streamNote(id, QLatin1String("closed: "), reason));
    // A remote close ends an open stream with OK, a socket error with CANT_REACH_PEER.
    if (wasOpen)
        emit StreamClosedRecived(error ? CANT_REACH_PEER : OK, id, QString());
    else
        emit StreamStatusRecived(CANT_REACH_PEER, id, QStringLiteral("SAM bridge: ") + reason);
}

void cConnectionSam31::doStreamSend(qint32 ID, QByteArray Data)
{
    const auto it = streams.find(ID);
    if (it == streams.end() || it->phase != StreamPhase::Open) {
        log(QStringLiteral("<-- Stream %1: not open, %2 bytes not sent -->\n").arg(ID).arg(Data.size()));
        return;
    }
    Stream& stream = *it;
    // Lets answerDrained() see whether the sender reacted to its answers. Empty data counts and is
    // answered too, although nothing is written.
    ++stream.sends;
    if (!Data.isEmpty()) {
        stream.socket->write(Data);
        stream.socket->flush();
    }
    if (stream.socket->bytesToWrite() > MaxUnsentBytes) {
        // Removes the stream, so the reference held here is dead afterwards.
        breakStream(ID, QStringLiteral("the peer reads nothing; more than %1 bytes unsent").arg(MaxUnsentBytes));
        return;
    }
    if (stream.socket->bytesToWrite() > SendBufferLimit) {
        // Noted so that answerDrained() can tell the sender when it may go on. This send gets
        // BUFFER_FULL as its answer and is not counted in owedReady.
        stream.full = true;
        const quint64 started = generation;
        QMetaObject::invokeMethod(
            this,
            [this, ID, started] {
                if (generation == started && streams.contains(ID))
                    emit StreamSendRecived(ID, OK, BUFFER_FULL);
            },
            Qt::QueuedConnection);
    } else {
        // READY is owed, not sent: it goes out when the buffer has drained. Three small sends in
        // one go leave 3 owed and a single check queued, which then answers three times.
        ++stream.owedReady;
    }
    queueDrainCheck(stream);
}

void cConnectionSam31::streamBytesWritten(QTcpSocket* socket)
{
    Stream* stream = streamFor(socket);
    if (!stream || stream->phase != StreamPhase::Open)
        return;
    if (stream->readBlocked && socket->bytesToWrite() <= SendBufferLimit) {
        // Queued instead of read here, so the resumed stream takes its turn with the others.
        stream->readBlocked = false;
        queueRead(*stream);
    }
    queueStreamBytesWritten(stream->id);
    if (socket->bytesToWrite() == 0)
        queueDrainCheck(*stream);
}

void cConnectionSam31::queueDrainCheck(Stream& stream)
{
    // One check in the queue is enough; it answers all that is owed by the time it runs.
    if (stream.drainCheckQueued)
        return;
    stream.drainCheckQueued = true;
    const qint32 id = stream.id;
    const quint64 started = generation;
    // From the event loop: a sender that answers READY with its next send must not recurse.
    QMetaObject::invokeMethod(
        this,
        [this, id, started] {
            if (generation != started)
                return;
            const auto it = streams.find(id);
            if (it == streams.end())
                return;
            it->drainCheckQueued = false;
            answerDrained(id);
        },
        Qt::QueuedConnection);
}

void cConnectionSam31::answerDrained(qint32 id)
{
    const quint64 started = generation;
    auto it = streams.find(id);
    // Not drained yet: streamBytesWritten() queues another check when the last byte has left.
    if (it == streams.end() || it->socket->bytesToWrite() > 0)
        return;
    // Both are cleared before the first signal, because a receiver may send again from inside it.
    // What that adds belongs to the next check.
    const int owed = std::exchange(it->owedReady, 0);
    const bool wasFull = std::exchange(it->full, false);
    const quint64 sendsBefore = it->sends;
    for (int i = 0; i < owed; ++i) {
        emit StreamSendRecived(id, OK, READY);
        // A receiver may close the stream or disconnect between two answers, and the rest are then
        // dropped.
        if (generation != started || !streams.contains(id))
            return;
    }
    if (wasFull)
        emit StreamReadyToSendRecived(id);
    if (generation != started)
        return;
    // A sender that keeps pace with our answers gains from the kernel joining its small
    // writes; one that stopped must not wait for that.
    if (const auto again = streams.find(id); again != streams.end())
        setCoalescing(*again, again->sends != sendsBefore);
    queueSendBufferEmpty();
}

void cConnectionSam31::setCoalescing(Stream& stream, bool on)
{
    // Saves a system call per drain while the sender's pace does not change.
    if (stream.coalescing == on)
        return;
    stream.coalescing = on;
    // Switching the delay off again also sends at once what the kernel was holding back.
    stream.socket->setSocketOption(QAbstractSocket::LowDelayOption, on ? 0 : 1);
}

void cConnectionSam31::breakStream(qint32 ID, const QString& why)
{
    const auto it = streams.find(ID);
    if (it == streams.end())
        return;
    // Kept, because the entry is erased before the socket is discarded.
    QTcpSocket* socket = it->socket;
    streams.erase(it);
    log(SamLogMarkers::AnalyseError + streamNote(ID, QLatin1String("closed: "), why));
    discardSocket(socket, false);
    // Told from the event loop: we may be inside the very send that broke it.
    brokenStreams.insert(ID);
    const quint64 started = generation;
    QMetaObject::invokeMethod(
        this,
        [this, ID, started, why] {
            // If the ID is no longer in the set, doStreamClose() came first and the core expects
            // no report.
            if (generation != started || !brokenStreams.remove(ID))
                return;
            emit StreamClosedRecived(CANT_REACH_PEER, ID, why);
        },
        Qt::QueuedConnection);
}

void cConnectionSam31::doStreamClose(qint32 ID)
{
    // Closed by the core itself before it heard of the break: nothing to tell.
    brokenStreams.remove(ID);
    const auto it = streams.find(ID);
    if (it == streams.end())
        return;
    // A stream that is not open has nothing of the core's to deliver, so it is aborted instead of
    // flushed.
    const bool open = it->phase == StreamPhase::Open;
    // What was sent last (an offline notice, the end of a file) still goes out.
    discardStream(*it, open);
    streams.erase(it);
    log(QStringLiteral("<-- Stream %1: closed -->\n").arg(ID));
}

void cConnectionSam31::closeAllStreamSockets(bool report)
{
    readQueue.clear();
    readTurn.stop();
    if (acceptStream.socket)
        discardSocket(acceptStream.socket, false);
    acceptStream = Stream();
    // A copy of the IDs, since a receiver of the signals below may close or add streams; hence
    // also the lookup in each round. Sorted, the reports come in a fixed order, such as -2, -1, 1,
    // 2.
    QList<qint32> ids = streams.keys();
    std::sort(ids.begin(), ids.end());
    for (const qint32 id : std::as_const(ids)) {
        const auto it = streams.find(id);
        if (it == streams.end())
            continue;
        const bool open = it->phase == StreamPhase::Open;
        // Flushing makes sense when we end the session ourselves. With the bridge gone there is
        // nobody to take the data.
        discardStream(*it, open && !report);
        streams.erase(it);
        if (!report)
            continue;
        log(streamNote(id, QLatin1String("closed: the SAM bridge is gone")));
        if (open)
            emit StreamClosedRecived(CANT_REACH_PEER, id, QString());
        else
            emit StreamStatusRecived(CANT_REACH_PEER, id, QStringLiteral("the SAM bridge is gone"));
    }
}

void cConnectionSam31::discardSocket(QTcpSocket* socket, bool flushFirst)
{
    if (!socket)
        return;
    idBySocket.remove(socket);
    // Must come before the close: abort() can emit disconnected at once, which would lead back
    // into streamGone().
    socket->disconnect(this);
    if (flushFirst && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
        // Lives on its own until the bytes are out; it no longer belongs to any stream.
        socket->setParent(nullptr);
        // Whichever comes first deletes the socket: the finished close, an error, or LingerMs (30
        // seconds) for a peer that does not read.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
        QTimer::singleShot(LingerMs, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        return;
    }
    if (flushFirst)
        socket->disconnectFromHost();
    else
        socket->abort();
    // Deferred, as the caller may be running inside one of this socket's signals.
    socket->deleteLater();
}
