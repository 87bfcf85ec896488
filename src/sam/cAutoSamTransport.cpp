/*
 * Stands in front of one inner transport, passes commands down to it and relays its signals up. It
 * starts with the SAM 3.1 transport and watches the HELLO result; NOVERSION makes it swap once to
 * the 2.0 transport. The wish to be connected is remembered here, so that the swap can connect the
 * new transport or leave it alone.
 */
#include "sam/cAutoSamTransport.h"

using namespace SAM_Message_Types;

cAutoSamTransport::cAutoSamTransport(Factory makeSam31, Factory makeSam20, QObject* parent)
    : cSamTransport(parent), makeSam20(std::move(makeSam20))
{
    adopt(makeSam31(), true);
}

cAutoSamTransport::~cAutoSamTransport()
{
    // The link is cut before the delete because a transport may still emit while it is being
    // destroyed, and this object is already being taken down.
    if (inner) {
        inner->disconnect(this);
        delete inner;
    }
}

// Makes transport the current one and wires its signals straight to the signals of this object.
// Direct connections keep their order and deliver them within the inner emit. With probing set,
// the HELLO result is inspected first.
void cAutoSamTransport::adopt(cSamTransport* transport, bool probing)
{
    inner = transport;
    const auto direct = Qt::DirectConnection;
    connect(inner, &cSamTransport::debugMessages, this, &cSamTransport::debugMessages, direct);
    if (probing) {
        connect(inner, &cSamTransport::HelloReplayRecived, this,
                [this](RESULT result) {
                    // NOVERSION is swallowed and starts the swap; any other result, failures
                    // included, goes on to the core.
                    if (result == NOVERSION)
                        fallBack();
                    else
                        emit HelloReplayRecived(result);
                },
                direct);
    } else {
        connect(inner, &cSamTransport::HelloReplayRecived, this, &cSamTransport::HelloReplayRecived, direct);
    }
    connect(inner, &cSamTransport::SessionStatusRecived, this, &cSamTransport::SessionStatusRecived, direct);
    connect(inner, &cSamTransport::StreamStatusRecived, this, &cSamTransport::StreamStatusRecived, direct);
    connect(inner, &cSamTransport::StreamConnectedRecived, this, &cSamTransport::StreamConnectedRecived, direct);
    connect(inner, &cSamTransport::StreamSendRecived, this, &cSamTransport::StreamSendRecived, direct);
    connect(inner, &cSamTransport::StreamClosedRecived, this, &cSamTransport::StreamClosedRecived, direct);
    connect(inner, &cSamTransport::StreamReadyToSendRecived, this, &cSamTransport::StreamReadyToSendRecived,
            direct);
    connect(inner, &cSamTransport::StreamDataRecived, this, &cSamTransport::StreamDataRecived, direct);
    connect(inner, &cSamTransport::NamingReplyRecived, this, &cSamTransport::NamingReplyRecived, direct);
    connect(inner, &cSamTransport::SendBufferEmpty, this, &cSamTransport::SendBufferEmpty, direct);
    connect(inner, &cSamTransport::BridgeLost, this, &cSamTransport::BridgeLost, direct);
    connect(inner, &cSamTransport::StreamBytesWritten, this, &cSamTransport::StreamBytesWritten, direct);
}

void cAutoSamTransport::fallBack()
{
    if (fellBack)
        return;
    fellBack = true;
    emit debugMessages(QStringLiteral("<-- SAM 3.1 not offered by the bridge: using SAM 2.0 -->\n"));
    // We are inside the 3.1 transport's read handler: it goes once that has returned.
    cSamTransport* old = inner;
    // Cut before doDisconnect(), so that whatever the old transport emits while closing does not
    // reach the core as news of the current connection.
    old->disconnect(this);
    old->doDisconnect();
    old->deleteLater();
    // From here on inner is the 2.0 transport, so commands go to it even before it is connected.
    // Its HELLO result is relayed unfiltered, so a NOVERSION now reaches the core.
    adopt(makeSam20(), false);
    // A new connection, from the event loop, as the 2.0 exchange starts from scratch.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Both are checked when the call runs, not when it is queued: a doDisconnect() in
            // between clears wantConnected and the new transport stays unconnected.
            if (wantConnected && inner)
                inner->doConnect();
        },
        Qt::QueuedConnection);
}

qint64 cAutoSamTransport::pendingSendBytes() const
{
    return inner ? inner->pendingSendBytes() : 0;
}

qint64 cAutoSamTransport::pendingSendBytes(qint32 ID) const
{
    return inner ? inner->pendingSendBytes(ID) : 0;
}

bool cAutoSamTransport::streamsHaveOwnSockets() const
{
    return inner && inner->streamsHaveOwnSockets();
}

void cAutoSamTransport::doConnect()
{
    // Remembered before the call, for a fallback that may follow from it.
    wantConnected = true;
    if (inner)
        inner->doConnect();
}

void cAutoSamTransport::doDisconnect()
{
    wantConnected = false;
    if (inner)
        inner->doDisconnect();
}

qint32 cAutoSamTransport::doStreamConnect(QString Destination)
{
    // 0 stands for no stream: without an inner transport nothing was asked of the bridge.
    return inner ? inner->doStreamConnect(Destination) : 0;
}

void cAutoSamTransport::doStreamSend(qint32 ID, QByteArray Data)
{
    if (inner)
        inner->doStreamSend(ID, Data);
}

void cAutoSamTransport::doStreamClose(qint32 ID)
{
    if (inner)
        inner->doStreamClose(ID);
}

void cAutoSamTransport::doSendStreamSessionLimit(qint32 ID, quint64 value)
{
    if (inner)
        inner->doSendStreamSessionLimit(ID, value);
}

void cAutoSamTransport::doNamingLookUP(QString Name)
{
    if (inner)
        inner->doNamingLookUP(Name);
}
