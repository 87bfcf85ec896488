#include "filetransfer/cFileTransferRecive.h"

#include "base/UserInterface.h"
#include "core/cCore.h"

#include <QFile>

#include <utility>

using namespace SAM_Message_Types;

cFileTransferRecive::cFileTransferRecive(cCore* Core, qint32 StreamID, QString FileName, quint64 FileSize,
                                         QString Destination)
    : Core(Core), FileSize(FileSize), FileName(FileName), StreamID(StreamID), Destination(std::move(Destination))
{
}

cFileTransferRecive::~cFileTransferRecive()
{
    if (FileForRecive)
        FileForRecive->close();
    if (Dialog) {
        disconnect(Dialog, nullptr, this, nullptr);
        delete Dialog.data();
    }
}

namespace {
bool isControl(QChar c)
{
    return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0);
}
} // namespace

QString cFileTransferRecive::proposedSaveName(const QString& offeredName)
{
    const qsizetype cut = qMax(offeredName.lastIndexOf(QLatin1Char('/')), offeredName.lastIndexOf(QLatin1Char('\\')));
    QString name = offeredName.mid(cut + 1);
    // A leading dot would hide the file, and ".." must never reach a path.
    qsizetype dots = 0;
    while (dots < name.size() && name.at(dots) == QLatin1Char('.'))
        ++dots;
    name.remove(0, dots);
    for (QChar& c : name)
        if (isControl(c))
            c = QLatin1Char('_');
    if (name.size() > MaxProposedNameLength) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot >= 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
        name = name.left(MaxProposedNameLength - extension.size()) + extension;
    }
    if (name.trimmed().isEmpty())
        name = QStringLiteral("received_file");
    return name;
}

QString cFileTransferRecive::shownName(const QString& offeredName)
{
    QString shown = offeredName.left(MaxShownNameLength);
    for (QChar& c : shown)
        if (isControl(c))
            c = QChar::ReplacementCharacter;
    if (offeredName.size() > MaxShownNameLength)
        shown += QChar(0x2026);
    return shown;
}

void cFileTransferRecive::askUserForAccept()
{
    if (!attachedToCore || accepted || asking || finished)
        return;
    asking = true;

    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Question;
    box.text = QStringLiteral("Incoming FileTransfer");
    box.informativeText = QStringLiteral("Do you want to accept it ?\nFileName: ") + shownName(FileName) +
                          QStringLiteral("\nFileSize: ") + QString::number(FileSize) + QStringLiteral("  Bit");
    box.buttons = cUserInterface::Yes | cUserInterface::No;
    box.defaultButton = cUserInterface::Yes;
    box.modal = true;
    Core->getUserInterface().ask(box, this, [this](cUserInterface::Button answer) { acceptAnswered(answer); });
}

void cFileTransferRecive::acceptAnswered(int answer)
{
    if (!attachedToCore || finished) {
        asking = false;
        releaseIfUnused();
        return;
    }
    if (answer != cUserInterface::Yes) {
        asking = false;
        refuse();
        emit questionClosed();
        return;
    }
    Core->getUserInterface().askSaveFileName(QStringLiteral("File Save"),
                                             QStringLiteral("./") + proposedSaveName(FileName), this,
                                             [this](const QString& path) { saveNameChosen(path); });
}

void cFileTransferRecive::saveNameChosen(const QString& path)
{
    asking = false;
    // The stream ended while the user was deciding: nobody to answer, nothing to create.
    if (!attachedToCore || finished) {
        releaseIfUnused();
        return;
    }
    acceptInto(path);
    emit questionClosed();
}

void cFileTransferRecive::acceptInto(const QString& path)
{
    if (path.isEmpty()) {
        refuse();
        return;
    }

    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        refuseUnwritable(path, file->errorString());
        return;
    }
    FileForRecive = std::move(file);
    accepted = true;
    Core->doStreamSend(StreamID, QStringLiteral("0"));
    Dialog = Core->getUserInterface().openFileReciveWindow(this);
    if (Dialog)
        connect(Dialog, &QObject::destroyed, this, &cFileTransferRecive::windowGone);

    // Nothing to wait for: a real bridge tells the peer about a close only much later.
    if (FileSize == 0)
        finishOK();
}

void cFileTransferRecive::StreamDataRecived(QByteArray data)
{
    if (!attachedToCore || finished)
        return;
    // Before the user accepted, data goes nowhere; it cannot pile up either.
    if (!accepted) {
        bytesBeforeAnswer += quint64(data.size());
        if (bytesBeforeAnswer > MaxBytesBeforeAnswer) {
            Core->log(QStringLiteral("<-- Stream %1: more than %2 bytes before the file offer was answered; closed -->\n")
                          .arg(StreamID)
                          .arg(MaxBytesBeforeAnswer));
            finished = true;
            Core->doStreamClose(StreamID);
        }
        return;
    }
    if (!FileForRecive)
        return;
    const qint64 take = qint64(qMin<quint64>(quint64(data.size()), FileSize - allreadyRecivedSize));
    if (FileForRecive->write(data.constData(), take) != take || !FileForRecive->flush()) {
        failToWrite();
        return;
    }
    allreadyRecivedSize += quint64(take);
    emit event_allreadyRecivedSizeChanged(allreadyRecivedSize);
    if (allreadyRecivedSize == FileSize && attachedToCore)
        finishOK();
}

void cFileTransferRecive::StreamStatusRecived(RESULT result)
{
    if (!attachedToCore || result == OK || finished)
        return;
    // The core closes the stream and drops us.
    finished = true;
    dropPartialFile();
    emit event_FileReciveError();
}

void cFileTransferRecive::StreamClosedRecived(RESULT result)
{
    Q_UNUSED(result)
    if (!attachedToCore || finished)
        return;
    finished = true;
    if (!accepted)
        return;
    if (allreadyRecivedSize != FileSize) {
        dropPartialFile();
        emit event_FileReciveAbort();
        return;
    }
    FileForRecive->close();
    emit event_FileRecivedFinishedOK();
}

void cFileTransferRecive::abbortFileRecive()
{
    if (finished)
        return;
    finished = true;
    if (attachedToCore)
        Core->doStreamClose(StreamID);
    dropPartialFile();
}

void cFileTransferRecive::detachFromCore()
{
    if (!attachedToCore)
        return;
    attachedToCore = false;
    // Dropped before the last byte (the core went away): no incomplete file stays behind.
    if (!finished) {
        finished = true;
        dropPartialFile();
    }
    releaseIfUnused();
}

void cFileTransferRecive::finishOK()
{
    finished = true;
    Core->doStreamClose(StreamID);
    FileForRecive->close();
    emit event_FileRecivedFinishedOK();
}

void cFileTransferRecive::dropPartialFile()
{
    if (!FileForRecive)
        return;
    FileForRecive->close();
    FileForRecive->remove();
    FileForRecive.reset();
}

void cFileTransferRecive::refuse()
{
    finished = true;
    Core->doStreamSend(StreamID, QStringLiteral("1"));
    if (attachedToCore)
        Core->doStreamClose(StreamID);
}

void cFileTransferRecive::refuseUnwritable(const QString& path, const QString& reason)
{
    cUserInterface& ui = Core->getUserInterface();
    refuse();
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cFileTransferRecive(FileSave)");
    box.informativeText = QStringLiteral("The file could not be created:\n") + path + QStringLiteral("\n") + reason +
                          QStringLiteral("\nThe file transfer was refused.");
    ui.showMessage(box);
}

void cFileTransferRecive::failToWrite()
{
    finished = true;
    cUserInterface& ui = Core->getUserInterface();
    const QString path = FileForRecive->fileName();
    const QString reason = FileForRecive->errorString();
    dropPartialFile();
    if (attachedToCore)
        Core->doStreamClose(StreamID);
    emit event_FileReciveError();
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cFileTransferRecive(FileWrite)");
    box.informativeText = QStringLiteral("Writing the received file failed:\n") + path + QStringLiteral("\n") + reason +
                          QStringLiteral("\nincomplead File deleted");
    ui.showMessage(box);
}

void cFileTransferRecive::releaseIfUnused()
{
    // An open question goes with us (we are its context).
    if (!attachedToCore && !Dialog)
        deleteLater();
}

void cFileTransferRecive::windowGone()
{
    if (!attachedToCore)
        deleteLater();
}
