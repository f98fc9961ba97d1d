// The desktop app at rest: resident memory after start, and CPU time and
// wake-ups over a stretch of idle polling, next to the same figures for a
// minimal Qt Quick window measured in the same run.
//
//   bench_app_idle [seconds of idle, default 60] [helper state, default connected]
//
// All run as child processes of this one, offscreen, over the same stretch:
// the minimal window; the minimal window with one line of text that moves
// on once a second (what any window showing a session time redraws); and
// the app as main() builds it, once with its window shown and once hidden
// as in the tray, each polling a stand-in helper that this process serves
// on a temp socket, once a second as in production. Build with the release
// preset for real numbers (the dev preset's sanitizers multiply time and
// memory). A figure, never a pass or fail: a loaded machine moves them.

#include <unistd.h>

#include <QApplication>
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

#include "app/app_shell.hpp"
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

// The minimal window; with `ticking`, one line of text in it moves on
// once a second, the least a window showing a session time redraws.
int runBaseline(int argc, char** argv, bool ticking) {
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(ticking ? "import QtQuick\nWindow { width: 860; height: 690; visible: true;"
                              " property int seconds: 0;"
                              " Rectangle { anchors.fill: parent; color: \"#f7faf2\" }"
                              " Timer { interval: 1000; running: true; repeat: true;"
                              " onTriggered: seconds++ }"
                              " Text { anchors.centerIn: parent; font.pixelSize: 18;"
                              " text: \"00:00:\" + (seconds % 60 < 10 ? \"0\" : \"\") +"
                              " seconds % 60 } }"
                            : "import QtQuick\nWindow { width: 860; height: 690; visible: true;"
                              " Rectangle { anchors.fill: parent; color: \"#f7faf2\" } }");
    return QGuiApplication::exec();
}

// The app as main() puts it together: widgets for the tray menu and the
// quit dialog, the shell with its window and tray menu. Offscreen there is
// no tray host, so the window stays the app's home; `hidden` hides it
// after start, as closing it to the tray does.
int runApp(int argc, char** argv, const QString& folder, bool hidden) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    Installation install(folder);
    auto environment = install.environment(ServiceTimeouts{});
    environment.pollInterval = std::chrono::milliseconds(1'000);
    SingleInstance instance(install.path("app.sock"));
    if (instance.handOff())
        return 1;
    AppModel model(environment, true);
    AppShell shell(model);
    if (!shell.start())
        return 1;
    if (hidden) {
        for (auto* window : QGuiApplication::topLevelWindows())
            window->hide();
    }
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--baseline")
        return runBaseline(argc, argv, false);
    if (argc >= 2 && std::string(argv[1]) == "--ticking")
        return runBaseline(argc, argv, true);
    if (argc >= 4 && std::string(argv[1]) == "--app")
        return runApp(argc, argv, argv[2], std::string(argv[3]) == "hidden");

    QCoreApplication application(argc, argv);
    const int idleSeconds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::string state = argc >= 3 ? argv[2] : "connected";
    QTemporaryDir runtime;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", runtime.path());

    // Each app polls a stand-in helper of its own, which by default answers
    // a connected snapshot, as while a tunnel runs, so the window has the
    // most to show.
    struct Helper {
        Installation install;
        FakeHelper helper{install.socketPath()};
    };
    const auto makeHelper = [&] {
        auto made = std::make_unique<Helper>();
        made->helper.snapshot = activatedSnapshot(state);
        // The helper only reports a session start while a tunnel is up.
        if (state == "connected" || state == "reconnecting")
            made->helper.snapshot.connectedAt = std::chrono::system_clock::now();
        return made;
    };

    struct Child {
        const char* name;
        QProcess* process = nullptr;
        std::unique_ptr<Helper> helper;
        std::unique_ptr<Ledger> use;
        Sample from;
        std::size_t pollsBefore = 0;
    };
    const auto start = [&](const char* name, QStringList arguments,
                           std::unique_ptr<Helper> helper = {}) {
        auto* process = new QProcess(&application);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(), arguments);
        process->waitForStarted();
        Child child;
        child.name = name;
        child.process = process;
        child.helper = std::move(helper);
        return child;
    };
    std::vector<Child> children;
    children.push_back(start("minimal Qt Quick", {"--baseline"}));
    children.push_back(start("minimal, ticking", {"--ticking"}));
    for (const auto* mode : {"shown", "hidden"}) {
        auto helper = makeHelper();
        const auto folder = helper->install.path(".");
        children.push_back(
            start(std::string(mode) == "shown" ? "app, window shown" : "app, window hidden",
                  {"--app", folder, mode}, std::move(helper)));
    }

    // Let all settle, then measure the same stretch for all, looking at
    // their threads once a second on the way.
    QTest::qWait(4'000);
    for (auto& child : children) {
        child.use = std::make_unique<Ledger>(child.process->processId());
        child.from = child.use->sample();
        if (child.helper)
            child.pollsBefore = child.helper->helper.received().size();
    }
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < idleSeconds * 1'000LL) {
        QTest::qWait(
            static_cast<int>(std::min<qint64>(1'000, idleSeconds * 1'000LL - elapsed.elapsed())));
        for (auto& child : children)
            child.use->look();
    }
    const double seconds = static_cast<double>(elapsed.elapsed()) / 1'000.0;

    struct Figures {
        double rssMiB, cpuSeconds, percent, wakeupsPerSecond, tickSeconds;
    };
    std::vector<Figures> figures;
    std::printf("idle for %.1f s, helper state \"%s\"\n", seconds, state.c_str());
    for (auto& child : children) {
        const auto to = child.use->sample();
        const double cpu = to.cpuSeconds - child.from.cpuSeconds;
        const Figures f{to.rssMiB, cpu, 100.0 * cpu / seconds,
                        static_cast<double>(to.wakeups - child.from.wakeups) / seconds,
                        static_cast<double>(to.ticks - child.from.ticks) /
                            static_cast<double>(::sysconf(_SC_CLK_TCK))};
        figures.push_back(f);
        std::printf(
            "%-19s rss %5.1f MiB (%5.1f MB)   cpu %7.4f s = %6.4f %% of a core"
            " (ticks say %4.2f s)   wake-ups %5.2f/s",
            child.name, f.rssMiB, f.rssMiB * 1.048576, f.cpuSeconds, f.percent, f.tickSeconds,
            f.wakeupsPerSecond);
        if (child.helper)
            std::printf("   polls %zu", child.helper->helper.received().size() - child.pollsBefore);
        std::printf("\n");
    }
    const auto& base = figures[0];
    const auto& ticking = figures[1];
    for (std::size_t i = 2; i < figures.size(); ++i) {
        const auto& ours = figures[i];
        std::printf(
            "%-19s minus minimal: rss %+5.1f MiB, cpu %+7.4f %%, wake-ups %+5.2f/s;"
            " minus ticking: cpu %+7.4f %%; ratio to minimal: rss %.2f\n",
            children[i].name, ours.rssMiB - base.rssMiB, ours.percent - base.percent,
            ours.wakeupsPerSecond - base.wakeupsPerSecond, ours.percent - ticking.percent,
            ours.rssMiB / base.rssMiB);
    }
    if (base.cpuSeconds > 0) {
        std::printf("cpu ratio to minimal: shown %.1f, hidden %.1f\n",
                    figures[2].cpuSeconds / base.cpuSeconds,
                    figures[3].cpuSeconds / base.cpuSeconds);
    } else {
        std::printf("cpu ratio to minimal: none (the minimal window used no measurable CPU)\n");
    }
    std::printf("cpu ratio to ticking: shown %.2f, hidden %.2f\n",
                figures[2].cpuSeconds / ticking.cpuSeconds,
                figures[3].cpuSeconds / ticking.cpuSeconds);
    for (std::size_t i = 2; i < figures.size(); ++i) {
        const auto& ours = figures[i];
        std::printf("%-19s targets: rss <= 60 MB: %s; cpu < 0.1 %% of a core: %s\n",
                    children[i].name,
                    ours.rssMiB * 1.048576 <= 60.0 ? "met"
                    : ours.rssMiB <= 60.0          ? "met in MiB only"
                                                   : "not met",
                    ours.percent < 0.1 ? "met" : "not met");
    }

    for (auto& child : children) {
        child.process->terminate();
        if (!child.process->waitForFinished(3'000))
            child.process->kill();
        child.process->waitForFinished(1'000);
    }
    return 0;
}
