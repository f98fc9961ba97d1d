// Renders every page of the main window at its default size in light and
// dark, and in Arabic, offscreen, to PNG files for review:
// render_app_pages <output folder>.

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <iostream>
#include <tuple>

#include "app/qml_engine.hpp"
#include "fake_helper.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

struct Scene {
    const char* name;
    std::function<void(FakeHelper&)> helper;  // null: no helper at all
    std::function<void(AppModel&)> model;
    // What is done on the window once it is up; null for nothing.
    std::function<void(QQuickWindow&)> window = {};
};

// Called anew for each picture, so the connection's age is nearly the same in all of them, however
// long the whole run takes.
Snapshot connectedSnapshot() {
    auto snapshot = activatedSnapshot("connected");
    // One unavailable and one testing node, so that the pages have both kinds to show.
    snapshot.nodes.push_back(node("us-1", "New York", "United States", false));
    snapshot.nodes.push_back(node("t-1", "Lab", "Austria", true, true));
    // A city the locale data names, so the Arabic page shows it translated.
    snapshot.selectedNodeId = "nl-1";
    // 3,725 seconds are 1 hour, 2 minutes and 5 seconds, so no part of the duration is zero.
    snapshot.connectedAt = std::chrono::system_clock::now() - std::chrono::seconds(3'725);
    // 700 times 1,048,576; the upload below is 46 times the same.
    snapshot.download = 734'003'200;
    snapshot.upload = 48'234'496;
    return snapshot;
}

const std::vector<Scene> scenes = {
    {"setup", nullptr, [](AppModel&) {}},
    {"activation", [](FakeHelper& helper) { helper.snapshot = Snapshot{}; },
     [](AppModel& model) { model.setActivationCode("ABCD-1234"); }},
    {"connection", [](FakeHelper& helper) { helper.snapshot = connectedSnapshot(); },
     [](AppModel&) {}},
    {"connection-notice",
     [](FakeHelper& helper) {
         helper.snapshot = activatedSnapshot("disconnected");
         helper.script = [&helper](const Command& command) {
             if (command.operation == "status")
                 return Answer{};
             return Answer::with(Reply{.ok = false,
                                       .snapshot = helper.snapshot,
                                       .error = "This location is temporarily unavailable."});
         };
     },
     [](AppModel& model) { model.refresh(); }},
    // The tunnel ended and the kill switch holds: the page says why.
    {"connection-blocked",
     [](FakeHelper& helper) {
         helper.snapshot = activatedSnapshot("disconnected");
         helper.snapshot.message =
             "Traffic is blocked until the VPN is back. Disconnect to lift the block.";
     },
     [](AppModel&) {}},
    // The same with automatic reconnection off: nothing will bring the
    // tunnel back, and the page says what the user can do.
    {"connection-given-up",
     [](FakeHelper& helper) {
         helper.snapshot = activatedSnapshot("disconnected");
         helper.snapshot.message =
             "Traffic is blocked until the VPN is back. Disconnect to lift the block.";
         helper.snapshot.preferences.autoReconnect = false;
     },
     [](AppModel&) {}},
    // Lockdown while disconnected.
    {"connection-lockdown",
     [](FakeHelper& helper) {
         helper.snapshot = activatedSnapshot("disconnected");
         helper.snapshot.preferences.blockWhenDisconnected = true;
     },
     [](AppModel&) {}},
    {"settings", [](FakeHelper& helper) { helper.snapshot = connectedSnapshot(); },
     [](AppModel& model) { model.showDeviceSettings(); }},
    // The account's plan in the sidebar: a renewal and a complimentary
    // period, in the language's long date.
    {"account-plan",
     [](FakeHelper& helper) {
         helper.snapshot = connectedSnapshot();
         helper.snapshot.plan = PlanSummary{
             .status = "active",
             .periodEnd = SystemTime{std::chrono::seconds{4'105'166'400}},  // 2100-02-02
             .complimentaryUntil = SystemTime{std::chrono::seconds{4'107'672'000}}};
     },
     [](AppModel&) {}},
    // The locations to search, open with a query typed.
    {"search",
     [](FakeHelper& helper) {
         helper.snapshot = connectedSnapshot();
         helper.snapshot.nodes.push_back(node("nl-2", "Rotterdam", "Netherlands", false));
         helper.snapshot.nodes.push_back(node("de-2", "Berlin", "Germany"));
     },
     [](AppModel& model) { model.locationList()->setPinned("de-1", true); },
     [](QQuickWindow& window) {
         auto* search = window.findChild<QObject*>("locationSearch");
         if (search == nullptr) {
             std::cerr << "render_app_pages: no location search on the page\n";
             return;
         }
         QMetaObject::invokeMethod(search, "open");
         QTest::qWait(100);
         if (auto* field = window.findChild<QObject*>("locationSearchField"))
             field->setProperty("text", QStringLiteral("ne"));
     }},
    // The tallest connection page: a block with no try to come, and a notice.
    {"connection-given-up-notice",
     [](FakeHelper& helper) {
         helper.snapshot = activatedSnapshot("disconnected");
         helper.snapshot.message =
             "Traffic is blocked until the VPN is back. Disconnect to lift the block.";
         helper.snapshot.preferences.autoReconnect = false;
         helper.script = [&helper](const Command& command) {
             if (command.operation == "status")
                 return Answer{};
             return Answer::with(Reply{
                 .ok = false, .snapshot = helper.snapshot, .error = "The gateway is not ready."});
         };
     },
     [](AppModel& model) { model.refresh(); }},
    // Split tunnelling with a few apps chosen, one of them no longer
    // installed, over a short list of installed ones.
    {"split",
     [](FakeHelper& helper) {
         helper.snapshot = connectedSnapshot();
         helper.snapshot.preferences.splitMode = SplitMode::exclude;
         helper.snapshot.preferences.splitApps = {"org.mozilla.firefox", "com.valvesoftware.Steam",
                                                  "org.example.Retired"};
     },
     [](AppModel& model) { model.setPage("split"); }},
    // Connected with split tunnelling on: the box under the locations says so.
    {"connection-split",
     [](FakeHelper& helper) {
         helper.snapshot = connectedSnapshot();
         helper.snapshot.preferences.splitMode = SplitMode::exclude;
         helper.snapshot.preferences.splitApps = {"org.mozilla.firefox", "com.valvesoftware.Steam"};
     },
     [](AppModel&) {}},
    {"settings-saved",
     [](FakeHelper& helper) {
         helper.snapshot = connectedSnapshot();
         // Stores what it is sent, as the helper does.
         helper.script = [&helper](const Command& command) {
             if (command.preferences)
                 helper.snapshot.preferences = *command.preferences;
             return Answer::with(Reply{.ok = true, .snapshot = helper.snapshot});
         };
     },
     [](AppModel& model) {
         model.showDeviceSettings();
         model.settingsForm()->setIpv4Only(true);
         model.savePreferences();
     }},
};

bool render(const Scene& scene, const QString& scheme, const QString& language, const QDir& out) {
    Installation install;
    std::unique_ptr<FakeHelper> helper;
    if (scene.helper) {
        helper = std::make_unique<FakeHelper>(install.socketPath());
        scene.helper(*helper);
    }
    for (const auto& [id, name, more] :
         std::initializer_list<std::tuple<const char*, const char*, QByteArray>>{
             {"org.mozilla.firefox", "Firefox", "Name[de]=Firefox-Webbrowser\nIcon=firefox\n"},
             {"com.valvesoftware.Steam", "Steam", "Icon=steam\n"},
             {"org.gnome.Nautilus", "Files",
              "Name[de]=Dateien\nName[ar]=الملفات\nIcon=org.gnome.Nautilus\n"},
             {"org.libreoffice.LibreOffice.writer", "LibreOffice Writer",
              "Icon=libreoffice-writer\n"},
             {"org.telegram.desktop", "Telegram Desktop", "Icon=telegram\n"},
             {"com.spotify.Client", "Spotify", "Icon=com.spotify.Client\n"},
             {"org.gnome.Terminal", "Terminal", "Name[ar]=الطرفية\nIcon=org.gnome.Terminal\n"},
             {"thunderbird", "Thunderbird", "Icon=thunderbird\n"}})
        install.writeApp(id, name, more);
    auto environment = install.environment(quickTimeouts);
    environment.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
    environment.systemLanguages = {language};
    AppModel model(environment, false);
    bool polled = false;
    model.poll([&] { polled = true; });
    if (!QTest::qWaitFor([&] { return polled; }, 2000))
        return false;
    scene.model(model);
    QTest::qWait(100);

    QQmlApplicationEngine engine;
    quorvane::app::prepareQmlEngine(engine);
    engine.setInitialProperties({{"model", QVariant::fromValue(&model)}, {"scheme", scheme}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvane/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return false;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
    window->show();
    QTest::qWait(300);
    if (scene.window) {
        scene.window(*window);
        QTest::qWait(300);
    }
    const auto file = out.filePath(QStringLiteral("%1-%2%3.png")
                                       .arg(QString::fromUtf8(scene.name), scheme,
                                            language == "en" ? QString() : "-" + language));
    return window->grabWindow().save(file);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    if (argc != 2) {
        std::cerr << "usage: render_app_pages <output folder>\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    bool ok = true;
    // Every page at the window's default size, light and dark, and again
    // in Arabic, right to left, and in Hindi, whose script stands tallest.
    // QRV_RENDER_LANGUAGES="de ja" renders those, light, instead.
    const auto only = qEnvironmentVariable("QRV_RENDER_LANGUAGES").split(' ', Qt::SkipEmptyParts);
    // QRV_RENDER_SCENES="settings account-plan" renders only those.
    const auto scenesOnly =
        qEnvironmentVariable("QRV_RENDER_SCENES").split(' ', Qt::SkipEmptyParts);
    for (const auto& scene : scenes) {
        if (!scenesOnly.isEmpty() && !scenesOnly.contains(QString::fromUtf8(scene.name)))
            continue;
        if (!only.isEmpty()) {
            for (const auto& language : only)
                ok = render(scene, "light", language, out) && ok;
            continue;
        }
        for (const auto* scheme : {"light", "dark"})
            ok = render(scene, scheme, "en", out) && ok;
        ok = render(scene, "light", "ar", out) && ok;
        ok = render(scene, "light", "hi", out) && ok;
    }
    std::cout << "pages written to " << out.absolutePath().toStdString() << "\n";
    return ok ? 0 : 1;
}
