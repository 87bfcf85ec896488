#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// What lets an interrupted file transfer continue where it stopped, between peers that both
// announced the feature "resume" (cPeerFeatures::Resume). A peer that did not sees none of it.
//
// The offer. Flag words after the version in the offer's first line, each after a TAB, as
// "utf8" is (ProtocolExtensions::ResumeFlag and the words below):
//   resume  id=<32 hex digits>  sha256=<64 hex digits>  [again | cancel]
// The id names the transfer (random, made by the sender once); the hash is the SHA-256 of
// the whole file. "again": the receiver accepted this transfer before, the sender continues
// it. "cancel": the sender's user cancelled it, the receiver drops its partial file.
//
// The receiver's words, on the transfer stream (base answers "0" and "1" unchanged):
//   @<decimal>\n   it holds that many bytes of this transfer: send the rest from there
//   +<decimal>\n   after "0" or "@": so many bytes are written to its partial file
// The acknowledgements bound what the sender sends ahead of them (ResumeWindowBytes), and so
// what has to be sent again after an interruption.
struct ResumeIdentity
{
    enum class Kind { None, New, Again, Cancel };

    Kind kind = Kind::None;
    // The offer said "resume" but its words cannot be read: it is refused.
    bool malformed = false;
    QByteArray id;     // 32 lower-case hex digits
    QByteArray sha256; // 64 lower-case hex digits

    bool isPresent() const { return kind != Kind::None; }

    // A new identity with a random id and the file's hash (raw 32 bytes or 64 hex digits).
    static ResumeIdentity make(const QByteArray& sha256Hex);
    // Reads the flag words of an offer's first line (the words after the version).
    static ResumeIdentity parse(const QList<QByteArray>& flags);
    // The words that go after the version, each with its leading TAB; empty for Kind::None.
    QByteArray words() const;

    // What the receiver says after its answer, read by the sender from the stream.
    enum class Word { Incomplete, Accept, Refuse, Offset, Ack, Bad };
    // Takes the first word off `buffer`; *value is the number of an Offset or Ack.
    // Incomplete: more bytes are needed (the buffer is left as it is).
    static Word takeWord(QByteArray& buffer, quint64* value);
    static QByteArray offsetWord(quint64 offset);
    static QByteArray ackWord(quint64 written);

    // A receiver's word is never longer than this (a marker, 20 digits and "\n").
    static constexpr int MaxWordLength = 22;
};
