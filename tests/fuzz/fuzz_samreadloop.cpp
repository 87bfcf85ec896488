// Arbitrary SAM 2.0 bridge output through the read loop, cut into reads of varying size.
#include "FuzzSupport.h"

#include "sam/cConnectionI2P.h"

namespace {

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
    fuzz::ensureApplication();
    fuzz::FuzzUserInterface ui;
    const QByteArray bytes = fuzz::bytes(data, size);

    // The first byte decides how the rest is cut into reads.
    FeedableConnection connection(ui);
    qsizetype step = size > 0 ? 1 + data[0] : 1;
    for (qsizetype at = 1; at < bytes.size();) {
        connection.processIncomingBytes(bytes.mid(at, step));
        at += step;
        step = 1 + (step * 31 + 7) % 257;
    }
    return 0;
}
