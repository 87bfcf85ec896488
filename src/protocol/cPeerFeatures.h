#pragma once

#include <QByteArray>
#include <QString>

// The features a peer announced in its answer to the feature probe, for one chat stream.
//
// The list on the wire is a version number and feature names, separated by single spaces:
// "1 receipts utf8names message-ids". Names this build does not know are skipped, so later
// features can join the list; a later list version keeps this grammar. An answer that is longer than
// MaxAnswerLength or breaks the grammar announces nothing: the peer is then treated as one
// that speaks only the base protocol.
class cPeerFeatures
{
public:
    enum Feature {
        Receipts = 0x1,          // numbers its chat messages and acknowledges ours
        Utf8FileNames = 0x2,     // reads file-offer names in UTF-8
        MessageIdentities = 0x4, // gives its chat messages identities that outlive the stream,
                                 // acknowledges ours by them and shows each identity once
        ResumeFiles = 0x8,       // continues interrupted file transfers (ResumeIdentity)
    };

    static constexpr int MaxAnswerLength = 256;

    // What this build announces.
    static QString ownList();
    static cPeerFeatures parse(const QByteArray& answer);

    bool has(Feature feature) const { return (flags & feature) != 0; }
    bool isEmpty() const { return flags == 0; }

private:
    int flags = 0;
};
