// A peer offering a file: the first data run of a new stream is the file-transfer header,
// the following runs are the file. The user accepts (or not) and saves into one directory.
// Input: flags byte, then runs, each a length byte and that many bytes; a zero-length run
// ends the first stream, and with flag 16 the same header is offered again on a second
// stream (with " again" words when its first line has resume words), the runs after it its
// data: a transfer that continues.
// Nothing may be written outside the chosen file, and the file holds only data sent after the
// answer(s), in order, never more than announced.
#include "CoreOnFakeBridge.h"

#include "filetransfer/PartialFiles.h"
#include "filetransfer/cFileTransferRecive.h"
#include "protocol/cProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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
        if (run_.isEmpty() && (flags & 16))
            break;
        body += run_;
        emit run.bridge->StreamDataRecived(id, QString::number(run_.size()), run_);
        closedByCore = run.takeClosedByCore().contains(id);
    }
    if (!closedByCore && !run.takeClosedByCore().contains(id))
        emit run.bridge->StreamClosedRecived((flags & 8) ? CANT_REACH_PEER : OK, id, QString());

    // The sender comes back with the same offer.
    QByteArray secondBody;
    const qint32 secondID = -2;
    if (flags & 16) {
        QByteArray again = header;
        const qsizetype end = again.indexOf('\n');
        if (end >= 0 && again.left(end).contains("\tresume"))
            again.insert(end, "\tagain");
        emit run.bridge->StreamConnectedRecived(testDestination(1), secondID);
        const QByteArray first = again + '\0';
        emit run.bridge->StreamDataRecived(secondID, QString::number(first.size()), first);
        run.ui.answerPending();
        bool closed = false;
        while (!in.atEnd() && !closed) {
            const QByteArray run_ = in.take(in.byte());
            secondBody += run_;
            emit run.bridge->StreamDataRecived(secondID, QString::number(run_.size()), run_);
            closed = run.takeClosedByCore().contains(secondID);
        }
        if (!closed && !run.takeClosedByCore().contains(secondID))
            emit run.bridge->StreamClosedRecived(OK, secondID, QString());
    }
    run.flushDeletes();

    // The proposed name is a plain name in the folder files are saved to.
    if (run.ui.saveDialogs > 0) {
        const QString name = QFileInfo(run.ui.proposed).fileName();
        // A second question starts where the first file was saved.
        const QString lastFolder = QFileInfo(savePath).absolutePath();
        fuzz::check(QDir(saveFolder).filePath(name) == run.ui.proposed ||
                        ((flags & 16) && QDir(lastFolder).filePath(name) == run.ui.proposed),
                    "the proposed path is not in the save folder");
        fuzz::check(!name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
                        !name.startsWith(QLatin1Char('.')),
                    "the proposed name is not a plain name");
    }
    const QStringList top = run.dir.entries();
    for (const QString& entry : top)
        fuzz::check(entry == QLatin1String("saved") || entry == QLatin1String("users.config") ||
                        entry == QLatin1String(PartialFiles::FileName),
                    "a file written outside the chosen place");
    // An offer with resume words that was interrupted keeps its partial file beside the chosen one.
    const bool resumable = header.left(header.indexOf('\n')).contains("\tresume");
    const QString partial = cFileTransferRecive::partialName(QStringLiteral("file"), 0);
    for (const QString& entry : run.dir.entries(QStringLiteral("saved")))
        fuzz::check(entry == QLatin1String("file") || (resumable && entry == partial),
                    "a file other than the chosen one");
    for (const QString& path : {savePath, QFileInfo(savePath).absolutePath() + QLatin1Char('/') + partial}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray written = file.readAll();
        // Continued, it holds the first stream's bytes and then the second's; asked again
        // instead, the second's alone.
        fuzz::check(body.startsWith(written) || secondBody.startsWith(written) || (body + secondBody).startsWith(written),
                    "the file holds bytes that were not sent after the answer");
    }
    // An offer gets one answer byte at most, and nothing else. Its first line tells what the
    // stream is (later runs may complete a first line the header holds only part of).
    const qsizetype lineEnd = header.indexOf('\n');
    const QByteArray firstLine = header.left(lineEnd);
    if (lineEnd >= 0 && lineEnd < cProtocol::MaxFirstLineLength && firstLine.contains("CHATSYSTEMFILETRANSFER\t") &&
        !firstLine.contains("CHATSYSTEM\t")) {
        // One answer byte, or with resume words the offset held, then acknowledgements.
        static const QRegularExpression answers(QStringLiteral("^(|0|1|@\\d+\n)(\\+\\d+\n)*$"));
        for (const qint32 stream : {id, secondID}) {
            const QByteArray answer = run.bridge->sentOn(stream);
            fuzz::check(answer.startsWith("<html>") || answers.match(QString::fromLatin1(answer)).hasMatch(),
                        "an answer other than one byte, an offset or acknowledgements");
            fuzz::check(!answer.startsWith('@') || firstLine.contains("\tresume"), "an offset for a base offer");
        }
        fuzz::check(run.ui.boxes <= 4, "more than a question and one notice for each offer");
    }
    return 0;
}
