// Looks at the real app model and window against the helper that really
// runs on this machine (the lab's, say), with the production paths:
//   app_live_probe <png file> [milliseconds to wait] [light|dark]
// It prints what the model shows and saves the window as a picture.

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <iostream>

#include "app/app_model.hpp"
#include "app/production.hpp"
#include "app/qml_engine.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    if (argc < 2) {
        std::cerr << "usage: app_live_probe <png file> [milliseconds] [light|dark]\n";
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const int wait = argc > 2 ? std::atoi(argv[2]) : 3000;
    const QString scheme = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("light");

    quorvane::app::AppModel model(quorvane::app::productionEnvironment(), true);
    QQmlApplicationEngine engine;
    quorvane::app::prepareQmlEngine(engine);
    engine.setInitialProperties(
        {{"model", QVariant::fromValue(&model)}, {"trayAvailable", true}, {"scheme", scheme}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvane/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
    window->show();

    int status = 1;
    QTimer::singleShot(wait, [&] {
        std::cout << "ready=" << model.ready() << " state=" << model.state().toStdString()
                  << " shown=" << model.connectionState().toStdString()
                  << " device=" << model.hasDevice()
                  << " locations=" << model.locationList()->listed().size() << " notice=\""
                  << model.notice().toStdString() << "\"\n"
                  << "description=\"" << model.connectionDescription().toStdString() << "\"\n";
        status = window->grabWindow().save(file) ? 0 : 1;
        QApplication::quit();
    });
    QApplication::exec();
    return status;
}
