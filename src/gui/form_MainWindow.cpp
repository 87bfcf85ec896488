#include "gui/form_MainWindow.h"

#include "core/cCore.h"
#include "gui/StartStyle.h"

#include "ui_form_MainWindow.h"

#include <QIcon>

form_MainWindow::form_MainWindow(const QString& appDirectory, cUserInterface& ui, QWidget* parent)
    : QMainWindow(parent), form(new Ui::form_MainWindow)
{
    form->setupUi(this);
    StartStyle::apply(appDirectory);
    core = new cCore(appDirectory, ui);
    fillStartStates();
}

form_MainWindow::~form_MainWindow()
{
    delete core;
    delete form;
}

void form_MainWindow::fillStartStates()
{
    form->comboBox->addItem(QIcon(QStringLiteral(":/icons/yellow.png")), QStringLiteral("TryToConnect"));
    form->comboBox->addItem(QIcon(QStringLiteral(":/icons/red.png")), QStringLiteral("Offline"));
    form->comboBox->setCurrentIndex(0);
}
