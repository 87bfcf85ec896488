#pragma once

#include "filetransfer/ResumeIdentity.h"
#include "sam/SamMessageTypes.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class cCore;
class cUser;
class cUserInterface;
class QFile;

// Receives one file offered by a peer: asks the user, lets them choose where to save,
// answers the sender, writes the bytes and deletes an incomplete file on error or abort.
//
// The bytes go to a partial file beside the chosen one (see partialName()), created new and
// never through an existing file or link; only a transfer of the whole announced size
// renames it over the chosen file, in one step. Any other end (the sender closes early, the
// stream fails, the user aborts, a write fails) removes the partial file alone: a file the
// user chose to replace keeps its bytes until the new ones are all there.
//
// Only what the user accepted is written: data before the answer "0" is dropped (a sender
// that pushes more than MaxBytesBeforeAnswer of it has its stream closed), and a sender
// sending more than it announced gets exactly the announced size written, the transfer
// finished and the stream closed. The save dialog proposes a plain name in the current
// directory (see proposedSaveName()). A file that cannot be created (no partial file beside
// it, or the chosen name is not a writable file) is refused with "1" and the user is told why.
// A write that fails (the disk is full) or a complete file that cannot be renamed into place
// ends the transfer with one box of its own (event_FileReciveSaveFailed()).
//
// The save dialog starts in the folder of the last file saved in this run, or else in the
// user's download folder, or else the home folder (see saveFolder()).
//
// What happens to the offer is written into the sender's chat, when the sender is on the
// contact list (cUser::addTransferLine): offered, refused, received, cancelled or failed,
// with the name and size.
//
// The question and the save dialog do not wait: their answers continue the work when they
// come. If the stream ends first, the transfer is dropped and released, which takes its
// question off the screen: nothing is sent and no file is created.
//
// Resume. An offer with a resume identity (ResumeIdentity; only from a peer we announced the
// feature to) makes the transfer one that survives its stream: when the stream ends before
// the last byte (reset, the router or either side going away), the partial file stays, the
// transfer waits in the core's list on no stream (isInterrupted()) and both the window and
// the chat say "Interrupted — continues when <peer> is back". The sender's next offer with
// the same id from the same peer continues it (continueOn()): no question, the answer is the
// offset held, and the rest is appended. While bytes come, the count written is acknowledged
// every AckStep bytes. At the end the whole file's SHA-256 must be the offered one; if not,
// the partial file is removed and the user told in one box. An offer that does not match what
// is held (other size or hash), or resumes more than MaxResumesWithoutProgress times without a
// byte more, ends the transfer (partial file removed, one line in the chat and in the log).
// The partial files of such transfers are recorded (PartialFiles) until they are complete or
// deleted; ending the program keeps them.
//
// Lifetime: as cFileTransferSend — after the core drops it (detachFromCore()) it gets no
// stream events, never touches the core again, and deletes itself (deleteLater) once its
// window is gone (at once if it has none).
class cFileTransferRecive : public QObject
{
    Q_OBJECT

public:
    // What an honest sender never sends before it has the answer; more breaks the stream.
    static constexpr quint64 MaxBytesBeforeAnswer = 1024 * 1024;

    // Destination: the peer's, so the core can ask one question per peer at a time.
    cFileTransferRecive(cCore* Core, qint32 StreamID, QString FileName, quint64 FileSize,
                        QString Destination = QString());
    ~cFileTransferRecive() override;

    void askUserForAccept();
    void StreamDataRecived(QByteArray data);
    void StreamStatusRecived(SAM_Message_Types::RESULT result);
    void StreamClosedRecived(SAM_Message_Types::RESULT result);

    qint32 getStreamID() const { return StreamID; }
    QString getFileName() const { return FileName; }
    quint64 getFileSize() const { return FileSize; }
    quint64 getAllreadyRecivedSize() const { return allreadyRecivedSize; }
    QString getDestination() const { return Destination; }
    // Who offers the file, for the windows: the contact's name, or the start of the
    // destination of a peer not on the list; empty when the offer names no destination.
    QString getPeerName() const { return PeerName; }
    // The question or its save dialog is on screen.
    bool isAsking() const { return asking; }
    // Neither accepted nor ended: the offer still waits for the user.
    bool isUnanswered() const { return !accepted && !finished; }

    void detachFromCore();

    // The identity of the offer, set by the core before it asks the user.
    void setResumeIdentity(const ResumeIdentity& identity) { resume = identity; }
    const ResumeIdentity& getResumeIdentity() const { return resume; }
    // Accepted with this id from this peer and not ended: an offer with the id continues here.
    bool holdsTransfer(const QString& destination, const QByteArray& id) const;
    // The sender offers the transfer again on stream ID, announcing `size`: answers with the
    // offset held and goes on, or ends the transfer (see above). The stream it ran on before,
    // if the core still had it, is closed.
    void continueOn(qint32 ID, quint64 size, const ResumeIdentity& offer);
    // Waits on no stream (getStreamID() is 0) for the sender to continue.
    bool isInterrupted() const { return interrupted; }
    // What the windows show while interrupted.
    QString interruptedText() const;
    // The partial file being written (empty when there is none).
    QString partialPath() const;
    static constexpr quint64 AckStep = 64 * 1024;
    static constexpr int MaxResumesWithoutProgress = 8;

    // Characters of a name that are never shown or saved as they are: control characters
    // (a line break could fake the lines below it), the invisible format characters
    // (bidirectional overrides, embeddings, isolates and direction marks, zero-width and
    // joining characters; an override makes "invoice<RLO>fdp.sh" read "invoicehs.pdf"), line
    // and paragraph separators, and unpaired surrogates.
    static bool isHiddenCharacter(char32_t c);

    // The name the save dialog proposes for an offered name: the last path component
    // (after the last "/" or "\\"), without leading dots, every hidden character as one "_",
    // at most MaxProposedNameLength bytes in UTF-8 (a file system's limit for one name; the
    // extension kept), "received_file" when nothing is left.
    static QString proposedSaveName(const QString& offeredName);
    static constexpr int MaxProposedNameLength = 255;
    // The offered name as the question and the transfer windows show it: every hidden
    // character as one U+FFFD, and at most MaxShownNameLength characters, cut in the middle
    // ("…") so the end with the extension stays.
    static QString shownName(const QString& offeredName);
    static constexpr int MaxShownNameLength = 100;
    // The name of the partial file for a file named `targetName`: targetName + ".part", or
    // with attempt > 0 targetName + ".<attempt>.part" (the next try when that name is taken),
    // the target's part shortened so the whole stays within MaxProposedNameLength bytes.
    static QString partialName(const QString& targetName, int attempt);
    // Names tried for the partial file before the transfer is refused.
    static constexpr int PartialNameAttempts = 100;

    // The folder the save dialog starts in: where the user last saved a file in this run,
    // or else the download folder, or else the home folder. forgetSaveFolder() goes back
    // to the start of a run (for tests).
    static QString saveFolder();
    static void forgetSaveFolder();

signals:
    // The question (and its save dialog) is off the screen: answered, or the offer is gone.
    void questionClosed();
    void event_allreadyRecivedSizeChanged(quint64 Size);
    void event_FileReciveError();
    void event_FileRecivedFinishedOK();
    void event_FileReciveAbort();
    // The bytes could not be written, or the complete file not put in place; the user has
    // been told why in a box, the window only closes.
    void event_FileReciveSaveFailed();
    // The stream ended before the last byte; the transfer waits for the sender (text: what the
    // windows show).
    void event_FileReciveInterrupted(QString text);
    // The sender continued it on a new stream.
    void event_FileReciveResumed();

public slots:
    void abbortFileRecive();

private:
    cCore* Core;
    QPointer<QObject> Dialog;
    quint64 FileSize;
    quint64 allreadyRecivedSize = 0;
    QString FileName;
    qint32 StreamID;
    QString Destination;
    QString PeerName;
    // The sender's contact, for the lines in its chat; none for a peer not on the list.
    QPointer<cUser> Contact;
    // The partial file while the transfer runs; renamed to TargetPath when complete.
    std::unique_ptr<QFile> FileForRecive;
    QString TargetPath;
    bool attachedToCore = true;
    QString AppDirectory;
    ResumeIdentity resume;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    bool interrupted = false;
    quint64 lastAck = 0;
    bool resumedBefore = false;
    quint64 sizeAtLastResume = 0;
    int resumesWithoutProgress = 0;

    bool resumable() const { return resume.isPresent() && accepted && !finished; }
    void interrupt();
    void endResume(const QString& why);
    void finishOK();
    // Puts the complete partial file in place of the target; `ui` tells about a failure
    // (the transfer may have left the core already).
    void complete(cUserInterface& ui);
    void dropPartialFile();
    std::unique_ptr<QFile> createPartialFile(const QString& target, QString* error) const;
    void refuse();
    void refuseUnwritable(const QString& path, const QString& reason);
    void failToWrite(const QString& reason, cUserInterface* shownBy = nullptr);
    void releaseIfUnused();
    void windowGone();
    void acceptAnswered(int answer);
    void saveNameChosen(const QString& path);
    void acceptInto(const QString& path);
    void chatLine(const QString& text);
    // The name as the chat line shows it, with the size.
    QString nameAndSize() const;

    bool accepted = false;
    bool finished = false;
    // The question or the save dialog is on screen.
    bool asking = false;
    quint64 bytesBeforeAnswer = 0;
    // Written since the disk was last asked to write the partial file out.
    quint64 unsyncedBytes = 0;
    static constexpr quint64 WritebackStep = 1024 * 1024;
};
