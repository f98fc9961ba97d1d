// Runs the QML page tests (tests/app/qml) against the real model and a
// stand-in helper.

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include "app/qml_engine.hpp"
#include "page_fixture.hpp"
#include "test_fonts.hpp"

class Setup : public QObject {
    Q_OBJECT
public slots:
    // Qt Quick Test calls this once the application exists and before it creates an engine; the
    // style has to be chosen before Qt Quick Controls is loaded.
    void applicationAvailable() {
        quorvane::app::testing::requireTestFonts();
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        quorvane::app::prepareQmlEngine(*engine);
        // The engine is the parent, so each engine has its own fixture and deletes it.
        engine->rootContext()->setContextProperty(QStringLiteral("fixture"),
                                                  new quorvane::app::testing::PageFixture(engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(app_pages, Setup)
#include "quick_test_main.moc"
