#pragma once

#include <QString>

class QObject;
class cSamTransport;
class cUserInterface;

// Builds the transport to the router's SAM bridge from the network settings of
// application.ini in appDirectory. socketParent becomes the parent of its sockets.
cSamTransport* createSamTransport(const QString& appDirectory, cUserInterface& ui, QObject* socketParent);
