#pragma once

// PalaverKit instances with their real main windows on one loopback bridge, for tests that
// drive the windows as a user does.

#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "gui/cMessageBoxUserInterface.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_MainWindow.h"
#include "protocol/cUser.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QToolBar>
#include <QtTest>

#include <memory>
#include <vector>

// One instance; the user-interface seam is scripted, or the application's own, with real
// boxes that wait for a real click.
struct WindowInstance
{
    TestAppDir dir;
    FakeUserInterface ui;
    cMessageBoxUserInterface realBoxes;
    std::unique_ptr<form_MainWindow> window;

    cCore* core() const { return window->getCore(); }
    QListWidget* list() const { return window->findChild<QListWidget*>("listWidget"); }
    QComboBox* selector() const { return window->findChild<QComboBox*>("comboBox"); }
    QString destination() const { return core()->getOwnDestination(); }

    QListWidgetItem* rowOf(const QString& destination) const
    {
        for (int i = 0; i < list()->count(); ++i)
            if (list()->item(i)->data(Qt::UserRole).toString() == destination)
                return list()->item(i);
        return nullptr;
    }

    void choose(const QString& state) const { selector()->setCurrentIndex(selector()->findText(state)); }

    void doubleClick(QListWidgetItem* row) const
    {
        const QPoint at = list()->visualItemRect(row).center();
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    QAction* toolBarAction(const QString& text) const
    {
        const auto actions = window->findChild<QToolBar*>("toolBar")->actions();
        for (QAction* a : actions)
            if (a->text() == text)
                return a;
        return nullptr;
    }
};

inline form_ChatWidget* chatWindowFor(const cUser* contact)
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        if (auto* chat = qobject_cast<form_ChatWidget*>(w); chat && chat->isVisible() && chat->contact() == contact)
            return chat;
    return nullptr;
}

inline bool reachable(const cUser* contact)
{
    return contact && contact->getConnectionStatus() == ONLINE && contact->getOnlineState() == USERONLINE;
}

// The bridge and the instances of one test function: a test class calls startBridge() in
// init() and closeAll() in cleanup().
class WindowBench
{
protected:
    void startBridge()
    {
        SamLoopbackBridge::Options options;
        options.closeNoticeDelayMs = 300;
        options.unreachableDelayMs = 200;
        options.helloTimeoutMs = 0;
        options.commandTimeoutMs = 0;
        bridge = std::make_unique<SamLoopbackBridge>(options);
        QVERIFY2(bridge->start(), qPrintable(bridge->errorString()));
    }

    void closeAll()
    {
        for (auto& i : instances)
            i->window->closeApplication();
        instances.clear();
        bridge.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A shown main window on SAM 2.0 under the session name `name` (also its title).
    WindowInstance& start(const QString& name, bool realBoxes = false)
    {
        auto instance = std::make_unique<WindowInstance>();
        instance->dir.setValue("Network/SamPort", bridge->port());
        instance->dir.setValue("Network/Destination", name);
        instance->dir.setValue("Network/SamVersion", "2.0");
        cUserInterface& ui = realBoxes ? static_cast<cUserInterface&>(instance->realBoxes) : instance->ui;
        instance->window = std::make_unique<form_MainWindow>(instance->dir.path(), ui);
        instance->window->setWindowTitle(name);
        instance->window->show();
        instances.push_back(std::move(instance));
        return *instances.back();
    }

    std::unique_ptr<SamLoopbackBridge> bridge;
    std::vector<std::unique_ptr<WindowInstance>> instances;
};
