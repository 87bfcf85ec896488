// A peer (and the bridge carrying it) driving a real core: streams opening from contacts and
// strangers, their first data (the identification step), chat packets, stream ends, the
// reconnect timer, the user changing state and sending messages. The input is a program:
// one opcode byte, then its operands.
#include "CoreOnFakeBridge.h"

#include "core/cUserConnectThread.h"

#include <QList>

using namespace SAM_Message_Types;

namespace {

const RESULT Results[] = {OK, CANT_REACH_PEER, TIMEOUT, I2P_ERROR, INVALID_KEY, PEER_NOT_FOUND};
const ONLINESTATE UserChoices[] = {USERONLINE, USERINVISIBLE, USERWANTTOCHAT, USERAWAY, USERDONT_DISTURB};

struct Session
{
    fuzz::CoreRun run;
    fuzz::Reader in;
    QList<qint32> open; // streams the bridge announced and nobody closed yet
    qint32 nextIncoming = -1;
    int streamsSeen = 0;

    explicit Session(const QByteArray& program)
        : run([](const fuzz::ScratchDir& dir) {
              dir.write(QStringLiteral("users.config"), "Nick:\talice\nI2PDest:\t" + testDestination(1).toLatin1() +
                                                            "\nNick:\tbob\nI2PDest:\t" +
                                                            testDestination(2).toLatin1() + "\n");
          }),
          in(program)
    {
        run.goOnline();
    }

    QString destination()
    {
        switch (in.byte() % 5) {
        case 0:
            return testDestination(1);
        case 1:
            return testDestination(2);
        case 2:
            return testDestination(3);
        case 3:
            return testDestination(999); // our own
        default:
            return QString::fromLatin1(in.take(in.byte()));
        }
    }

    qint32 stream()
    {
        if (open.isEmpty())
            return 0;
        return open.at(in.byte() % open.size());
    }

    cUser* contact()
    {
        const QList<cUser*> users = run.core->getUserList();
        return users.isEmpty() ? nullptr : users.at(in.byte() % users.size());
    }

    // Streams the core opened or closed since the last step.
    void followCore()
    {
        const QSet<qint32> closed = run.takeClosedByCore();
        for (qint32 id : closed)
            open.removeAll(id);
        for (qint32 id = 1; id < run.bridge->nextFreeStreamID; ++id) {
            if (!open.contains(id) && !everOpened.contains(id) && !closed.contains(id)) {
                open.append(id);
                everOpened.insert(id);
                ++streamsSeen;
            }
        }
    }

    void step()
    {
        const quint8 op = in.byte();
        switch (op % 12) {
        case 0: { // a peer opens a stream to us
            const qint32 id = nextIncoming--;
            open.append(id);
            ++streamsSeen;
            emit run.bridge->StreamConnectedRecived(destination(), id);
            break;
        }
        case 1:
        case 2:
        case 3: { // data on an open stream
            const qint32 id = stream();
            const QByteArray data = in.take(in.byte());
            if (id != 0)
                emit run.bridge->StreamDataRecived(id, QString::number(data.size()), data);
            break;
        }
        case 4: { // the peer or the bridge ends a stream
            const qint32 id = stream();
            const RESULT result = Results[in.byte() % 6];
            if (id != 0) {
                open.removeAll(id);
                emit run.bridge->StreamClosedRecived(result, id, QStringLiteral("closed"));
            }
            break;
        }
        case 5: { // the bridge answers one of our connects
            const qint32 id = stream();
            const RESULT result = Results[in.byte() % 6];
            if (id > 0) {
                if (result != OK)
                    open.removeAll(id);
                emit run.bridge->StreamStatusRecived(result, id, QStringLiteral("status"));
            }
            break;
        }
        case 6: // the reconnect timer ticks
            run.core->getUserConnectThread()->update();
            break;
        case 7:
            run.core->setOnlineStatus(UserChoices[in.byte() % 5]);
            break;
        case 8:
            if (cUser* user = contact())
                user->sendChatMessage(QString::fromLatin1(in.take(in.byte())));
            break;
        case 9: { // flow control
            const qint32 id = stream();
            if (id != 0) {
                if (in.byte() & 1)
                    emit run.bridge->StreamSendRecived(id, OK, (in.byte() & 1) ? READY : BUFFER_FULL);
                else
                    emit run.bridge->StreamReadyToSendRecived(id);
            }
            break;
        }
        case 10: // the user deletes a contact, or adds one
            if (in.byte() & 1) {
                if (cUser* user = contact())
                    run.core->deleteUserByI2PDestination(user->getI2PDestination());
            } else {
                run.core->addNewUser(QStringLiteral("new"), destination());
            }
            break;
        case 11: // the event loop turns: deferred deletes run
            fuzz::CoreRun::flushDeletes();
            break;
        }
        followCore();
        run.checkContacts();
        // Every box belongs to a stream, and a stream raises one at most.
        fuzz::check(run.ui.boxes <= streamsSeen, "more boxes than streams");
    }

    QSet<qint32> everOpened;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    Session session(fuzz::bytes(data, size));
    for (int steps = 0; steps < 256 && !session.in.atEnd(); ++steps)
        session.step();
    return 0;
}
