// The desktop app at rest: resident memory after start, and CPU time and
// wake-ups over a stretch of idle polling, next to the same figures for a
// minimal Qt Quick window measured in the same run.
//
//   bench_app_idle [seconds of idle, default 60] [helper state, default connected]
//
// Both run as child processes of this one, offscreen. The app child is the
// real AppModel and window polling a stand-in helper that this process
// serves on a temp socket, once a second as in production. Build with the
// release preset for real numbers (the dev preset's sanitizers multiply
// time and memory).

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/symbol_provider.hpp"
#include "tests/app/fake_helper.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

struct Sample {
    double rssMiB = 0;
    double cpuSeconds = 0;
    long long wakeups = 0;  // context switches, voluntary and not
};

Sample sample(qint64 pid) {
    Sample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        long long value = 0;
        fields >> key >> value;
        if (key == "VmRSS:")
            s.rssMiB = static_cast<double>(value) / 1024.0;
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            s.wakeups += value;
        }
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may itself hold spaces.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return s;
}

int runBaseline(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(
        "import QtQuick\nWindow { width: 860; height: 690; visible: true;"
        " Rectangle { anchors.fill: parent; color: \"#f7faf2\" } }");
    return QGuiApplication::exec();
}

int runApp(int argc, char** argv, const QString& folder) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    Installation install(folder);
    auto environment = install.environment(ServiceTimeouts{});
    environment.pollInterval = std::chrono::milliseconds(1'000);
    AppModel model(environment, true);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QStringLiteral("symbol"), new SymbolProvider);
    engine.setInitialProperties({{"model", QVariant::fromValue(&model)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvane/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    qobject_cast<QQuickWindow*>(engine.rootObjects().front())->show();
    return QGuiApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--baseline")
        return runBaseline(argc, argv);
    if (argc >= 3 && std::string(argv[1]) == "--app")
        return runApp(argc, argv, argv[2]);

    QCoreApplication application(argc, argv);
    const int idleSeconds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 60;
    QTemporaryDir runtime;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", runtime.path());

    // The stand-in helper answers a connected snapshot, as while a tunnel
    // runs, so the window has the most to show.
    Installation install;
    FakeHelper helper(install.socketPath());
    helper.snapshot = activatedSnapshot(argc >= 3 ? argv[2] : "connected");
    helper.snapshot.connectedAt = std::chrono::system_clock::now();

    const auto start = [&](QStringList arguments) {
        auto* process = new QProcess(&application);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(), arguments);
        process->waitForStarted();
        return process;
    };
    auto* baseline = start({"--baseline"});
    auto* app = start({"--app", install.path(".")});

    // Let both settle, then measure the same stretch for both.
    QTest::qWait(4'000);
    const auto baselineStart = sample(baseline->processId());
    const auto appStart = sample(app->processId());
    const auto pollsBefore = helper.received().size();
    QTest::qWait(idleSeconds * 1'000);
    const auto baselineEnd = sample(baseline->processId());
    const auto appEnd = sample(app->processId());
    const auto polls = helper.received().size() - pollsBefore;

    const auto report = [&](const char* name, const Sample& from, const Sample& to) {
        const double cpu = to.cpuSeconds - from.cpuSeconds;
        std::printf("%-18s rss %7.1f MiB   cpu %6.3f s (%5.3f %% of a core)   wake-ups %6.1f/s\n",
                    name, to.rssMiB, cpu, 100.0 * cpu / idleSeconds,
                    static_cast<double>(to.wakeups - from.wakeups) / idleSeconds);
    };
    std::printf("idle for %d s; the app polled the helper %zu times\n", idleSeconds, polls);
    report("minimal Qt Quick", baselineStart, baselineEnd);
    report("quorvane app", appStart, appEnd);
    const double baseCpu = baselineEnd.cpuSeconds - baselineStart.cpuSeconds;
    const double appCpu = appEnd.cpuSeconds - appStart.cpuSeconds;
    std::printf("ratio app/baseline: rss %.2f, cpu %.2f\n", appEnd.rssMiB / baselineEnd.rssMiB,
                baseCpu > 0 ? appCpu / baseCpu : 0.0);
    std::printf("targets: rss <= 60 MiB, cpu < 0.1 %% of a core\n");

    for (auto* process : {baseline, app}) {
        process->terminate();
        if (!process->waitForFinished(3'000))
            process->kill();
        process->waitForFinished(1'000);
    }
    return 0;
}
