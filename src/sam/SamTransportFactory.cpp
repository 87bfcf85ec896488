/*
 * Reads the bridge address, nickname, session options and protocol version from the settings and
 * builds the matching transport. Both ways of building one are prepared as lambdas: a fixed
 * version calls its own at once, anything else hands both to cAutoSamTransport.
 */
#include "sam/SamTransportFactory.h"

#include "base/AppConfig.h"
#include "base/UserInterface.h"
#include "sam/cAutoSamTransport.h"
#include "sam/cConnectionI2P.h"
#include "sam/cConnectionSam31.h"

cSamTransport* createSamTransport(const QString& appDirectory, cUserInterface& ui, QObject* socketParent)
{
    using namespace AppConfig;
    const QString host = readText(appDirectory, Network::SamHost);
    const QString port = readText(appDirectory, Network::SamPort);
    const QString nickname = readText(appDirectory, Network::Destination);
    const QString options = readText(appDirectory, Network::SessionOptionString);
    const QString version = readText(appDirectory, Network::SamVersion).trimmed();

    // Capturing the reference with [=] would copy the interface object itself, so a pointer is
    // captured. The automatic transport may call sam20 long after this function has returned,
    // hence ui must still exist then.
    auto* uiPointer = &ui;
    auto sam20 = [=]() -> cSamTransport* {
        return new cConnectionI2P(host, port, SAM_Message_Types::STREAM, nickname, SAM_Message_Types::BOTH, options,
                                  *uiPointer, socketParent);
    };
    auto sam31 = [=]() -> cSamTransport* {
        return new cConnectionSam31(host, port, nickname, options, appDirectory, *uiPointer);
    };

    if (version == QLatin1String("2.0"))
        return sam20();
    if (version == QLatin1String("3.1"))
        return sam31();
    // "AUTO" passes silently; any other text, an empty one included, is reported and then treated
    // as "auto".
    if (version.compare(QLatin1String("auto"), Qt::CaseInsensitive) != 0) {
        cUserInterface::MessageBox box;
        box.icon = cUserInterface::Icon::Warning;
        box.text = QStringLiteral("createSamTransport");
        box.informativeText = QStringLiteral("Network/SamVersion in application.ini is \"%1\"; known are \"2.0\", "
                                             "\"3.1\" and \"auto\". Using \"auto\".")
                                  .arg(version);
        ui.showMessage(box);
    }
    return new cAutoSamTransport(sam31, sam20);
}
