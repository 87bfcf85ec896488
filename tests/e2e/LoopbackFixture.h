#pragma once

#include "Destinations.h"
#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "protocol/cUser.h"
#include "sam/cDebugMessageManager.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

Q_DECLARE_METATYPE(SAM_Message_Types::RESULT)
Q_DECLARE_METATYPE(SamLoopbackBridge::Behaviour)

// The three ways an instance meets a bridge, as table columns "behaviour" and "samVersion":
// SAM 2.0 against the real router's behaviour and the documented one, and SAM 3.1.
inline void addBridgeRows()
{
    using Behaviour = SamLoopbackBridge::Behaviour;
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::newRow("sam 2.0, router") << Behaviour::Router << QStringLiteral("2.0");
    QTest::newRow("sam 2.0, documented") << Behaviour::Documented << QStringLiteral("2.0");
    QTest::newRow("sam 3.1") << Behaviour::Router << QStringLiteral("3.1");
}

// One PalaverKit instance: its own application directory, user interface and core.
struct Instance
{
    QString name;
    TestAppDir dir;
    FakeUserInterface ui;
    std::unique_ptr<cCore> core;

    QString destination() const { return core->getOwnDestination(); }
};

// A loopback bridge and the instances that talk through it.
struct LoopbackFixture
{
    std::unique_ptr<SamLoopbackBridge> bridge;
    std::vector<std::unique_ptr<Instance>> instances;

    // samVersion: Network/SamVersion of every instance ("2.0", "3.1" or "auto"); the bridge
    // answers both, behaviour applies to its 2.0 side.
    QString samVersion;
    // More application.ini values for every instance started from now on.
    QVariantMap settings;

    SamLoopbackBridge::Options options;
    // Where the bridge keeps SAM 2.0 names' destinations, so they survive a restart.
    QTemporaryDir keysDir;

    explicit LoopbackFixture(SamLoopbackBridge::Behaviour behaviour, const QString& samVersion = QStringLiteral("2.0"))
        : samVersion(samVersion)
    {
        options.behaviour = behaviour;
        options.keysFile = keysDir.filePath(QStringLiteral("destinations.keys"));
        options.closeNoticeDelayMs = 300;
        options.unreachableDelayMs = 200;
        options.helloTimeoutMs = 0;
        options.commandTimeoutMs = 0;
        options.verbose = true;
        bridge = std::make_unique<SamLoopbackBridge>(options);
        if (!bridge->start())
            qFatal("loopback bridge: %s", qPrintable(bridge->errorString()));
    }

    // The router goes away: the bridge stops, with every connection it had.
    void stopBridge()
    {
        options.port = bridge->port();
        bridge.reset();
    }

    // ... and comes back on the same port, with the same named destinations.
    void restartBridge()
    {
        bridge = std::make_unique<SamLoopbackBridge>(options);
        if (!bridge->start())
            qFatal("loopback bridge: %s", qPrintable(bridge->errorString()));
    }

    // Writes the network settings, then the fixture's `settings`, then `extra` ("Group/Key" =
    // value), and starts a core; it connects during construction.
    Instance& start(const QString& name, const QString& sessionOptions = QString(),
                    const QVariantMap& extra = QVariantMap())
    {
        auto instance = std::make_unique<Instance>();
        instance->name = name;
        instance->dir.setValue(QStringLiteral("Network/SamPort"), bridge->port());
        instance->dir.setValue(QStringLiteral("Network/Destination"), name);
        instance->dir.setValue(QStringLiteral("Network/SamVersion"), samVersion);
        if (!sessionOptions.isEmpty())
            instance->dir.setValue(QStringLiteral("Network/SessionOptionString"), sessionOptions);
        instance->dir.setValue(QStringLiteral("General/Debug_Max_Message_count"), 1000);
        for (const QVariantMap* values : std::initializer_list<const QVariantMap*>{&settings, &extra})
            for (auto it = values->cbegin(); it != values->cend(); ++it)
                instance->dir.setValue(it.key(), it.value());
        instance->core = std::make_unique<cCore>(instance->dir.path(), instance->ui);
        instances.push_back(std::move(instance));
        return *instances.back();
    }

    // Starts an instance and waits until it knows its own destination.
    Instance& startOnline(const QString& name, const QVariantMap& extra = QVariantMap())
    {
        Instance& i = start(name, QString(), extra);
        waitOnline(i);
        return i;
    }

    static void waitOnline(Instance& i)
    {
        QTRY_VERIFY_WITH_TIMEOUT(i.core->getOnlineStatus() == USERONLINE && !i.destination().isEmpty(), 5000);
    }

    // a adds b and opens the chat stream at once, as the reconnect timer's next tick would.
    static cUser* befriend(Instance& a, Instance& b, const QString& nick = QStringLiteral("friend"))
    {
        if (!a.core->addNewUser(nick, b.destination()))
            return nullptr;
        cUser* contact = a.core->getUserByI2PDestination(b.destination());
        a.core->getUserConnectThread()->update();
        return contact;
    }

    struct ChatPair
    {
        Instance* alice = nullptr;
        Instance* bob = nullptr;
        cUser* bobAtAlice = nullptr; // added by alice
        cUser* aliceAtBob = nullptr; // made by bob's core: alice is a stranger to him
    };

    // Starts alice and bob; alice adds bob and opens the chat; waits until each side's contact
    // is reachable. Callers check QTest::currentTestFailed() afterwards.
    void startChat(ChatPair& pair)
    {
        pair.alice = &startOnline(QStringLiteral("alice"));
        pair.bob = &startOnline(QStringLiteral("bob"));
        pair.bobAtAlice = befriend(*pair.alice, *pair.bob, QStringLiteral("Bob"));
        QVERIFY(pair.bobAtAlice);
        QTRY_VERIFY_WITH_TIMEOUT(reachable(pair.bobAtAlice), 5000);
        pair.aliceAtBob = pair.bob->core->getUserByI2PDestination(pair.alice->destination());
        QTRY_VERIFY_WITH_TIMEOUT(reachable(pair.aliceAtBob), 5000);
    }

    static bool reachable(const cUser* contact)
    {
        return contact && contact->getConnectionStatus() == ONLINE && contact->getOnlineState() == USERONLINE;
    }
};
