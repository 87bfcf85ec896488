#include "sam/SamTransportFactory.h"

#include "core/AppConfig.h"
#include "sam/cConnectionI2P.h"

cSamTransport* createSamTransport(const QString& appDirectory, cUserInterface& ui, QObject* socketParent)
{
    using namespace AppConfig;
    return new cConnectionI2P(readText(appDirectory, Network::SamHost), readText(appDirectory, Network::SamPort),
                              SAM_Message_Types::STREAM, readText(appDirectory, Network::Destination),
                              SAM_Message_Types::BOTH, readText(appDirectory, Network::SessionOptionString), ui,
                              socketParent);
}
