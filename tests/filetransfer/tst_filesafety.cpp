// A peer's file offer, end to end over the loopback bridge on both transports, where the
// peer decides what happens: whatever it sends or leaves unsent, a file of the user's is
// replaced only by a complete transfer, and a name is saved as the user saw it.

#include "LoopbackFixture.h"
#include "Stranger.h"

#include "filetransfer/cFileTransferRecive.h"

#include <QDir>
#include <QPointer>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

// One instance, "me", whose user answers by hand, and a stranger offering files to it.
struct Arena
{
    LoopbackFixture net;
    Instance* me = nullptr;
    std::unique_ptr<Stranger> mallory;
    QString folder; // where the user saves
    // The receiver, watched from the moment the offer is accepted.
    QPointer<cFileTransferRecive> recive;
    int finished = 0;
    int aborted = 0;

    Arena(Behaviour behaviour, const QString& sam) : net(behaviour, sam)
    {
        me = &net.start(QStringLiteral("me"));
        me->ui.autoAnswer = false;
        me->ui.onReciveWindow = [this](cFileTransferRecive* t) {
            recive = t;
            QObject::connect(t, &cFileTransferRecive::event_FileRecivedFinishedOK, [this] { ++finished; });
            QObject::connect(t, &cFileTransferRecive::event_FileReciveAbort, [this] { ++aborted; });
        };
        LoopbackFixture::waitOnline(*me);
        mallory = std::make_unique<Stranger>(net.bridge->port(), sam);
        QTRY_VERIFY_WITH_TIMEOUT(mallory->ready(), 5000);
        folder = me->dir.file(QStringLiteral("downloads"));
        QVERIFY(QDir().mkpath(folder));
    }

    QString inFolder(const QString& name) const { return folder + QLatin1Char('/') + name; }

    // The stranger offers `size` bytes named `name` on stream `id`, in one write.
    bool offer(qint32 id, quint64 size, const QByteArray& name, bool utf8)
    {
        if (!mallory->open(id, me->destination()))
            return false;
        mallory->send(id, QByteArray("CHATSYSTEMFILETRANSFER\t0.1") + (utf8 ? "\tutf8" : "") + '\n' +
                              QByteArray::number(size) + '\n' + name);
        return QTest::qWaitFor([&] { return me->ui.openQuestions() == 1; }, 5000);
    }

    QStringList files() const { return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System); }
};

#define ARENA()                                                                                                      \
    QFETCH(Behaviour, behaviour);                                                                                    \
    QFETCH(QString, samVersion);                                                                                     \
    Arena a(behaviour, samVersion);                                                                                  \
    if (QTest::currentTestFailed())                                                                                  \
        return;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every bridge row times every end.
void addBridgeRowsTimes(const char* column, const QStringList& values)
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<QString>(column);
    const struct
    {
        const char* name;
        Behaviour behaviour;
        const char* sam;
    } bridges[] = {{"sam 2.0, router", Behaviour::Router, "2.0"},
                   {"sam 2.0, documented", Behaviour::Documented, "2.0"},
                   {"sam 3.1", Behaviour::Router, "3.1"}};
    for (const auto& b : bridges)
        for (const QString& value : values)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(b.name), value)))
                << b.behaviour << QString::fromLatin1(b.sam) << value;
}

} // namespace

class tst_FileSafety : public QObject
{
    Q_OBJECT

private slots:
    void replacingAnExistingFile_data();
    void replacingAnExistingFile();
    void bidiNameIsSavedAsShown_data();
    void bidiNameIsSavedAsShown();
};

void tst_FileSafety::replacingAnExistingFile_data()
{
    addBridgeRowsTimes("end", {QStringLiteral("closes before sending"), QStringLiteral("closes halfway"),
                               QStringLiteral("sends it all")});
}

// The user answers Yes and picks a file that exists (the save dialog asks to replace it).
// Only the whole announced size replaces it; any other end leaves its bytes as they were
// and nothing beside it.
void tst_FileSafety::replacingAnExistingFile()
{
    QFETCH(QString, end);
    ARENA();
    const QByteArray original = "the user's own important text\n";
    const QByteArray offered = QByteArray(3000, 'N') + "end";
    const QString target = a.inFolder(QStringLiteral("important.txt"));
    {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(original);
    }

    QVERIFY(a.offer(1, quint64(offered.size()), "important.txt", false));
    QVERIFY(a.me->ui.answer(cUserInterface::Yes));
    QTRY_COMPARE_WITH_TIMEOUT(a.me->ui.openSaveDialogs(), 1, 5000);
    QVERIFY(a.me->ui.answerSave(target));
    QTRY_COMPARE_WITH_TIMEOUT(a.mallory->received(1), QByteArray("0"), 5000);
    QVERIFY(a.recive);

    if (end == QLatin1String("closes halfway")) {
        a.mallory->send(1, offered.left(1500));
        QTRY_COMPARE_WITH_TIMEOUT(a.recive->getAllreadyRecivedSize(), 1500u, 5000);
        // Still the old file under its name while the new one is on its way.
        QCOMPARE(readAll(target), original);
    }
    if (end == QLatin1String("sends it all"))
        a.mallory->send(1, offered);
    else
        a.mallory->close(1);

    QTRY_COMPARE_WITH_TIMEOUT(a.finished + a.aborted, 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!a.me->core->isFileTransferActive(), 5000);
    const bool complete = end == QLatin1String("sends it all");
    QCOMPARE(a.finished, int(complete));
    QCOMPARE(readAll(target), complete ? offered : original);
    QCOMPARE(a.files(), QStringList{QStringLiteral("important.txt")});
}

void tst_FileSafety::bidiNameIsSavedAsShown_data()
{
    addBridgeRows();
}

// "invoice" + RIGHT-TO-LEFT OVERRIDE + "fdp.sh" reads "invoicehs.pdf" on screen. The question
// and the save dialog show the characters in their real order, and the file gets the name
// the dialog proposed.
void tst_FileSafety::bidiNameIsSavedAsShown()
{
    ARENA();
    const QString offered = QStringLiteral("invoice\u202Efdp.sh");
    QVERIFY(a.offer(1, 5, offered.toUtf8(), true));
    const QString question = a.me->ui.boxes.last().informativeText;
    QVERIFY2(question.contains(QStringLiteral("FileName: invoice\uFFFDfdp.sh\n")), qPrintable(question));
    QVERIFY(a.me->ui.answer(cUserInterface::Yes));
    QTRY_COMPARE_WITH_TIMEOUT(a.me->ui.openSaveDialogs(), 1, 5000);
    const QString proposed = a.me->ui.saveRequests.last().proposedPath;
    QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("invoice_fdp.sh"));

    // The user keeps the proposed name, in the folder of their choice.
    QVERIFY(a.me->ui.answerSave(a.inFolder(QFileInfo(proposed).fileName())));
    QTRY_COMPARE_WITH_TIMEOUT(a.mallory->received(1), QByteArray("0"), 5000);
    a.mallory->send(1, "#!sh\n");
    QTRY_COMPARE_WITH_TIMEOUT(a.finished, 1, 10000);
    QCOMPARE(a.files(), QStringList{QStringLiteral("invoice_fdp.sh")});
    QCOMPARE(readAll(a.inFolder(QStringLiteral("invoice_fdp.sh"))), QByteArray("#!sh\n"));
}

QTEST_GUILESS_MAIN(tst_FileSafety)
#include "tst_filesafety.moc"
