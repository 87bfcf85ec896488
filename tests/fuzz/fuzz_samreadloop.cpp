// Arbitrary bridge output through the reply analyser and the read loop.
// Run: fuzz_samreadloop -max_total_time=60
#include "base/UserInterface.h"
#include "sam/I2PSamMessageAnalyser.h"
#include "sam/cConnectionI2P.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace {

class CountingUserInterface : public cUserInterface
{
public:
    void showMessage(const MessageBox&) override { ++boxes; }
    void ask(const MessageBox&, QObject*, std::function<void(Button)>) override { ++boxes; }
    void askSaveFileName(const QString&, const QString&, QObject*, std::function<void(QString)>) override {}
    QObject* openFileSendWindow(cFileTransferSend*) override { return nullptr; }
    QObject* openFileReciveWindow(cFileTransferRecive*) override { return nullptr; }
    int boxes = 0;
};

class FeedableConnection : public cConnectionI2P
{
public:
    explicit FeedableConnection(cUserInterface& ui)
        : cConnectionI2P("127.0.0.1", "1", SAM_Message_Types::STREAM, "fuzz", SAM_Message_Types::BOTH, QString(), ui,
                         nullptr)
    {
    }
    using cConnectionI2P::processIncomingBytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_samreadloop";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    CountingUserInterface ui;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    I2PSamMessageAnalyser analyser(ui);
    analyser.analyseMessage(QString::fromLatin1(bytes));

    // The first byte decides how the rest is cut into reads.
    FeedableConnection connection(ui);
    qsizetype step = size > 0 ? 1 + data[0] : 1;
    for (qsizetype at = 1; at < bytes.size(); at += step) {
        connection.processIncomingBytes(bytes.mid(at, step));
        step = 1 + (step * 31 + 7) % 257;
    }
    return 0;
}
