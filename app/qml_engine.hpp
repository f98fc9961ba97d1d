#pragma once

// What every QML engine of the app needs before it loads the window: the
// types of Quorvane.App (AppModel, SetupModel, InterfaceLanguage), the
// modules' resource folder and the tinted symbols.

class QQmlEngine;

namespace quorvane::app {

void prepareQmlEngine(QQmlEngine& engine);

}  // namespace quorvane::app
