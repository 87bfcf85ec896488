#pragma once

#include <QString>

// The widget style and style sheet the application starts with
// (General/current_Style and General/current_Style_sheet of application.ini).
namespace StartStyle {

// The style name to set: the configured one, or else one derived from the class name of
// the running style ("QMacStyle" gives "Macintosh (Aqua)", "QFusionStyle" gives "Fusion",
// a name not of the form Q...Style is taken as it is).
QString styleName(const QString& configuredStyle, const QString& runningStyleClass);

// appDirectory/qss/<sheetName>.qss read as Latin-1; empty when it cannot be read.
QString styleSheet(const QString& appDirectory, const QString& sheetName);

// Class name of the style the application runs with (the real one, also while a style
// sheet is set).
QString runningStyleClass();

// Applies both to the application. An unknown style name changes nothing.
void apply(const QString& appDirectory);

} // namespace StartStyle
