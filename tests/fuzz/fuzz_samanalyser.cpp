// SAM 2.0 reply lines through the reply analyser, one line at a time as the read loop hands them.
#include "FuzzSupport.h"

#include "sam/I2PSamMessageAnalyser.h"

using namespace SAM_Message_Types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    fuzz::FuzzUserInterface ui;
    I2PSamMessageAnalyser analyser(ui);
    const QByteArray bytes = fuzz::bytes(data, size);

    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype newline = bytes.indexOf('\n', start);
        const qsizetype end = newline < 0 ? bytes.size() : newline + 1;
        const QString line = QString::fromLatin1(bytes.mid(start, end - start));
        start = end;

        const int boxesBefore = ui.boxes;
        const SAM_MESSAGE m = analyser.analyseMessage(line);
        fuzz::check(m.type >= HELLO_REPLY && m.type <= ERROR_IN_ANALYSE, "reply type out of range");
        fuzz::check((m.result >= OK && m.result <= PEER_NOT_FOUND) || m.result == RESULT_UNSET, "result out of range");
        fuzz::check(m.state == BUFFER_FULL || m.state == READY || m.state == STATE_UNSET, "state out of range");
        // At most the one ID of a line can be unreadable.
        fuzz::check(ui.boxes - boxesBefore <= 1, "more than one box for one line");
        fuzz::check(m.Size.size() <= line.size() && m.Destination.size() <= line.size() &&
                        m.Message.size() <= line.size(),
                    "a field longer than its line");
    }
    return 0;
}
