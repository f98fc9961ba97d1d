#pragma once

// The production paths and collaborators of the app, in one place.

#include "app/app_model.hpp"

namespace quorvane::app {

// The installed app's environment: the helper's socket, the installation's
// Info.plist and translations, the deployment's website, the user's login
// item, languages and computer name. Needs a QCoreApplication.
AppEnvironment productionEnvironment();

// The names the desktop knows the app by: "Quorvane" (the tray item's title
// and id, the window's), the desktop entry com.quorvane.quorvane. Needs a
// QCoreApplication.
void nameApplication();

}  // namespace quorvane::app
