// File transfers that are cut and continue, between two PalaverKit cores that are contacts
// of each other (so both continue transfers), SAM 3.1 through our loopback bridge with a keys
// file (a restarted bridge gives the cores their addresses back).
//
//   bench_fileresume restart [MiB]   (default 64) plain loopback: the bridge restarts when 40 %
//                                    of the file has arrived
//   bench_fileresume whole [MiB]     (default 64) plain loopback, nothing cut: what the
//                                    acknowledgement window costs between contacts
//   bench_fileresume i2p [MiB]       (default 16) the bridge's i2p network profile (delays,
//                                    50 KiB/s per stream, slow and failing connects): three
//                                    resets of every stream (at 20, 40 and 60 %) and one bridge
//                                    restart (at 80 %)
//
// Prints, per interruption, how much of the file had arrived and how many bytes were sent
// again (handed to the bridge a second time), then the total sent beside the file size, the
// time, whether the file is intact, and how often the receiver's user was asked.

#include "BenchPeer.h"
#include "RandomFile.h"

#include "SamLoopbackBridge.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>

#include <vector>

namespace {

void startOn(Peer& p, quint16 port, const char* name)
{
    QSettings ini(p.dir.filePath(QStringLiteral("application.ini")), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Network/SamPort"), port);
    ini.setValue(QStringLiteral("Network/Destination"), QString::fromLatin1(name));
    ini.setValue(QStringLiteral("Network/SamVersion"), QStringLiteral("3.1"));
    ini.setValue(QStringLiteral("Network/FileSendRateLimit"), 0);
    ini.setValue(QStringLiteral("General/Debug_Max_Message_count"), 0);
    ini.sync();
    p.core = std::make_unique<cCore>(p.dir.path(), p.ui);
    if (!pumpUntil([&] { return p.core->getOnlineStatus() == USERONLINE && !p.core->getOwnDestination().isEmpty(); },
                   120000))
        qFatal("%s did not come online", name);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("restart");
    const bool i2p = mode == QLatin1String("i2p");
    const bool whole = mode == QLatin1String("whole");
    if (!i2p && !whole && mode != QLatin1String("restart"))
        qFatal("usage: bench_fileresume restart|whole|i2p [MiB]");
    const qint64 mib = argc > 2 ? std::atoll(argv[2]) : (i2p ? 16 : 64);
    const qint64 size = mib * 1024 * 1024;

    QTemporaryDir keys;
    SamLoopbackBridge::Options options;
    options.keysFile = keys.filePath(QStringLiteral("keys"));
    options.closeNoticeDelayMs = 300;
    options.unreachableDelayMs = 2000;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    if (i2p) {
        options.useI2pProfile();
        // The interruptions are the ones below, at known points.
        options.streamResetMeanMs = 0;
        options.sessionDropMeanMs = 0;
    }
    auto bridge = std::make_unique<SamLoopbackBridge>(options);
    if (!bridge->start())
        qFatal("bridge: %s", qPrintable(bridge->errorString()));
    options.port = bridge->port();

    Peer alice;
    Peer bob;
    startOn(alice, options.port, "alice");
    startOn(bob, options.port, "bob");
    alice.core->addNewUser(QStringLiteral("bob"), bob.core->getOwnDestination());
    bob.core->addNewUser(QStringLiteral("alice"), alice.core->getOwnDestination());
    cUser* bobAtAlice = alice.core->getUserByI2PDestination(bob.core->getOwnDestination());
    alice.core->getUserConnectThread()->update();
    if (!pumpUntil([&] { return reachable(bobAtAlice) && bobAtAlice->getPeerFeatures().has(cPeerFeatures::ResumeFiles); },
                   120000))
        qFatal("the chat stream did not open");

    const QString source = alice.dir.filePath(QStringLiteral("source.bin"));
    const QString target = bob.dir.filePath(QStringLiteral("received.bin"));
    const QByteArray hash = writeRandomFile(source, size);
    if (hash.isEmpty())
        qFatal("cannot write %s", qPrintable(source));

    QPointer<cFileTransferRecive> recive;
    bool received = false;
    quint64 offsetNow = 0;
    bob.ui.onReciveWindow = [&](cFileTransferRecive* t) {
        recive = t;
        QObject::connect(t, &cFileTransferRecive::event_FileRecivedFinishedOK, [&] { received = true; });
        QObject::connect(t, &cFileTransferRecive::event_FileReciveResumed, [&] {
            offsetNow = recive->getAllreadyRecivedSize();
            // What the partial file holds is the start of the file, or the end will not match.
            QFile partial(recive->partialPath());
            QFile original(source);
            const bool same = partial.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly) &&
                              partial.read(qint64(offsetNow)) == original.read(qint64(offsetNow));
            std::printf("resumed at %llu: the partial file %s the start of the file\n", (unsigned long long)offsetNow,
                        same ? "is" : "is NOT");
        });
    };
    bob.ui.boxAnswers.enqueue(cUserInterface::Yes);
    bob.ui.saveAnswers.enqueue(target);

    QElapsedTimer clock;
    clock.start();
    alice.core->addNewFileSend(source, bob.core->getOwnDestination());
    QPointer<cFileTransferSend> send = alice.ui.sendWindows.last();
    quint64 handedTotal = 0;
    bool sent = false;
    QObject::connect(send.data(), &cFileTransferSend::event_FileTransferFinishedOK, [&] {
        sent = true;
        handedTotal = send->getBytesHandedTotal();
    });
    // Where the file stood at each interruption, and where the receiver took it up again.
    quint64 handedAtCut = 0;
    quint64 offsetAtResume = 0;
    QObject::connect(send.data(), &cFileTransferSend::event_FileTransferInterrupted,
                     [&] { handedAtCut = send->getBytesHandedTotal(); });
    int resumes = 0;
    QObject::connect(send.data(), &cFileTransferSend::event_FileTransferResumed, [&] { ++resumes; });
    bool failed = false;
    QObject::connect(send.data(), &cFileTransferSend::event_FileTransferError, [&] { failed = true; });
    QObject::connect(send.data(), &cFileTransferSend::event_FileTransferAborted, [&] { failed = true; });

    struct Cut
    {
        double share;
        bool restart;
    };
    const std::vector<Cut> cuts = i2p     ? std::vector<Cut>{{0.2, false}, {0.4, false}, {0.6, false}, {0.8, true}}
                                  : whole ? std::vector<Cut>{}
                                          : std::vector<Cut>{{0.4, true}};
    std::printf("bench_fileresume %s: %lld MiB over SAM 3.1, %s\n", qPrintable(mode), mib,
                i2p ? "loopback bridge with the i2p network profile" : "plain loopback bridge");
    std::printf("%-16s %12s %14s %16s %12s\n", "interruption", "arrived", "at s", "sent again", "resumed after s");
    const int timeoutMs = i2p ? 3600 * 1000 : 600 * 1000;
    quint64 maxAgain = 0;
    quint64 sentAgain = 0;
    for (const Cut& cut : cuts) {
        const quint64 at = quint64(double(size) * cut.share);
        if (!pumpUntil([&] { return failed || received || (recive && recive->getAllreadyRecivedSize() >= at); },
                       timeoutMs))
            qFatal("no progress to %.0f %%", cut.share * 100);
        if (failed || received)
            break;
        const quint64 arrived = recive->getAllreadyRecivedSize();
        const double cutAt = double(clock.elapsed()) / 1000;
        if (cut.restart) {
            bridge.reset();
            bridge = std::make_unique<SamLoopbackBridge>(options);
            if (!bridge->start())
                qFatal("bridge restart: %s", qPrintable(bridge->errorString()));
        } else {
            bridge->resetStreams(QStringLiteral("alice"));
        }
        if (!pumpUntil([&] { return failed || (send && send->isInterrupted()); }, timeoutMs))
            qFatal("the send did not notice the interruption");
        // The receiver answered the next offer with what it holds.
        const int resumed = resumes;
        if (!pumpUntil([&] { return failed || resumes > resumed; }, timeoutMs))
            qFatal("the send did not continue");
        const double resumedAfter = double(clock.elapsed()) / 1000 - cutAt;
        offsetAtResume = offsetNow;
        // The file's position when it was cut, less where the receiver took it up.
        const quint64 position = handedAtCut - sentAgain;
        const quint64 again = position - qMin(position, offsetAtResume);
        sentAgain += again;
        maxAgain = qMax(maxAgain, again);
        std::printf("%-16s %8.1f %%   %12.1f %10llu bytes %12.1f\n", cut.restart ? "bridge restart" : "stream reset",
                    100.0 * double(arrived) / double(size), cutAt, (unsigned long long)again, resumedAfter);
    }
    if (!pumpUntil([&] { return failed || (received && sent); }, timeoutMs))
        qFatal("the transfer did not end");
    const double seconds = double(clock.elapsed()) / 1000;
    const bool intact = !failed && sha256Of(target) == hash;
    std::printf("file %lld bytes, sent %llu bytes in all (%+lld), most sent again per interruption %llu bytes "
                "(window %lld)\n",
                size, (unsigned long long)handedTotal, (long long)(handedTotal - quint64(size)),
                (unsigned long long)maxAgain, (long long)cFileTransferSend::ResumeWindowBytes);
    std::printf("time %.1f s (%.1f KiB/s), intact: %s, receiver asked %lld time(s), save dialogs %lld\n", seconds,
                double(size) / 1024 / seconds, intact ? "yes" : "NO", (long long)bob.ui.boxes.size(),
                (long long)bob.ui.saveRequests.size());
    if (!intact) {
        // Why, as the user was told.
        for (const cUserInterface::MessageBox& box : bob.ui.boxes)
            std::printf("receiver's box: %s: %s\n", qPrintable(box.text), qPrintable(box.informativeText));
        for (const cUserInterface::MessageBox& box : alice.ui.boxes)
            std::printf("sender's box: %s: %s\n", qPrintable(box.text), qPrintable(box.informativeText));
        for (const QString& line : bobAtAlice->getChatHistory())
            std::printf("sender's chat: %s\n", qPrintable(line));
        if (cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice.core->getOwnDestination()))
            for (const QString& line : aliceAtBob->getChatHistory())
                std::printf("receiver's chat: %s\n", qPrintable(line));
    }
    return intact ? 0 : 1;
}
