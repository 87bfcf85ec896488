// Arbitrary bytes from the bridge on a SAM 3.1 stream we connect: the replies to HELLO and
// STREAM CONNECT, then the peer's data, through real loopback sockets.
// First byte: bit 0 the run starts with a good HELLO REPLY, bit 1 also with STREAM STATUS OK,
// so the fuzzer also works on what follows them.
#include "Sam31Fixture.h"

namespace {

using namespace SAM_Message_Types;

const QByteArray SessionReplies = "HELLO REPLY RESULT=OK VERSION=3.1\nSESSION STATUS RESULT=OK DESTINATION=" +
                                  testDestination(13).toLatin1() + "\n";
const QByteArray HelloReply = "HELLO REPLY RESULT=OK VERSION=3.1\n";
const QByteArray StatusOk = "STREAM STATUS RESULT=OK\n";

// What follows the second line: the peer's data once the stream is open.
QByteArray afterTwoLines(const QByteArray& script)
{
    const qsizetype first = script.indexOf('\n');
    const qsizetype second = first < 0 ? -1 : script.indexOf('\n', first + 1);
    return second < 0 ? QByteArray() : script.mid(second + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    fuzz::Reader in(fuzz::bytes(data, size));
    const quint8 flags = in.byte();
    const QByteArray prefix = (flags & 1) ? HelloReply + ((flags & 2) ? StatusOk : QByteArray()) : QByteArray();
    const QByteArray stream = prefix + in.rest();

    fuzz::Sam31Run run(true);
    // The first stream socket is the accept, hung up at once; the second is ours.
    fuzz::scriptedBridge().start(SessionReplies, false, {QByteArray(), stream});
    run.transport->doConnect();
    if (!pumpUntil([&] { return run.sessionUp; }, 5000))
        fuzz::fail("the session did not come up");
    const qint32 id = run.transport->doStreamConnect(testDestination(5));
    const auto ended = [&] {
        for (const auto& [result, stream] : run.statuses)
            if (stream == id && result != OK)
                return true;
        return run.closed.contains(id);
    };
    if (!pumpUntil(ended, 5000))
        fuzz::fail("the stream's end went unnoticed");

    QList<RESULT> outcomes;
    for (const auto& [result, stream] : run.statuses)
        if (stream == id)
            outcomes.append(result);
    fuzz::check(outcomes.size() == 1, "a connect answered more than once");
    if (outcomes.first() == OK) {
        fuzz::check(run.data == afterTwoLines(stream), "peer data lost or taken for a line");
        fuzz::check(run.closed == QList<qint32>{id}, "the opened stream's end was not reported once");
    } else {
        fuzz::check(run.data.isEmpty() && run.closed.isEmpty(), "data or an end for a refused connect");
    }
    run.checkKeyNeverLogged(fuzz::fixedPrivateKey());
    return 0;
}
