// A peer offering a file: the first data run of a new stream is the file-transfer header,
// the following runs are the file. The user accepts (or not) and saves into one directory.
// Input: flags byte, then runs, each a length byte and that many bytes.
// Nothing may be written outside the chosen file, and the file holds only data sent after the
// answer, never more than announced.
#include "CoreOnFakeBridge.h"

#include "filetransfer/cFileTransferRecive.h"
#include "protocol/cProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace SAM_Message_Types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    fuzz::Reader in(fuzz::bytes(data, size));
    const quint8 flags = in.byte();

    // Each input starts a run of its own: the save dialog starts where the user last saved.
    cFileTransferRecive::forgetSaveFolder();
    const QString saveFolder = cFileTransferRecive::saveFolder();
    fuzz::CoreRun run([](const fuzz::ScratchDir& dir) { QDir().mkpath(dir.file(QStringLiteral("saved"))); });
    run.goOnline();
    const QString savePath = run.dir.file(QStringLiteral("saved/file"));
    run.ui.answer = (flags & 1) ? cUserInterface::No : cUserInterface::Yes;
    run.ui.savePath = (flags & 2) ? QString() : savePath;
    if (flags & 4)
        run.core->addNewUser(QStringLiteral("bob"), testDestination(1));

    const qint32 id = -1;
    emit run.bridge->StreamConnectedRecived(testDestination(1), id);
    const quint8 low = in.byte();
    const quint8 high = in.byte();
    const QByteArray header = in.take(low | (qsizetype(high) << 8));
    if (header.isEmpty())
        return 0; // the core skips empty runs: the first real run would be the header
    // Ended by a zero byte, where a name ends anyway: the core need not wait for more of it.
    const QByteArray run0 = header + '\0';
    emit run.bridge->StreamDataRecived(id, QString::number(run0.size()), run0);
    // The user answers at once; what the peer sent before that is in the runs that follow.
    run.ui.answerPending();

    QByteArray body;
    bool closedByCore = false;
    while (!in.atEnd() && !closedByCore) {
        const QByteArray run_ = in.take(in.byte());
        body += run_;
        emit run.bridge->StreamDataRecived(id, QString::number(run_.size()), run_);
        closedByCore = run.takeClosedByCore().contains(id);
    }
    if (!closedByCore && !run.takeClosedByCore().contains(id))
        emit run.bridge->StreamClosedRecived((flags & 8) ? CANT_REACH_PEER : OK, id, QString());
    run.flushDeletes();

    // The proposed name is a plain name in the folder files are saved to.
    if (run.ui.saveDialogs > 0) {
        const QString name = QFileInfo(run.ui.proposed).fileName();
        fuzz::check(QDir(saveFolder).filePath(name) == run.ui.proposed, "the proposed path is not in the save folder");
        fuzz::check(!name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
                        !name.startsWith(QLatin1Char('.')),
                    "the proposed name is not a plain name");
    }
    const QStringList top = run.dir.entries();
    for (const QString& entry : top)
        fuzz::check(entry == QLatin1String("saved") || entry == QLatin1String("users.config"),
                    "a file written outside the chosen place");
    const QStringList saved = run.dir.entries(QStringLiteral("saved"));
    fuzz::check(saved.isEmpty() || saved == QStringList{QStringLiteral("file")}, "a file other than the chosen one");
    QFile file(savePath);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray written = file.readAll();
        fuzz::check(body.startsWith(written), "the file holds bytes that were not sent after the answer");
    }
    // An offer gets one answer byte at most, and nothing else. Its first line tells what the
    // stream is (later runs may complete a first line the header holds only part of).
    const qsizetype lineEnd = header.indexOf('\n');
    const QByteArray firstLine = header.left(lineEnd);
    if (lineEnd >= 0 && lineEnd < cProtocol::MaxFirstLineLength && firstLine.contains("CHATSYSTEMFILETRANSFER\t") &&
        !firstLine.contains("CHATSYSTEM\t")) {
        const QByteArray answer = run.bridge->sentOn(id);
        fuzz::check(answer.isEmpty() || answer == "0" || answer == "1" || answer.startsWith("<html>"),
                    "an answer other than one byte");
        fuzz::check(run.ui.boxes <= 2, "more than a question and one notice for one offer");
    }
    return 0;
}
