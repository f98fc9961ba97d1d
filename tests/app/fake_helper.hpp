#pragma once

// A stand-in for the helper daemon: a real local socket server on a temp
// path that speaks the helper's frames, records every Command, and answers
// from a script that can delay, drop, close or answer garbage.

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <vector>

#include "app/app_model.hpp"
#include "app/service_client.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app::testing {

struct Answer {
    enum class Kind {
        reply,   // the Reply below, or `ok` with the helper's snapshot
        bytes,   // `bytes` as they are: a frame header of our choosing and garbage
        close,   // hang up without a word
        silent,  // keep the connection open and never answer
    };
    Kind kind = Kind::reply;
    std::optional<Reply> reply;
    QByteArray bytes;
    int delayMs = 0;

    static Answer with(Reply reply, int delayMs = 0);
    static Answer raw(QByteArray bytes, int delayMs = 0);
    static Answer hangUp(int delayMs = 0);
    static Answer never();
    Answer after(int ms) const;
};

struct Received {
    Command command;
    qint64 atMs;  // since the helper started
};

class FakeHelper : public QObject {
    Q_OBJECT
public:
    explicit FakeHelper(const QString& socketPath, QObject* parent = nullptr);

    bool listening() const { return server_.isListening(); }
    void stop();

    // The state every default answer carries.
    Snapshot snapshot;
    // How to answer; unset answers every command `ok` with `snapshot`.
    std::function<Answer(const Command&)> script;

    const std::vector<Received>& received() const { return received_; }
    std::vector<std::string> operations() const;
    int connections() const { return connections_; }

private:
    void serve(class QLocalSocket* socket);
    void answer(QLocalSocket* socket, const Command& command);

    QLocalServer server_;
    QElapsedTimer clock_;
    std::vector<Received> received_;
    int connections_ = 0;
};

// A temp folder laid out like an installation: an Info.plist with a team
// identifier, the helper's socket folder, translation files.
class Installation {
public:
    Installation();
    // One that another process laid out already, at `folder`.
    explicit Installation(const QString& folder);

    QString path(const QString& name) const { return root_ + QLatin1Char('/') + name; }
    void writeInfoPlist(const QString& body);
    void writeLocale(const QString& code, const QByteArray& json);
    // A desktop entry of an installed app, "<id>.desktop" in the one
    // applications folder the environment names; `more` are further lines.
    void writeApp(const QString& id, const QString& name, const QByteArray& more = {});

    HelperEndpoint endpoint(ServiceTimeouts timeouts) const;
    AppEnvironment environment(ServiceTimeouts timeouts) const;
    QString socketPath() const { return path(QStringLiteral("run/helper.sock")); }

private:
    QTemporaryDir dir_;
    QString root_;
};

// Scaled down twenty times: status 250 ms, everything else 7.5 s.
inline constexpr ServiceTimeouts quickTimeouts{std::chrono::milliseconds(250),
                                               std::chrono::milliseconds(7'500)};

Snapshot activatedSnapshot(const std::string& state = "disconnected");
Node node(const std::string& id, const std::string& name, const std::string& country,
          bool available = true, bool testing = false);

}  // namespace quorvane::app::testing
