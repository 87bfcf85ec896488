// Arbitrary application.ini content through everything that reads it: the transport factory,
// the core (reconnect period), the debug log, the sound manager and a file send.
#include "CoreOnFakeBridge.h"

#include "base/AppConfig.h"
#include "core/cUserConnectThread.h"
#include "sam/SamTransportFactory.h"
#include "sam/cDebugMessageManager.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    const QByteArray ini = fuzz::bytes(data, size);

    fuzz::CoreRun run([&](const fuzz::ScratchDir& dir) {
        dir.write(QStringLiteral("application.ini"), ini);
        dir.write(QStringLiteral("offer.bin"), QByteArray(3000, 'x'));
    });

    // Built and dropped without connecting: the host and port are the file's.
    std::unique_ptr<cSamTransport> transport(createSamTransport(run.dir.path(), run.ui, nullptr));
    fuzz::check(transport != nullptr, "no transport for a settings file");
    transport.reset();
    run.flushDeletes();

    fuzz::check(run.core->getReconnectPeriod() >= cUserConnectThread::MinimumInterval,
                "a reconnect period below the lowest one");

    run.goOnline();
    for (int i = 0; i < 5; ++i)
        emit run.bridge->debugMessages(QStringLiteral("line %1\n").arg(i));
    const int limit = AppConfig::readInt(run.dir.path(), AppConfig::General::DebugMaxMessageCount);
    const qsizetype kept = run.core->getDebugMessageManager()->getAllMessages().size();
    fuzz::check(kept <= qMax(0, limit) && kept <= 5, "the debug log keeps more than it may");

    // Sounds of a contact going online and a chat message; a file send reading its rate.
    run.core->addNewUser(QStringLiteral("bob"), testDestination(1));
    emit run.bridge->StreamConnectedRecived(testDestination(1), -1);
    emit run.bridge->StreamDataRecived(-1, QString(), QByteArray("CHATSYSTEM\t0.2\n000a0003hello!"));
    run.core->addNewFileSend(run.dir.file(QStringLiteral("offer.bin")), testDestination(1));
    const qint32 sendID = run.bridge->nextFreeStreamID - 1;
    emit run.bridge->StreamStatusRecived(SAM_Message_Types::OK, sendID, QString());
    emit run.bridge->StreamDataRecived(sendID, QString(), QByteArray("0"));
    for (int i = 0; i < 4; ++i)
        emit run.bridge->StreamSendRecived(sendID, SAM_Message_Types::OK, SAM_Message_Types::READY);
    emit run.bridge->StreamClosedRecived(SAM_Message_Types::OK, sendID, QString());
    emit run.bridge->StreamClosedRecived(SAM_Message_Types::OK, -1, QString());
    return 0;
}
