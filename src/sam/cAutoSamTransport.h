#pragma once

#include "sam/cSamTransport.h"

#include <QPointer>
#include <functional>

// SamVersion "auto": SAM 3.1 where the bridge offers it, the 2.0 link where it does not.
//
// Starts with the 3.1 transport. When the bridge answers its HELLO with NOVERSION, that
// reply is kept from the core; the 3.1 transport is dropped and the 2.0 one connects on a
// new connection. The choice then holds for the lifetime of this object. The core sees one
// transport: every signal of the current inner transport is passed on, every command goes to
// it. Owns the inner transport.
class cAutoSamTransport : public cSamTransport
{
    Q_OBJECT

public:
    using Factory = std::function<cSamTransport*()>;

    // makeSam31 and makeSam20 build the two inner transports, unconnected; makeSam20 is
    // called at most once, when the bridge turns 3.1 down.
    cAutoSamTransport(Factory makeSam31, Factory makeSam20, QObject* parent = nullptr);
    ~cAutoSamTransport() override;

    using cSamTransport::doStreamSend;

    qint64 pendingSendBytes() const override;
    qint64 pendingSendBytes(qint32 ID) const override;
    bool streamsHaveOwnSockets() const override;

    // true once the bridge has turned 3.1 down and the 2.0 link is in use.
    bool usesSam20() const { return fellBack; }

public slots:
    void doConnect() override;
    void doDisconnect() override;
    qint32 doStreamConnect(QString Destination) override;
    void doStreamSend(qint32 ID, QByteArray Data) override;
    void doStreamClose(qint32 ID) override;
    void doSendStreamSessionLimit(qint32 ID, quint64 value = 0) override;
    void doNamingLookUP(QString Name) override;

private:
    void adopt(cSamTransport* transport, bool probing);
    void fallBack();

    Factory makeSam20;
    QPointer<cSamTransport> inner;
    bool fellBack = false;
    bool wantConnected = false;
};
