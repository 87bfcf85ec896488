#pragma once

// What PalaverKit adds to the chat protocol. Every tag here lies outside the base protocol's
// tag table, which a base-only peer drops without a word. Only the probe is ever sent to a
// peer that has not announced a feature; everything else goes only to peers that listed it
// in their answer (see cPeerFeatures).
namespace ProtocolExtensions {

// Request, no text: "which features do you speak?". Sent once per chat stream.
inline constexpr char FeatureProbeTag[] = "1100";
// Answer to the probe: the feature list (cPeerFeatures::ownList()).
inline constexpr char FeatureAnswerTag[] = "0100";
// Marker, text: a decimal message number. Stands right before the chat message it numbers,
// in the same send; the message packet itself is the base protocol's, unchanged.
inline constexpr char MessageNumberTag[] = "0101";
// Receipt, text: the decimal number of a message that is now in the receiver's history.
inline constexpr char MessageReceiptTag[] = "0102";
// Marker, text: the message's identity (1 to MaxIdentityLength letters, digits, '-' or '_').
// Stands right before the chat message, in the same send, like the number marker; the same
// identity comes with every copy of the message, on any stream, in any run of the program.
inline constexpr char MessageIdentityTag[] = "0103";
// Receipt, text: the identity of a message that is in the receiver's history (sent again for
// every copy, also for one the receiver had and did not show again).
inline constexpr char IdentityReceiptTag[] = "0104";
inline constexpr int MaxIdentityLength = 64;

// Words after the version in a file offer's first line. "utf8": the name is UTF-8.
inline constexpr char Utf8FileNameFlag[] = "utf8";
// "resume": the offer carries "id=<32 hex>" and "sha256=<64 hex>", and the receiver may answer
// with the offset it already holds; "again" continues an accepted transfer, "cancel" ends one.
// The words and the receiver's answers are described in filetransfer/ResumeIdentity.h.
inline constexpr char ResumeFlag[] = "resume";
inline constexpr char ResumeAgainFlag[] = "again";
inline constexpr char ResumeCancelFlag[] = "cancel";

} // namespace ProtocolExtensions
