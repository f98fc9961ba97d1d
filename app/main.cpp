// The desktop app's entry point.

#include <QApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QStandardPaths>

#include "app/app_model.hpp"
#include "app/app_shell.hpp"
#include "app/notifier.hpp"
#include "app/production.hpp"
#include "core/system/undumpable.hpp"

int main(int argc, char** argv) {
    quorvane::makeUndumpable();
    // The helper admits a client only if all of its executable mappings are
    // root's files. The QML engine's JIT keeps its code in an anonymous
    // memfd, which the helper rightly refuses as code from nowhere, so the
    // app would never be let in: the pages run on the interpreter instead,
    // which is plenty for them. Set before the engine exists.
    qputenv("QV4_FORCE_INTERPRETER", "1");
    QApplication application(argc, argv);
    quorvane::app::nameApplication();
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("quorvane")));
    // Closing the window hides it; only the app's own quit ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    // A style that draws the same everywhere and takes the brand's palette.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    quorvane::app::SingleInstance instance(
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
        QStringLiteral("/quorvane-app.sock"));
    if (instance.handOff())
        return 0;

    quorvane::app::AppModel model(quorvane::app::productionEnvironment(), true);
    quorvane::app::AppShell shell(model);
    const quorvane::app::Notifier notifier(model, {});
    QObject::connect(&instance, &quorvane::app::SingleInstance::activationRequested, &shell,
                     &quorvane::app::AppShell::showWindow);
    // The login item starts the app in the tray.
    if (!shell.start(QApplication::arguments().contains(QStringLiteral("--hidden"))))
        return 1;
    return QApplication::exec();
}
