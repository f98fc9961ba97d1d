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
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/symbol_provider.hpp"
#include "tests/app/fake_helper.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

// What a process has used so far, summed over all its threads. CPU time
// comes from the scheduler's own nanosecond account (/proc/<pid>/task/<tid>/
// schedstat), not from the 10 ms clock ticks of /proc/<pid>/stat, which over
// a minute at rest amount to a handful of ticks and say little.
struct Sample {
    double rssMiB = 0;
    double cpuSeconds = 0;
    long long wakeups = 0;  // context switches, voluntary and not
    long long ticks = 0;    // utime + stime of /proc/<pid>/stat, for comparison
};

std::string slurp(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The value after `key` in a "Key:   value" file such as /proc/<pid>/status.
long long field(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key);
    if (at == std::string::npos)
        return 0;
    return std::atoll(text.c_str() + at + 1 + key.size());
}

struct ThreadUse {
    unsigned long long cpuNs = 0;
    long long switches = 0;
};

// Keeps the last figures seen for every thread of one process, so a thread
// that ends between two looks still counts with what it had used by the
// earlier one.
class Ledger {
public:
    explicit Ledger(qint64 pid) : pid_(pid) {}

    void look() {
        const auto tasks = std::filesystem::path("/proc") / std::to_string(pid_) / "task";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
            const auto schedstat = slurp((entry.path() / "schedstat").string());
            const auto status = slurp((entry.path() / "status").string());
            if (schedstat.empty() || status.empty())
                continue;  // ended just now
            ThreadUse use;
            use.cpuNs = std::strtoull(schedstat.c_str(), nullptr, 10);
            use.switches = field(status, "voluntary_ctxt_switches:") +
                           field(status, "nonvoluntary_ctxt_switches:");
            threads_[entry.path().filename().string()] = use;
        }
    }

    Sample sample() {
        look();
        Sample s;
        for (const auto& [tid, use] : threads_) {
            s.cpuSeconds += static_cast<double>(use.cpuNs) / 1e9;
            s.wakeups += use.switches;
        }
        const auto folder = "/proc/" + std::to_string(pid_);
        s.rssMiB = static_cast<double>(field(slurp(folder + "/status"), "VmRSS:")) / 1024.0;
        const auto stat = slurp(folder + "/stat");
        // Fields after the command name, which may itself hold spaces.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string value;
        for (int i = 3; i <= 15 && rest >> value; ++i) {
            if (i == 14 || i == 15)
                s.ticks += std::stoll(value);
        }
        return s;
    }

    std::size_t threads() const { return threads_.size(); }

private:
    qint64 pid_;
    std::map<std::string, ThreadUse> threads_;
};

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
    const std::string state = argc >= 3 ? argv[2] : "connected";
    helper.snapshot = activatedSnapshot(state);
    // The helper only reports a session start while a tunnel is up.
    if (state == "connected" || state == "reconnecting")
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

    // Let both settle, then measure the same stretch for both, looking at
    // their threads once a second on the way.
    QTest::qWait(4'000);
    Ledger baselineUse(baseline->processId());
    Ledger appUse(app->processId());
    const auto baselineStart = baselineUse.sample();
    const auto appStart = appUse.sample();
    const auto pollsBefore = helper.received().size();
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < idleSeconds * 1'000LL) {
        QTest::qWait(
            static_cast<int>(std::min<qint64>(1'000, idleSeconds * 1'000LL - elapsed.elapsed())));
        baselineUse.look();
        appUse.look();
    }
    const auto baselineEnd = baselineUse.sample();
    const auto appEnd = appUse.sample();
    const double seconds = static_cast<double>(elapsed.elapsed()) / 1'000.0;
    const auto polls = helper.received().size() - pollsBefore;

    struct Figures {
        double rssMiB, cpuSeconds, percent, wakeupsPerSecond, tickSeconds;
    };
    const auto figures = [&](const Sample& from, const Sample& to) {
        const double cpu = to.cpuSeconds - from.cpuSeconds;
        return Figures{to.rssMiB, cpu, 100.0 * cpu / seconds,
                       static_cast<double>(to.wakeups - from.wakeups) / seconds,
                       static_cast<double>(to.ticks - from.ticks) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK))};
    };
    const auto base = figures(baselineStart, baselineEnd);
    const auto ours = figures(appStart, appEnd);
    const auto report = [&](const char* name, const Figures& f, std::size_t threads) {
        std::printf(
            "%-18s rss %6.1f MiB   cpu %7.4f s = %6.4f %% of a core (ticks say %5.2f s)"
            "   wake-ups %5.2f/s   threads %zu\n",
            name, f.rssMiB, f.cpuSeconds, f.percent, f.tickSeconds, f.wakeupsPerSecond, threads);
    };
    std::printf("idle for %.1f s; the app polled the helper %zu times\n", seconds, polls);
    report("minimal Qt Quick", base, baselineUse.threads());
    report("quorvane app", ours, appUse.threads());
    std::printf("app minus minimal: rss %+.1f MiB, cpu %+.4f %% of a core, wake-ups %+.2f/s\n",
                ours.rssMiB - base.rssMiB, ours.percent - base.percent,
                ours.wakeupsPerSecond - base.wakeupsPerSecond);
    std::printf("ratio app/minimal: rss %.2f, cpu %s\n", ours.rssMiB / base.rssMiB,
                base.cpuSeconds > 0 ? std::to_string(ours.cpuSeconds / base.cpuSeconds).c_str()
                                    : "n/a (the minimal window used no measurable CPU)");
    std::printf("targets: rss <= 60 MB (%.1f MB: %s), cpu < 0.1 %% of a core (%.4f %%: %s)\n",
                ours.rssMiB * 1.048576, ours.rssMiB * 1.048576 <= 60.0 ? "met" : "not met",
                ours.percent, ours.percent < 0.1 ? "met" : "not met");

    for (auto* process : {baseline, app}) {
        process->terminate();
        if (!process->waitForFinished(3'000))
            process->kill();
        process->waitForFinished(1'000);
    }
    return 0;
}
