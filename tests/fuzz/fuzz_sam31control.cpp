// Arbitrary bytes from the bridge on the SAM 3.1 control socket, through real loopback sockets.
// First byte: bit 0 a key file exists, bit 1 it is damaged. The rest is what the bridge sends
// before it closes the connection.
#include "Sam31Fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    fuzz::Reader in(fuzz::bytes(data, size));
    const quint8 flags = in.byte();
    const QByteArray control = in.rest();

    fuzz::Sam31Run run((flags & 1) != 0);
    if ((flags & 3) == 3)
        run.dir.write(QString::fromLatin1(cConnectionSam31::KeyFileName), "not a key\n");
    fuzz::scriptedBridge().start(control, true, {});
    run.transport->doConnect();
    if (!pumpUntil([&] { return run.controlGone; }, 5000))
        fuzz::fail("the closed control connection went unnoticed");

    run.checkKeyNeverLogged(fuzz::fixedPrivateKey());
    QFile keyFile(run.dir.file(QString::fromLatin1(cConnectionSam31::KeyFileName)));
    if ((flags & 1) == 0 && keyFile.open(QIODevice::ReadOnly))
        run.checkKeyNeverLogged(keyFile.readAll().trimmed());
    if ((flags & 3) == 3 && keyFile.open(QIODevice::ReadOnly))
        fuzz::check(keyFile.readAll() == "not a key\n", "a damaged key file was replaced");
    return 0;
}
