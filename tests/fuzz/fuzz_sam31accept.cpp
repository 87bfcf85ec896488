// Arbitrary bytes from the bridge on a SAM 3.1 STREAM ACCEPT socket: its replies, the first
// line (the peer's destination) and the data after it, through real loopback sockets.
// First byte: bit 0 the run starts with the usual HELLO and STREAM STATUS replies, so the
// fuzzer works on the destination line and what follows.
#include "Sam31Fixture.h"

namespace {

const QByteArray SessionReplies = "HELLO REPLY RESULT=OK VERSION=3.1\nSESSION STATUS RESULT=OK DESTINATION=" +
                                  testDestination(13).toLatin1() + "\n";
const QByteArray AcceptReplies = "HELLO REPLY RESULT=OK VERSION=3.1\nSTREAM STATUS RESULT=OK\n";

bool isBase64Destination(const QString& text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '~' ||
              u == '='))
            return false;
    }
    return !text.isEmpty();
}

// What follows the third line: the peer's data once the stream is open.
QByteArray afterThreeLines(const QByteArray& script)
{
    qsizetype pos = 0;
    for (int line = 0; line < 3; ++line) {
        const qsizetype newline = script.indexOf('\n', pos);
        if (newline < 0)
            return QByteArray();
        pos = newline + 1;
    }
    return script.mid(pos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    fuzz::Reader in(fuzz::bytes(data, size));
    const quint8 flags = in.byte();
    const QByteArray stream = ((flags & 1) ? AcceptReplies : QByteArray()) + in.rest();

    fuzz::Sam31Run run(true);
    fuzz::scriptedBridge().start(SessionReplies, false, {stream});
    run.transport->doConnect();
    const bool done = pumpUntil([&] { return run.acceptFailed || !run.closed.isEmpty(); }, 5000);
    if (!done)
        fuzz::fail("the accept socket's end went unnoticed");

    fuzz::check(run.connected.size() <= 1, "one accept socket gave more than one stream");
    if (!run.connected.isEmpty()) {
        fuzz::check(run.connected.first() < 0, "an accepted stream has a positive ID");
        fuzz::check(isBase64Destination(run.connectedFrom.first()), "a destination with foreign characters");
        fuzz::check(run.data == afterThreeLines(stream), "peer data lost or taken for a line");
        fuzz::check(run.closed == run.connected, "the accepted stream's end was not reported");
    } else {
        fuzz::check(run.data.isEmpty() && run.closed.isEmpty(), "data or an end without an accepted stream");
    }
    run.checkKeyNeverLogged(fuzz::fixedPrivateKey());
    return 0;
}
