// quorvane-lab: the demo and an interactive shell on a private machine.
//
//   quorvane-lab demo  [--build DIR] [--source DIR]
//   quorvane-lab shell [--build DIR] [--source DIR]
//   quorvane-lab app   [--build DIR] [--source DIR]
//
// Each brings up the lab (sandbox account service, two real gateways, the
// installed helper daemon in the client namespace) and removes all of it on
// exit, Ctrl-C included. "app" puts the desktop app, activated, on the
// display of the user who ran sudo (DISPLAY or WAYLAND_DISPLAY, and
// XAUTHORITY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS of their
// session, as sandbox/demo passes them on); without a display it says so
// and runs the demo.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"

namespace {

using namespace quorvane::sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

void checkInterrupt() {
    if (waitsInterrupted()) {
        throw Interrupted();
    }
}

void heading(const std::string& text) {
    std::cout << "\n\033[1m== " << text << "\033[0m" << std::endl;
}

void show(const std::string& text) {
    std::cout << text;
    if (!text.empty() && text.back() != '\n') {
        std::cout << '\n';
    }
    std::cout.flush();
}

CommandResult step(Lab& lab, const std::vector<std::string>& args, const std::string& input = "") {
    std::string line = "$ quorvanectl";
    for (const auto& a : args) {
        line += " " + (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
    }
    std::cout << "\033[36m" << line << "\033[0m\n";
    CommandResult result = lab.ctl(args, std::nullopt, 170s, input);
    checkInterrupt();
    show(result.output);
    if (result.status != 0) {
        throw std::runtime_error("quorvanectl " + args.front() + " failed (exit status " +
                                 std::to_string(result.status) + ")");
    }
    return result;
}

// The helper refreshes once as it starts and ticks every 2 seconds, and
// turns commands away meanwhile: the activation waits its turn (up to 15 s).
void activate(Lab& lab, const std::string& code) {
    heading("Activate with a sandbox activation code (" + code + ", read from standard input)");
    std::cout << "\033[36m$ quorvanectl activate --name \"Demo computer\"\033[0m\n";
    for (int attempt = 1;; ++attempt) {
        const CommandResult result =
            lab.ctl({"activate", "--name", "Demo computer"}, std::nullopt, 170s, code + "\n");
        checkInterrupt();
        const bool busy = result.output.find("finish or cancel") != std::string::npos;
        if (result.status == 0 || !busy || attempt == 30) {
            show(result.output);
            if (result.status != 0) {
                throw std::runtime_error("quorvanectl activate failed (exit status " +
                                         std::to_string(result.status) + ")");
            }
            return;
        }
        std::this_thread::sleep_for(500ms);
    }
}

// Fetched by name: the tunnel's resolvers answer it with their own
// gateway's page, so the page shows that the lookup went through the tunnel.
void page(Lab& lab) {
    std::cout << "\033[36m$ GET http://" << Lab::pageHost
              << "/\033[0m  (the gateway names the address it saw)\n";
    show(lab.fetch(Lab::pageHost, 80, "/"));
}

// The runtime writes its counters every 2 seconds and the helper reads them
// as often: waits (up to 10 s) until the page just fetched shows in them.
void waitForTraffic(Lab& lab) {
    for (int i = 0; i < 20; ++i) {
        const auto result = lab.ctl({"status", "--json"}, std::nullopt, 10s);
        checkInterrupt();
        if (result.status == 0) {
            const auto snapshot = nlohmann::json::parse(result.output, nullptr, false);
            if (snapshot.is_object() && snapshot.value("download", 0) > 0) {
                return;
            }
        }
        std::this_thread::sleep_for(500ms);
    }
}

void dns() {
    std::cout << "\033[36m$ cat /etc/resolv.conf\033[0m\n";
    show(readFile("/etc/resolv.conf"));
}

std::unique_ptr<Lab> bringUp(LabOptions options) {
    heading("Bringing up a private machine (namespaces qve" + std::to_string(::getpid()) +
            "-*; nothing on this computer's own network is touched)");
    auto lab = std::make_unique<Lab>(std::move(options));
    lab->startSandbox();
    std::cout << "sandbox account service https://" << Lab::serviceHost << ":" << Lab::apiPort
              << "/api (" << Lab::apiAddress << ", resolved through the LAN's resolver "
              << Lab::lanResolver << "), gateways ams1 (UDP) and fra1 (TCP)\n";
    lab->install();
    lab->startHelper();
    std::cout << "helper daemon running in the client namespace, installed under /opt/quorvane\n";
    return lab;
}

int demo(const fs::path& build, const fs::path& source) {
    auto owned = bringUp(LabOptions{build, source, {}, 4242, true});
    Lab& lab = *owned;
    activate(lab, lab.activationCodes().front());
    heading("The locations");
    step(lab, {"locations"});
    heading("Connect to Amsterdam");
    step(lab, {"connect", "ams-1"});
    heading("Traffic through the tunnel, and the DNS in force");
    page(lab);
    dns();
    waitForTraffic(lab);
    step(lab, {"status"});
    heading("Switch to Frankfurt");
    step(lab, {"connect", "fra-1"});
    page(lab);
    waitForTraffic(lab);
    step(lab, {"status"});
    heading("Disconnect");
    step(lab, {"disconnect"});
    dns();
    heading("Done: everything is being removed");
    return 0;
}

int shell(const fs::path& build, const fs::path& source) {
    auto owned = bringUp(LabOptions{build, source, {}, 4242, true});
    Lab& lab = *owned;
    heading("A shell in the client namespace");
    std::cout << "activation codes:";
    for (const auto& code : lab.activationCodes()) {
        std::cout << " " << code;
    }
    std::cout << "\ntry: quorvanectl activate, quorvanectl locations, quorvanectl connect ams-1,\n"
                 "     getent hosts "
              << Lab::serviceHost << ", curl http://" << Lab::pageHost
              << "/ (when curl is installed); exit leaves the lab\n";
    std::cout.flush();
    ::signal(SIGINT, SIG_IGN);
    return lab.shell();
}

// ---- the desktop app on the user's display ------------------------------

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

// Who ran sudo, and how their programs reach their display.
struct Desktop {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<std::string> display;  // X11
    std::optional<std::string> wayland;  // socket name or path
    std::optional<fs::path> runtime;     // their XDG_RUNTIME_DIR
    std::optional<fs::path> xauthority;
    std::optional<std::string> sessionBus;  // DBUS_SESSION_BUS_ADDRESS
};

std::optional<Desktop> desktop() {
    Desktop d;
    if (const auto uid = variable("SUDO_UID")) {
        d.uid = static_cast<uid_t>(std::stoul(*uid));
        d.gid = static_cast<gid_t>(std::stoul(variable("SUDO_GID").value_or(*uid)));
    }
    d.display = variable("DISPLAY");
    d.wayland = variable("WAYLAND_DISPLAY");
    d.sessionBus = variable("DBUS_SESSION_BUS_ADDRESS");
    if (const auto runtime = variable("XDG_RUNTIME_DIR"); runtime && fs::is_directory(*runtime)) {
        d.runtime = *runtime;
    }
    if (const auto file = variable("XAUTHORITY")) {
        d.xauthority = *file;
    } else if (const passwd* user = ::getpwuid(d.uid); user != nullptr) {
        const fs::path usual = fs::path(user->pw_dir) / ".Xauthority";
        if (fs::exists(usual)) {
            d.xauthority = usual;
        }
    }
    // A Wayland socket named relative to a runtime dir we cannot see is no
    // way to the display.
    if (d.wayland && !fs::path(*d.wayland).is_absolute() && !d.runtime) {
        d.wayland.reset();
    }
    if (!d.display && !d.wayland) {
        return std::nullopt;
    }
    return d;
}

// A path of the user's runtime dir as the lab shows it (under sessionDir).
std::string inLab(const Lab& lab, const Desktop& d, const std::string& path) {
    if (d.runtime) {
        const auto relative = fs::path(path).lexically_relative(*d.runtime);
        if (!relative.empty() && *relative.begin() != "..") {
            return (lab.sessionDir() / relative).string();
        }
    }
    return path;
}

// What the package installs under /usr/share, copied from the lab's root
// (which only root may enter) into the app's runtime dir, readable there
// and gone with the lab.
fs::path appShare(const Lab& lab, const fs::path& runtime) {
    const fs::path installed = lab.directory() / "root" / "usr" / "share";
    const fs::path share = runtime / "share";
    for (const char* part : {"icons", "applications"}) {
        if (fs::exists(installed / part)) {
            fs::create_directories(share / part);
            fs::copy(installed / part, share / part,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }
    fs::permissions(share, fs::perms(0755));
    return share;
}

std::vector<std::string> appEnvironment(const Lab& lab, const Desktop& d, const fs::path& runtime,
                                        const fs::path& home) {
    std::vector<std::string> env{
        "PATH=/opt/quorvane/bin:/usr/bin:/bin",
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        // Wayland when the session has it, X11 otherwise or as the fallback.
        "QT_QPA_PLATFORM=" + std::string(d.wayland ? "wayland;xcb" : "xcb"),
    };
    if (d.display) {
        env.push_back("DISPLAY=" + *d.display);
    }
    if (d.wayland) {
        const std::string socket =
            fs::path(*d.wayland).is_absolute() ? *d.wayland : (*d.runtime / *d.wayland).string();
        env.push_back("WAYLAND_DISPLAY=" + inLab(lab, d, socket));
    }
    if (d.xauthority) {
        env.push_back("XAUTHORITY=" + inLab(lab, d, d.xauthority->string()));
    }
    if (d.sessionBus && d.sessionBus->starts_with("unix:path=")) {
        const std::string path = d.sessionBus->substr(std::string_view("unix:path=").size());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + inLab(lab, d, path));
    } else if (d.runtime && fs::exists(*d.runtime / "bus")) {
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (lab.sessionDir() / "bus").string());
    }
    // The installed icons, which the lab keeps out of the system's
    // /usr/share: without them the tray and the window have no themed icon.
    env.push_back("XDG_DATA_DIRS=" +
                  appDataDirs(appShare(lab, runtime), variable("XDG_DATA_DIRS")));
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "XDG_SESSION_TYPE",
                             "XDG_CURRENT_DESKTOP", "QT_SCALE_FACTOR"}) {
        if (const auto value = variable(name)) {
            env.push_back(std::string(name) + "=" + *value);
        }
    }
    return env;
}

// A directory of the user's own in the lab's private /run (gone with it).
fs::path ownDirectory(const fs::path& path, const Desktop& d) {
    fs::create_directories(path);
    if (::chown(path.c_str(), d.uid, d.gid) != 0) {
        throw std::runtime_error("chown " + path.string() + " failed");
    }
    fs::permissions(path, fs::perms(0700));
    return path;
}

int app(const fs::path& build, const fs::path& source) {
    const auto d = desktop();
    if (!d) {
        std::cout << "demo app: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY "
                     "is set for the user who ran sudo); running the command-line demo instead.\n";
        return demo(build, source);
    }
    // The installation belongs to the user at the display; root, who may
    // always talk to the helper, keeps the lab's usual owner.
    const uid_t owner = d->uid >= 500 ? d->uid : 4242;
    auto owned = bringUp(LabOptions{build, source, {}, owner, true, d->runtime});
    Lab& lab = *owned;
    if (!fs::exists("/opt/quorvane/bin/quorvane")) {
        std::cout << "demo app: the desktop app was not built; running the command-line demo.\n";
        return demo(build, source);
    }
    activate(lab, lab.activationCodes().front());

    // Its own runtime dir and home: the app's single-instance socket, its
    // settings and its autostart entry stay in the lab and go with it.
    const fs::path runtime = d->uid == owner
                                 ? lab.runtimeDir()
                                 : ownDirectory("/run/user/" + std::to_string(d->uid), *d);
    const fs::path home = ownDirectory(runtime / "home", *d);
    SpawnOptions options;
    options.argv = {"/opt/quorvane/bin/quorvane"};
    options.netns = lab.clientNetns();
    options.uid = d->uid;
    options.gid = d->gid;
    options.env = appEnvironment(lab, *d, runtime, home);
    options.output = lab.directory() / "app.log";
    options.parentDeathSignal = SIGTERM;
    const pid_t pid = spawn(options);

    heading("The desktop app is on your display (" +
            std::string(d->wayland ? "Wayland " + *d->wayland : "X11 " + *d->display) + ")");
    std::cout << "It is activated and ready: pick Amsterdam or Frankfurt and connect. The\n"
                 "gateways' page is http://"
              << Lab::pageHost
              << "/ inside the lab.\n"
                 "Quit the app (tray menu) or press Ctrl-C here to remove the lab.\n"
              << std::flush;
    std::optional<int> status;
    while (!status && !waitsInterrupted()) {
        status = waitFor(pid, 1h);
    }
    if (!status) {
        terminate(pid, 5s);
        throw Interrupted();
    }
    if (*status != 0) {
        std::cout << "the app ended with status " << *status << ":\n"
                  << readFile(lab.directory() / "app.log");
    }
    heading("Done: everything is being removed");
    return *status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc >= 2 ? argv[1] : "";
    fs::path self = fs::canonical("/proc/self/exe");
    fs::path build = self.parent_path().parent_path();
    fs::path source = QRV_SOURCE_DIR;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--build") {
            build = argv[i + 1];
        } else if (flag == "--source") {
            source = argv[i + 1];
        } else {
            std::cerr << "quorvane-lab: unknown option `" << flag << "'\n";
            return 2;
        }
    }
    if (command != "demo" && command != "shell" && command != "app") {
        std::cerr << "usage: quorvane-lab demo|shell|app [--build DIR] [--source DIR]\n";
        return 2;
    }
    if (::geteuid() != 0) {
        std::cerr << "quorvane-lab: run as root (it makes network and mount namespaces)\n";
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { interruptWaits(); };
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    try {
        if (command == "app") {
            return app(build, source);
        }
        return command == "demo" ? demo(build, source) : shell(build, source);
    } catch (const Interrupted&) {
        std::cerr << "\nquorvane-lab: interrupted; the lab was removed\n";
        return 130;
    } catch (const std::exception& e) {
        std::cerr << "\nquorvane-lab: " << e.what() << "\n";
        return 1;
    }
}
