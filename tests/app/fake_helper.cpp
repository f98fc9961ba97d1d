/*
 * Answers framed commands over a local socket from within a test, and lays out the temp folder
 * that the client side is pointed at. A new connection goes to serve(), which gathers bytes until
 * a whole frame is there, decodes and records the command, and hands it to answer(). That asks the
 * script for a plan and queues the write and the hang-up on a timer, so the event loop must run
 * for anything to happen. The installation supplies the socket path that both sides share; its
 * folder has to exist before the server listens there.
 */
#include "fake_helper.hpp"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>
#include <memory>

#include "core/records/frame.hpp"
#include "core/records/json.hpp"

namespace quorvane::app::testing {

Answer Answer::with(Reply reply, int delayMs) {
    return Answer{Kind::reply, std::move(reply), {}, delayMs};
}
Answer Answer::raw(QByteArray bytes, int delayMs) {
    return Answer{Kind::bytes, std::nullopt, std::move(bytes), delayMs};
}
Answer Answer::hangUp(int delayMs) {
    return Answer{Kind::close, std::nullopt, {}, delayMs};
}
// The zero delay has no effect, as answer() returns on this kind before it sets a timer.
Answer Answer::never() {
    return Answer{Kind::silent, std::nullopt, {}, 0};
}
// Works on a copy, so one base answer can be reused with several delays. On never() it changes
// nothing visible: that answer stays silent.
Answer Answer::after(int ms) const {
    auto later = *this;
    later.delayMs = ms;
    return later;
}

// The clock starts before the server listens, so a recorded time counts from construction. A
// failed listen shows through listening().
FakeHelper::FakeHelper(const QString& socketPath, QObject* parent) : QObject(parent) {
    clock_.start();
    // A socket file left behind by an earlier server would make listen() fail with the address in
    // use.
    QLocalServer::removeServer(socketPath);
    server_.listen(socketPath);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        // One signal may find several clients waiting, so the queue is drained until it returns
        // null.
        while (auto* socket = server_.nextPendingConnection())
            serve(socket);
    });
}

// Refuses new connections; sockets already accepted stay open and their pending answers still go
// out.
void FakeHelper::stop() {
    server_.close();
}

// Names come in the order the commands were fully received, repeats included, which may differ
// from the order of connecting.
std::vector<std::string> FakeHelper::operations() const {
    std::vector<std::string> names;
    for (const auto& entry : received_)
        names.push_back(entry.command.operation);
    return names;
}

void FakeHelper::serve(QLocalSocket* socket) {
    // Counts accepted sockets, so a client that connects and sends no full frame shows up here but
    // not in received().
    ++connections_;
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Held by the lambda below, so the partial frame survives between reads and goes away with the
    // connection.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // A stream may deliver a frame in pieces. With a 10-byte body, the header plus 6 bytes
        // passes this check but stops at the next one, and the remaining 4 bytes complete it on a
        // later read.
        if (buffer->size() < static_cast<qsizetype>(frameHeaderBytes))
            return;
        FrameHeader header{};
        for (std::size_t i = 0; i < header.size(); ++i) {
            header[i] = static_cast<unsigned char>(buffer->at(static_cast<qsizetype>(i)));
        }
        const auto length = decodeFrameHeader(header);
        if (buffer->size() < static_cast<qsizetype>(frameHeaderBytes + length))
            return;
        const auto body =
            buffer->mid(static_cast<qsizetype>(frameHeaderBytes), static_cast<qsizetype>(length));
        // The body is already a copy of its own. Clearing drops whatever followed the frame, which
        // fits one command per connection.
        buffer->clear();
        const auto command = decode<Command>(body.toStdString());
        // Recorded before answering, so a command that gets silence or a hang-up is still listed.
        received_.push_back({command, clock_.elapsed()});
        answer(socket, command);
    });
}

void FakeHelper::answer(QLocalSocket* socket, const Command& command) {
    // Without a script, the default Answer means an immediate reply built from the current
    // snapshot.
    const auto plan = script ? script(command) : Answer{};
    if (plan.kind == Answer::Kind::silent)
        return;
    // Built now, not when the delay ends: changing the snapshot during the delay does not alter
    // this answer. A hang-up yields empty bytes, so the client sees just the disconnect.
    const auto bytes = [&]() -> QByteArray {
        if (plan.kind == Answer::Kind::bytes)
            return plan.bytes;
        if (plan.kind == Answer::Kind::close)
            return {};
        auto reply = plan.reply.value_or(Reply{.ok = true, .snapshot = snapshot});
        // The helper answers "diagnostics" with its report, here one check.
        if (!plan.reply && command.operation == "diagnostics")
            reply.diagnostics = Diagnostics{.checks = {{.name = "helper", .status = "ok"}}};
        return QByteArray::fromStdString(encodeFrame(encode(reply)));
    }();
    // The socket is the timer's context, so if the client leaves first and the socket is deleted,
    // the callback is dropped. A precise timer avoids the few percent of drift a coarse one
    // allows.
    QTimer::singleShot(plan.delayMs, Qt::PreciseTimer, socket, [socket, bytes] {
        socket->write(bytes);
        socket->flush();
        socket->disconnectFromServer();
    });
}

// The temp folder made by default is removed at once, as root_ points elsewhere. The given folder
// is not deleted with this object; it stays with whoever laid it out.
Installation::Installation(const QString& folder) : dir_(), root_(folder) {
    dir_.remove();
}

// root_ can read dir_ because dir_ is declared first and thus constructed first.
Installation::Installation() : root_(dir_.path()) {
    QDir(dir_.path()).mkpath(QStringLiteral("run"));
    // Owner-only access, mode 0700, for the folder that holds the socket.
    QFile::setPermissions(path(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir(dir_.path()).mkpath(QStringLiteral("locales"));
    writeInfoPlist(
        QStringLiteral("<key>QRVTeamIdentifier</key><string>AB12CD34EF</string>"
                       "<key>CFBundleShortVersionString</key><string>0.1.1</string>"));
    writeLocale(QStringLiteral("en"),
                R"({"state.connected":"Connected","state.disconnected":"Disconnected",
        "state.connecting":"Connecting","state.switching":"Switching","state.cancelling":"Cancelling",
        "state.disconnecting":"Disconnecting","state.unactivated":"Not activated",
        "state.blocked":"Blocked","state.lockdown":"Blocked while disconnected",
        "help.copyDiagnostics":"Copy diagnostics",
        "button.connect":"Connect","button.disconnect":"Disconnect","button.cancel":"Cancel",
        "button.wait":"Please wait","tray.open":"Open Quorvane","tray.quit":"Quit Quorvane",
        "nav.account":"Account","nav.help":"Help","error.service":"The VPN service is not available.",
        "connection.ready":"Ready to connect","connection.connectedTo":"Connected to {0}",
        "location.internal":"Internal test","location.unavailable":"unavailable",
        "account.attention":"Your account needs attention","auth.revoked":"Sign in again"})");
    // Just two keys, so the other texts exist in English alone.
    writeLocale(QStringLiteral("de"),
                R"({"state.connected":"Verbunden","tray.quit":"Quorvane beenden"})");
}

// The body goes into the dict unescaped, so it must be ready-made key and value markup. Each call
// replaces the whole file.
void Installation::writeInfoPlist(const QString& body) {
    QFile file(path(QStringLiteral("Info.plist")));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>%1</dict></plist>
)")
                   .arg(body)
                   .toUtf8());
}

void Installation::writeLocale(const QString& code, const QByteArray& json) {
    QFile file(path(QStringLiteral("locales/%1.json").arg(code)));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(json);
}

// `more` lands in the same group, after the name, unless it opens a group of its own; its lines
// need their own line breaks.
void Installation::writeApp(const QString& id, const QString& name, const QByteArray& more) {
    QDir(root_).mkpath(QStringLiteral("applications"));
    QFile file(path(QStringLiteral("applications/%1.desktop").arg(id)));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("[Desktop Entry]\nType=Application\nExec=true\nName=" + name.toUtf8() + "\n" + more);
}

HelperEndpoint Installation::endpoint(ServiceTimeouts timeouts) const {
    return HelperEndpoint{
        .socketPath = socketPath().toStdString(),
        .infoPlistPath = path(QStringLiteral("Info.plist")).toStdString(),
        .identity = HelperIdentity{.uid = ::getuid()},
        .timeouts = timeouts,
    };
}

AppEnvironment Installation::environment(ServiceTimeouts timeouts) const {
    AppEnvironment environment;
    environment.endpoint = endpoint(timeouts);
    // No bus listens here: systemd knows no unit until a test brings its
    // own stand-in.
    environment.systemd.busAddress = "unix:path=" + path(QStringLiteral("no-bus")).toStdString();
    // The constructors create neither this program nor the helper below; a test that needs them
    // has to put them there.
    environment.systemd.pkexec = path(QStringLiteral("bin/pkexec")).toStdString();
    environment.systemd.helper = path(QStringLiteral("libexec/quorvane-helper")).toStdString();
    environment.autostartFile =
        path(QStringLiteral("config/autostart/quorvane.desktop")).toStdString();
    environment.executable = path(QStringLiteral("bin/quorvane")).toStdString();
    // Equal to the running executable, so comparing the two paths finds no difference.
    environment.installedExecutable = environment.executable;
    environment.localesFolder = path(QStringLiteral("locales")).toStdString();
    // Only the apps a test installs, never the machine's.
    environment.apps = {.applicationFolders = {path(QStringLiteral("applications"))},
                        .currentDesktops = {QStringLiteral("GNOME")}};
    environment.website = "https://www.example.test";
    environment.settingsFile = path(QStringLiteral("config/quorvane.conf"));
    environment.systemLanguages = {QStringLiteral("en-US")};
    environment.computerName = "Test Host";
    environment.pollInterval = std::chrono::milliseconds(50);
    return environment;
}

Snapshot activatedSnapshot(const std::string& state) {
    Snapshot snapshot;
    snapshot.state = state;
    snapshot.active = true;
    snapshot.device = Device{.id = "dev-1", .name = "Laptop", .platform = "linux"};
    snapshot.nodes = {node("de-1", "Frankfurt", "Germany"),
                      node("nl-1", "Amsterdam", "Netherlands")};
    // Must be the id of a node in the list above; "de-1" is Frankfurt.
    snapshot.selectedNodeId = "de-1";
    return snapshot;
}

Node node(const std::string& id, const std::string& name, const std::string& country,
          bool available, bool testing) {
    Node n;
    n.id = id;
    n.name = name;
    n.country = country;
    // Exact match on two names: "Germany" gives "DE", while "Sweden" or "germany" gives an empty
    // code.
    n.countryCode = country == "Germany" ? "DE" : country == "Netherlands" ? "NL" : "";
    n.available = available;
    n.testing = testing;
    // Comes from a range reserved for documentation, and is the same for every node built here.
    n.address = "192.0.2.1";
    return n;
}

}  // namespace quorvane::app::testing
