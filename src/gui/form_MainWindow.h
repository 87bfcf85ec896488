#pragma once

#include <QMainWindow>
#include <QString>

class cCore;
class cUserInterface;

namespace Ui {
class form_MainWindow;
}

// The main window. It creates the one cCore and owns it: the core lives as long as the window.
// For now it shows the state selector with its start entries; the contact list, the actions
// and the tray icon are not built yet.
class form_MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // appDirectory holds application.ini; ui must outlive the window (the core uses it).
    form_MainWindow(const QString& appDirectory, cUserInterface& ui, QWidget* parent = nullptr);
    ~form_MainWindow() override;

private:
    void fillStartStates();

    Ui::form_MainWindow* form;
    cCore* core = nullptr;
};
