/*
 * Receives one offered file: asks the user, writes the bytes to a new partial file beside the
 * chosen target and renames it over the target once it is whole. The question runs through
 * askUserForAccept(), acceptAnswered(), saveNameChosen() and acceptInto(); from then on
 * StreamDataRecived() drives the transfer until finishOK() and complete(). `finished` marks the
 * end, so late events and answers fall through, and `attachedToCore` tells whether the core still
 * holds the transfer. A resumable transfer outlives its stream: interrupt() parks it and
 * continueOn() picks it up on the sender's next one.
 */
#include "filetransfer/cFileTransferRecive.h"

#include "base/SizeText.h"
#include "base/UserInterface.h"
#include "core/cCore.h"
#include "filetransfer/PartialFiles.h"
#include "filetransfer/TransferPeer.h"
#include "protocol/cUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace SAM_Message_Types;

cFileTransferRecive::cFileTransferRecive(cCore* Core, qint32 StreamID, QString FileName, quint64 FileSize,
                                         QString Destination)
    : Core(Core), FileSize(FileSize), FileName(FileName), StreamID(StreamID), Destination(std::move(Destination))
{
    if (Core)
        AppDirectory = Core->getAppDirectory();
    // Looked up before the first chatLine(), which writes nothing without a Contact. A null Core
    // is accepted here and leaves the transfer without one.
    if (Core && !this->Destination.isEmpty())
        Contact = Core->getUserByI2PDestination(this->Destination);
    PeerName = transferPeerName(Contact, this->Destination);
    chatLine(QStringLiteral("Incoming file: ") + nameAndSize());
}

cFileTransferRecive::~cFileTransferRecive()
{
    // An unfinished partial file never outlives its transfer.
    dropPartialFile();
    if (Dialog) {
        // Deleting the window emits destroyed(), which would otherwise call windowGone() on a
        // transfer that is itself being destroyed.
        disconnect(Dialog, nullptr, this, nullptr);
        delete Dialog.data();
    }
}

namespace {
constexpr QChar Ellipsis(0x2026);

// Where the user last saved a received file in this run.
QString& lastSaveFolder()
{
    // One value shared by all transfers, empty until a file has been accepted.
    static QString folder;
    return folder;
}

// Every hidden character of `text` (a surrogate pair counts once) as `replacement`.
QString replaceHidden(const QString& text, QChar replacement)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        char32_t code = c.unicode();
        // A valid pair is judged as one character. A surrogate without its partner goes on to the
        // single-character case below, where its category makes it hidden, so the result holds no
        // unpaired surrogates; proposedSaveName() needs that for leftInUtf8Bytes().
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (!cFileTransferRecive::isHiddenCharacter(code)) {
                out.append(c);
                out.append(text.at(i + 1));
            } else {
                out.append(replacement);
            }
            ++i;
            continue;
        }
        out.append(cFileTransferRecive::isHiddenCharacter(code) ? replacement : c);
    }
    return out;
}

// The grapheme boundary at or before `position` (0 when there is none), so a cut never
// splits a surrogate pair or takes a letter's accents away from it.
qsizetype boundaryAtOrBefore(const QString& text, qsizetype position)
{
    if (position >= text.size())
        return text.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(position);
    if (finder.isAtBoundary())
        return position;
    return qMax<qsizetype>(0, finder.toPreviousBoundary());
}

// The counterpart for the start of a tail: it moves forward, so the tail can become shorter than
// asked for but not longer.
qsizetype boundaryAtOrAfter(const QString& text, qsizetype position)
{
    if (position <= 0)
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(position);
    if (finder.isAtBoundary())
        return position;
    const qsizetype next = finder.toNextBoundary();
    return next < 0 ? text.size() : next;
}

int utf8Length(char32_t code)
{
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// The longest start of `text` that takes at most `maxBytes` in UTF-8, cut between graphemes.
// `text` holds no unpaired surrogates.
QString leftInUtf8Bytes(const QString& text, int maxBytes)
{
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size();
        const char32_t code = pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
        // Tested before adding: with room for 5 bytes and two characters of 3 bytes each, only the
        // first is taken.
        if (bytes + utf8Length(code) > maxBytes)
            break;
        bytes += utf8Length(code);
        i += pair ? 2 : 1;
    }
    // The byte count may stop between a letter and its combining accent; stepping back then drops
    // the letter too instead of changing it.
    return text.left(boundaryAtOrBefore(text, i));
}
} // namespace

// Decides by Unicode category. Line breaks and other controls are hidden, and so are format
// characters such as the right-to-left override, which can make a name read as a different one. An
// ordinary space is not.
bool cFileTransferRecive::isHiddenCharacter(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString cFileTransferRecive::proposedSaveName(const QString& offeredName)
{
    // Both separators count on every platform: "a/b\c.txt" gives "c.txt". With neither, both
    // searches return -1 and mid(0) keeps the whole name.
    const qsizetype cut = qMax(offeredName.lastIndexOf(QLatin1Char('/')), offeredName.lastIndexOf(QLatin1Char('\\')));
    QString name = offeredName.mid(cut + 1);
    // A leading dot would hide the file, and ".." must never reach a path.
    qsizetype dots = 0;
    while (dots < name.size() && name.at(dots) == QLatin1Char('.'))
        ++dots;
    name.remove(0, dots);
    // Done after the dots are removed: a hidden character in front of a dot becomes "_", so the
    // dot behind it does not end up leading the name.
    name = replaceHidden(name, QLatin1Char('_'));
    if (name.toUtf8().size() > MaxProposedNameLength) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // An ending of up to 16 characters, dot included, is kept whole and the name before it is
        // cut. A longer one is treated as part of the name and cut with it.
        const QString extension = dot >= 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
        const int room = MaxProposedNameLength - int(extension.toUtf8().size());
        name = leftInUtf8Bytes(name.left(name.size() - extension.size()), room) + extension;
    }
    // Offers such as "..", "folder/" or an empty name have nothing left at this point.
    if (name.trimmed().isEmpty())
        name = QStringLiteral("received_file");
    return name;
}

QString cFileTransferRecive::shownName(const QString& offeredName)
{
    // A visible mark instead of removal, so the user can see that something stood there.
    const QString shown = replaceHidden(offeredName, QChar::ReplacementCharacter);
    if (shown.size() <= MaxShownNameLength)
        return shown;
    // The end tells what the file is; a third of the room keeps any usual extension.
    const qsizetype tail = MaxShownNameLength / 3;
    // The 1 is the ellipsis. With a limit of 90, the tail gets 30 and the head 59, and 59 + 1 + 30
    // is 90 again. Both cuts move towards the shorter piece, so the limit holds.
    const qsizetype head = MaxShownNameLength - 1 - tail;
    return shown.left(boundaryAtOrBefore(shown, head)) + Ellipsis +
           shown.mid(boundaryAtOrAfter(shown, shown.size() - tail));
}

QString cFileTransferRecive::saveFolder()
{
    // Checked at each call, as the remembered folder may have been deleted or unmounted since.
    if (!lastSaveFolder().isEmpty() && QFileInfo(lastSaveFolder()).isDir())
        return lastSaveFolder();
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return downloads;
    return QDir::homePath();
}

void cFileTransferRecive::forgetSaveFolder()
{
    lastSaveFolder().clear();
}

void cFileTransferRecive::chatLine(const QString& text)
{
    if (Contact)
        Contact->addTransferLine(text);
}

QString cFileTransferRecive::nameAndSize() const
{
    return shownName(FileName) + QStringLiteral(" (") + SizeText::bytes(FileSize) + QLatin1Char(')');
}

QString cFileTransferRecive::partialName(const QString& targetName, int attempt)
{
    // Attempt 0 for "film.mkv" gives "film.mkv.part", attempt 2 gives "film.mkv.2.part". Only the
    // name is shortened, so the attempts on a very long name still differ.
    const QString suffix =
        attempt == 0 ? QStringLiteral(".part") : QStringLiteral(".%1.part").arg(attempt);
    return leftInUtf8Bytes(targetName, MaxProposedNameLength - int(suffix.size())) + suffix;
}

void cFileTransferRecive::askUserForAccept()
{
    // `asking` stays set through the save dialog as well, so a second call cannot open another
    // question beside either of them.
    if (!attachedToCore || accepted || asking || finished)
        return;
    asking = true;

    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Question;
    // The title tells who offers it; the texts below stay as they always were.
    box.title = PeerName.isEmpty() ? QStringLiteral("Incoming file") : QStringLiteral("Incoming file from ") + PeerName;
    box.text = QStringLiteral("Incoming FileTransfer");
    box.informativeText = QStringLiteral("Do you want to accept it ?\nFileName: ") + shownName(FileName) +
                          QStringLiteral("\nFileSize: ") + SizeText::bytesExact(FileSize);
    box.buttons = cUserInterface::Yes | cUserInterface::No;
    box.defaultButton = cUserInterface::Yes;
    box.modal = true;
    Core->getUserInterface().ask(box, this, [this](cUserInterface::Button answer) { acceptAnswered(answer); });
}

void cFileTransferRecive::acceptAnswered(int answer)
{
    // The stream may have ended while the box was open. No answer is sent then, and the object is
    // released if nothing else holds it.
    if (!attachedToCore || finished) {
        asking = false;
        releaseIfUnused();
        return;
    }
    if (answer != cUserInterface::Yes) {
        asking = false;
        refuse();
        chatLine(QStringLiteral("You refused the file ") + nameAndSize());
        emit questionClosed();
        return;
    }
    // A yes sends nothing to the peer yet; that waits until a file could really be created.
    Core->getUserInterface().askSaveFileName(QStringLiteral("File Save"),
                                             QDir(saveFolder()).filePath(proposedSaveName(FileName)), this,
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
    // An empty path means no file was chosen, which counts as a refusal.
    if (path.isEmpty()) {
        refuse();
        chatLine(QStringLiteral("You refused the file ") + nameAndSize());
        return;
    }

    QString target = path;
    const QFileInfo chosen(path);
    // A link is replaced where it points, as writing through it would.
    if (chosen.isSymLink()) {
        // Empty for a link whose target does not exist; the place the link names is used then, so
        // the file is created there and the link stays.
        const QString real = chosen.canonicalFilePath();
        target = real.isEmpty() ? chosen.symLinkTarget() : real;
    }
    const QFileInfo existing(target);
    // On Unix, rename() needs rights on the folder, not on the file it replaces, so a
    // write-protected file would be overwritten without this test. A target that does not exist
    // yet passes.
    if (existing.exists() && (!existing.isFile() || !existing.isWritable())) {
        refuseUnwritable(path, QStringLiteral("It exists and is not a file that can be written."));
        return;
    }
    QString error;
    std::unique_ptr<QFile> file = createPartialFile(target, &error);
    if (!file) {
        refuseUnwritable(path, error);
        return;
    }
    // What replaces a file keeps its permissions.
    if (existing.exists())
        file->setPermissions(existing.permissions());
    // `accepted`, the open partial file and TargetPath are set together, before the peer gets its
    // answer; the data and completion code relies on all three.
    FileForRecive = std::move(file);
    TargetPath = target;
    accepted = true;
    // Only a transfer with a resume identity is recorded. The entry goes again in
    // dropPartialFile() or complete(), and stays when the program ends during an interruption.
    if (resume.isPresent())
        PartialFiles::add(AppDirectory, FileForRecive->fileName());
    lastSaveFolder() = QFileInfo(path).absolutePath();
    // "0" accepts and "1", sent by refuse(), declines. It goes out after the partial file is open,
    // so the bytes that follow have somewhere to go.
    Core->doStreamSend(StreamID, QStringLiteral("0"));
    Dialog = Core->getUserInterface().openFileReciveWindow(this);
    if (Dialog)
        connect(Dialog, &QObject::destroyed, this, &cFileTransferRecive::windowGone);

    // Nothing to wait for: a real bridge tells the peer about a close only much later.
    if (FileSize == 0)
        finishOK();
}

// Uses the target's own folder, which keeps the later rename() within one directory. Returns null
// with `error` set when no file could be created.
std::unique_ptr<QFile> cFileTransferRecive::createPartialFile(const QString& target, QString* error) const
{
    const QFileInfo info(target);
    const QDir folder = info.absoluteDir();
    for (int attempt = 0; attempt < PartialNameAttempts; ++attempt) {
        auto file = std::make_unique<QFile>(folder.filePath(partialName(info.fileName(), attempt)));
        // Created new or not at all: never through a file or a link that is already there.
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file;
        // If the name is free, something other than a clash stopped open(), such as missing
        // rights, and another name would not help. exists() follows links, so a dangling link is
        // recognised as taken only by isSymLink().
        const QFileInfo taken(file->fileName());
        if (!taken.exists() && !taken.isSymLink()) {
            *error = file->errorString();
            return nullptr;
        }
    }
    *error = QStringLiteral("Every name tried for the partial file beside it is taken.");
    return nullptr;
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
            // Set before the close, so that a close reported back to this object is ignored.
            finished = true;
            Core->doStreamClose(StreamID);
        }
        return;
    }
    if (!FileForRecive)
        return;
    // Bytes beyond the offered size are cut off: with 10 missing and 25 arriving, 10 are written.
    // This also keeps the count at or below FileSize, so the unsigned subtraction does not wrap on
    // the next call.
    const qint64 take = qint64(qMin<quint64>(quint64(data.size()), FileSize - allreadyRecivedSize));
    // The flush hands the bytes to the system at once, so a full disk shows up here and the count
    // covers only what was passed on.
    if (FileForRecive->write(data.constData(), take) != take || !FileForRecive->flush()) {
        failToWrite(FileForRecive->errorString());
        return;
    }
    allreadyRecivedSize += quint64(take);
    unsyncedBytes += quint64(take);
    if (resume.isPresent()) {
        // Hashed in order of arrival. The state lives on through an interruption, so the partial
        // file need not be read again; it stays right only while a resumed stream starts exactly
        // at allreadyRecivedSize.
        hash.addData(QByteArrayView(data.constData(), take));
        // The last byte is left out: finishOK() acknowledges it, and only after comparing the
        // hash.
        if (allreadyRecivedSize - lastAck >= AckStep && allreadyRecivedSize != FileSize) {
            lastAck = allreadyRecivedSize;
            Core->doStreamSend(StreamID, ResumeIdentity::ackWord(allreadyRecivedSize));
        }
    }
    if (unsyncedBytes >= WritebackStep) {
        unsyncedBytes = 0;
#ifdef Q_OS_LINUX
        // Starts writing what is there without waiting for it, so the wait for the disk at
        // the end covers the last step only, not the whole file.
        ::sync_file_range(FileForRecive->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
    emit event_allreadyRecivedSizeChanged(allreadyRecivedSize);
    // The slots of the signal just emitted may have detached the transfer, hence the second look
    // at attachedToCore.
    if (allreadyRecivedSize == FileSize && attachedToCore)
        finishOK();
}

void cFileTransferRecive::StreamStatusRecived(RESULT result)
{
    if (!attachedToCore || result == OK || finished)
        return;
    if (resumable() && allreadyRecivedSize != FileSize) {
        interrupt();
        return;
    }
    // The core closes the stream and drops us.
    finished = true;
    dropPartialFile();
    if (accepted)
        chatLine(QStringLiteral("Receiving the file ") + nameAndSize() +
                 QStringLiteral(" failed: the connection broke; the incomplete file was deleted"));
    else
        chatLine(QStringLiteral("The offer of the file ") + nameAndSize() + QStringLiteral(" was withdrawn"));
    emit event_FileReciveError();
}

void cFileTransferRecive::StreamClosedRecived(RESULT result)
{
    Q_UNUSED(result)
    if (!attachedToCore || finished)
        return;
    if (resumable() && allreadyRecivedSize != FileSize) {
        interrupt();
        return;
    }
    finished = true;
    if (!accepted) {
        chatLine(QStringLiteral("The offer of the file ") + nameAndSize() + QStringLiteral(" was withdrawn"));
        return;
    }
    // A close before the last byte is taken as the sender's cancel, unlike the error result in
    // StreamStatusRecived(), which is reported as a broken connection.
    if (allreadyRecivedSize != FileSize) {
        dropPartialFile();
        chatLine(QStringLiteral("The sender cancelled the file ") + nameAndSize() +
                 QStringLiteral("; the incomplete file was deleted"));
        emit event_FileReciveAbort();
        return;
    }
    complete(Core->getUserInterface());
}

void cFileTransferRecive::abbortFileRecive()
{
    if (finished)
        return;
    finished = true;
    // Read and cleared in one step, as the old value is still needed below.
    const bool wasInterrupted = std::exchange(interrupted, false);
    dropPartialFile();
    chatLine(QStringLiteral("You cancelled receiving the file ") + nameAndSize());
    if (attachedToCore) {
        // An interrupted transfer has no stream to close (StreamID is 0), so the core is told to
        // drop the object itself.
        if (wasInterrupted)
            Core->removeFileRecive(this);
        else
            Core->doStreamClose(StreamID);
    }
}

bool cFileTransferRecive::holdsTransfer(const QString& destination, const QByteArray& id) const
{
    // The id alone is not enough: it must come from the destination that made the first offer.
    return resumable() && attachedToCore && destination == Destination && id == resume.id;
}

QString cFileTransferRecive::interruptedText() const
{
    return QStringLiteral("Interrupted \u2014 continues when %1 is back")
        .arg(PeerName.isEmpty() ? QStringLiteral("the sender") : PeerName);
}

QString cFileTransferRecive::partialPath() const
{
    return FileForRecive ? FileForRecive->fileName() : QString();
}

// Parks the transfer. The partial file stays open, the count and hash stay as they are and
// `finished` stays false, so continueOn() can go on at the next byte.
void cFileTransferRecive::interrupt()
{
    interrupted = true;
    // The stream is gone; the next one is the sender's to open.
    StreamID = 0;
    if (FileForRecive)
        FileForRecive->flush();
    chatLine(QStringLiteral("Receiving the file ") + nameAndSize() + QStringLiteral(" was interrupted at ") +
             SizeText::bytes(allreadyRecivedSize) + QStringLiteral("; it continues when ") +
             (PeerName.isEmpty() ? QStringLiteral("the sender") : PeerName) + QStringLiteral(" is back"));
    emit event_FileReciveInterrupted(interruptedText());
}

void cFileTransferRecive::continueOn(qint32 ID, quint64 size, const ResumeIdentity& offer)
{
    // The sender may open a new stream while the old one still looks alive here; that one is then
    // closed below. After an interruption there is none.
    const qint32 old = interrupted ? 0 : StreamID;
    // Ours before the old stream closes, so closing it does not drop the transfer.
    StreamID = ID;
    if (old != 0)
        Core->doStreamClose(old);
    // Handled before the comparison of size and hash, so a cancel does not depend on either.
    if (offer.kind == ResumeIdentity::Kind::Cancel) {
        finished = true;
        interrupted = false;
        dropPartialFile();
        chatLine(QStringLiteral("The sender cancelled the file ") + nameAndSize() +
                 QStringLiteral("; the incomplete file was deleted"));
        Core->doStreamSend(ID, QStringLiteral("1"));
        Core->doStreamClose(ID);
        emit event_FileReciveAbort();
        return;
    }
    // The same id with another size or hash means the bytes on disk belong to a different file;
    // going on would end in a failed check.
    if (size != FileSize || offer.sha256 != resume.sha256) {
        endResume(QStringLiteral("the sender offered it again as a different file"));
        return;
    }
    // Counts resumes in a row that found no new bytes. Resumed at 500 and again at 500 gives 1;
    // the next one at 800 sets it back to 0. `resumedBefore` keeps the first resume from counting.
    resumesWithoutProgress = resumedBefore && allreadyRecivedSize == sizeAtLastResume ? resumesWithoutProgress + 1 : 0;
    if (resumesWithoutProgress >= MaxResumesWithoutProgress) {
        endResume(QStringLiteral("the sender started it again %1 times without sending more of it")
                      .arg(resumesWithoutProgress));
        return;
    }
    resumedBefore = true;
    sizeAtLastResume = allreadyRecivedSize;
    interrupted = false;
    // The offset word sent next already reports this count, so the next acknowledgement is due
    // AckStep bytes later.
    lastAck = allreadyRecivedSize;
    Core->doStreamSend(ID, ResumeIdentity::offsetWord(allreadyRecivedSize));
    chatLine(QStringLiteral("Receiving the file ") + nameAndSize() + QStringLiteral(" continues at ") +
             SizeText::bytes(allreadyRecivedSize));
    emit event_FileReciveResumed();
    if (allreadyRecivedSize == FileSize)
        finishOK();
}

void cFileTransferRecive::endResume(const QString& why)
{
    finished = true;
    interrupted = false;
    // `ui` and `box` are fetched while the core still holds the transfer; after the stream is
    // closed, Core is not used again.
    cUserInterface& ui = Core->getUserInterface();
    const bool box = Core->allowPeerBox(Destination);
    dropPartialFile();
    Core->log(QStringLiteral("<-- Stream %1: file %2 ended: %3 -->\n").arg(StreamID).arg(nameAndSize(), why));
    chatLine(QStringLiteral("Receiving the file ") + nameAndSize() + QStringLiteral(" ended: ") + why +
             QStringLiteral("; the incomplete file was deleted"));
    Core->doStreamSend(StreamID, QStringLiteral("1"));
    Core->doStreamClose(StreamID);
    emit event_FileReciveSaveFailed();
    // Without the core's permission for a box, the log, the chat line and the signal are all that
    // report the end.
    if (!box)
        return;
    cUserInterface::MessageBox message;
    message.icon = cUserInterface::Icon::Warning;
    message.text = QStringLiteral("cFileTransferRecive(Resume)");
    message.informativeText = QStringLiteral("Receiving the file ") + nameAndSize() + QStringLiteral(" ended: ") + why +
                              QStringLiteral(".\nThe incomplete file was deleted.");
    ui.showMessage(message);
}

void cFileTransferRecive::detachFromCore()
{
    if (!attachedToCore)
        return;
    attachedToCore = false;
    // Interrupted when the program ends: the partial file stays (and stays recorded) for the
    // user to decide on.
    if (interrupted) {
        // `finished` skips the block below, which would delete the file. Closing and resetting
        // without remove() also leaves the destructor's dropPartialFile() nothing to delete.
        finished = true;
        if (FileForRecive)
            FileForRecive->close();
        FileForRecive.reset();
    }
    // Dropped before the last byte (the core went away): no incomplete file stays behind.
    if (!finished) {
        finished = true;
        dropPartialFile();
    }
    releaseIfUnused();
}

void cFileTransferRecive::finishOK()
{
    // Set before the stream is closed, so a close reported back does not complete the file a
    // second time.
    finished = true;
    // Taken before the close, during which the core may let go of this object; complete() gets it
    // as an argument for that reason.
    cUserInterface& ui = Core->getUserInterface();
    // The sender ends on this word for the last byte; a damaged file gets none.
    if (resume.isPresent() && hash.result().toHex() == resume.sha256)
        Core->doStreamSend(StreamID, ResumeIdentity::ackWord(FileSize));
    Core->doStreamClose(StreamID);
    complete(ui);
}

// The order matters: flush, sync, close, compare the hash, rename. The target is untouched until
// the rename, so a failure before it costs only the partial file.
void cFileTransferRecive::complete(cUserInterface& ui)
{
    if (!FileForRecive)
        return;
    QFile& partial = *FileForRecive;
    bool written = partial.flush();
    QString reason = partial.errorString();
#ifdef Q_OS_UNIX
    // On disk before it takes the old file's place: a crash just after the rename must not
    // leave an empty file where the old one was.
    if (written && ::fsync(partial.handle()) != 0) {
        written = false;
        reason = QString::fromLocal8Bit(std::strerror(errno));
    }
#endif
    partial.close();
    if (!written || partial.error() != QFileDevice::NoError) {
        // If `written` is still true, the error arose in closing and the file's own message
        // applies; otherwise the reason kept from the flush or sync does.
        failToWrite(written ? partial.errorString() : reason, &ui);
        return;
    }
    if (resume.isPresent() && hash.result().toHex() != resume.sha256) {
        // This destroys the object `partial` refers to; only TargetPath may be used from here on.
        dropPartialFile();
        chatLine(QStringLiteral("The file ") + nameAndSize() +
                 QStringLiteral(" arrived damaged (it is not the file that was offered); it was deleted"));
        emit event_FileReciveSaveFailed();
        cUserInterface::MessageBox box;
        box.icon = cUserInterface::Icon::Warning;
        box.text = QStringLiteral("cFileTransferRecive(Check)");
        box.informativeText = QStringLiteral("The received file does not match the file that was offered:\n") +
                              TargetPath + QStringLiteral("\nIt was deleted; nothing else was changed.");
        ui.showMessage(box);
        return;
    }
    // Taken off the record before the rename: if that fails, the file kept under the partial name
    // is whole and no longer listed as unfinished.
    PartialFiles::remove(AppDirectory, partial.fileName());
    // rename() replaces the target in one step: there is always either the old or the new file.
    if (std::rename(QFile::encodeName(partial.fileName()).constData(), QFile::encodeName(TargetPath).constData()) !=
        0) {
        // errno is read before another call can change it, and the name before reset() destroys
        // `partial`.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        const QString kept = partial.fileName();
        // Let go without remove(): all the bytes arrived, so the user keeps them under the partial
        // name.
        FileForRecive.reset();
        chatLine(QStringLiteral("The file ") + nameAndSize() + QStringLiteral(" was received but could not be saved as ") +
                 TargetPath + QStringLiteral("; it was kept as ") + kept);
        emit event_FileReciveSaveFailed();
        cUserInterface::MessageBox box;
        box.icon = cUserInterface::Icon::Warning;
        box.text = QStringLiteral("cFileTransferRecive(FileSave)");
        box.informativeText = QStringLiteral("The file was received whole but could not be saved as:\n") + TargetPath +
                              QStringLiteral("\n") + why + QStringLiteral("\nIt was kept as:\n") + kept;
        ui.showMessage(box);
        return;
    }
    FileForRecive.reset();
    chatLine(QStringLiteral("Received the file ") + nameAndSize() + QStringLiteral(", saved as ") + TargetPath);
    emit event_FileRecivedFinishedOK();
}

// Does nothing without a partial file, and the reset at its end makes a repeated call harmless, so
// any ending may call it.
void cFileTransferRecive::dropPartialFile()
{
    if (!FileForRecive)
        return;
    if (resume.isPresent())
        PartialFiles::remove(AppDirectory, FileForRecive->fileName());
    FileForRecive->close();
    FileForRecive->remove();
    FileForRecive.reset();
}

void cFileTransferRecive::refuse()
{
    finished = true;
    Core->doStreamSend(StreamID, QStringLiteral("1"));
    // Looked at after the send: if that made the core let go, there is no stream left to close
    // from here.
    if (attachedToCore)
        Core->doStreamClose(StreamID);
}

void cFileTransferRecive::refuseUnwritable(const QString& path, const QString& reason)
{
    // Fetched before refuse() closes the stream, as in finishOK().
    cUserInterface& ui = Core->getUserInterface();
    refuse();
    chatLine(QStringLiteral("The file ") + nameAndSize() + QStringLiteral(" was refused: it could not be saved as ") +
             path);
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cFileTransferRecive(FileSave)");
    box.informativeText = QStringLiteral("The file could not be created:\n") + path + QStringLiteral("\n") + reason +
                          QStringLiteral("\nThe file transfer was refused.");
    ui.showMessage(box);
}

// complete() passes `shownBy` because it can run after the core has let go; without it the
// interface comes from Core, so the caller must still be attached.
void cFileTransferRecive::failToWrite(const QString& reason, cUserInterface* shownBy)
{
    finished = true;
    cUserInterface& ui = shownBy ? *shownBy : Core->getUserInterface();
    dropPartialFile();
    if (attachedToCore)
        Core->doStreamClose(StreamID);
    chatLine(QStringLiteral("Receiving the file ") + nameAndSize() + QStringLiteral(" failed: it could not be written; ") +
             QStringLiteral("the incomplete file was deleted"));
    emit event_FileReciveSaveFailed();
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cFileTransferRecive(FileWrite)");
    box.informativeText = QStringLiteral("Writing the received file failed:\n") + TargetPath + QStringLiteral("\n") +
                          reason + QStringLiteral("\nThe incomplete file was deleted; nothing else was changed.");
    ui.showMessage(box);
}

// Deletes the object once neither the core nor a window holds it. With a window still open,
// windowGone() does this later. deleteLater() lets the calls in progress return first.
void cFileTransferRecive::releaseIfUnused()
{
    // An open question goes with us (we are its context).
    if (!attachedToCore && !Dialog)
        deleteLater();
}

void cFileTransferRecive::windowGone()
{
    // While the core is attached, closing the window leaves the object alive; detachFromCore()
    // then finds no Dialog and releases it.
    if (!attachedToCore)
        deleteLater();
}
