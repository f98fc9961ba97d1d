#include "page_fixture.hpp"

#include <QAccessible>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickWindow>

namespace quorvane::app::testing {

namespace {

// Passes clipboard and settings through to the Qt desktop; opening a link is answered here with
// false, so the pages take their path for a link that did not open.
class NoBrowser final : public Desktop {
public:
    explicit NoBrowser(const QString& settingsFile) : qt_(settingsFile) {}
    QString clipboardText() const override { return qt_.clipboardText(); }
    void setClipboardText(const QString& text) override { qt_.setClipboardText(text); }
    bool openUrl(const QUrl&) override { return false; }
    SettingsStorage& settings() override { return qt_.settings(); }

private:
    QtDesktop qt_;
};

}  // namespace

PageFixture::PageFixture(QObject* parent) : QObject(parent) {}

PageFixture::~PageFixture() = default;

void PageFixture::reset(bool withHelper) {
    // The model goes before the helper it talks to, and both go before the installation that holds
    // their socket path is replaced.
    model_.reset();
    helper_.reset();
    pollsEnded_ = 0;
    install_ = std::make_unique<Installation>();
    if (withHelper)
        helper_ = std::make_unique<FakeHelper>(install_->socketPath());
}

QObject* PageFixture::start(const QString& state, bool device, bool active) {
    reset(true);
    helper_->snapshot = activatedSnapshot(state.toStdString());
    if (!device)
        helper_->snapshot.device.reset();
    helper_->snapshot.active = active;
    auto environment = install_->environment(quickTimeouts);
    environment.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
    // A machine without a browser: the pages never start one. The rest is
    // the Qt desktop's, with the installation's settings file.
    environment.desktop = std::make_shared<NoBrowser>(environment.settingsFile);
    model_ = std::make_unique<AppModel>(std::move(environment), false);
    // The QML engine may take ownership of a parentless object returned from an invokable method
    // and delete it when collecting garbage; model_ has to stay its only owner.
    QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
    // The end of this poll is reported through a callback and not waited for here, so a test waits
    // for the model before it checks anything.
    poll();
    return model_.get();
}

QObject* PageFixture::unreachable() {
    // With no helper created, nothing answers at the socket path. No poll is started either,
    // unlike in start.
    reset(false);
    auto environment = install_->environment(quickTimeouts);
    environment.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
    model_ = std::make_unique<AppModel>(std::move(environment), false);
    QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
    return model_.get();
}

void PageFixture::setNodes(const QVariantList& nodes) {
    helper_->snapshot.nodes.clear();
    for (const auto& entry : nodes) {
        const auto map = entry.toMap();
        // Missing keys fall back to an available node that is not a testing one.
        auto n = node(map.value("id").toString().toStdString(),
                      map.value("name").toString().toStdString(),
                      map.value("country").toString().toStdString(),
                      map.value("available", true).toBool(), map.value("testing", false).toBool());
        helper_->snapshot.nodes.push_back(std::move(n));
    }
}

void PageFixture::setSelectedNode(const QString& id) {
    if (id.isEmpty()) {
        helper_->snapshot.selectedNodeId.reset();
    } else {
        helper_->snapshot.selectedNodeId = id.toStdString();
    }
}

void PageFixture::setState(const QString& state) {
    helper_->snapshot.state = state.toStdString();
}

void PageFixture::setConnectedSecondsAgo(int seconds) {
    helper_->snapshot.connectedAt =
        std::chrono::system_clock::now() - std::chrono::seconds(seconds);
}

void PageFixture::clearConnectedAt() {
    helper_->snapshot.connectedAt.reset();
}

void PageFixture::setMessage(const QString& message) {
    helper_->snapshot.message = message.toStdString();
}

// Goes through the JSON form so a preference can be picked by its name; the other fields are
// written back as they were.
void PageFixture::setPreference(const QString& name, bool on) {
    auto record = helper_->snapshot.preferences.toJson();
    record[name.toStdString()] = on;
    helper_->snapshot.preferences = Preferences::fromJson(record);
}

void PageFixture::installApp(const QString& id, const QString& name, const QString& more) {
    install_->writeApp(id, name, more.toUtf8());
}

void PageFixture::setSplit(const QString& mode, const QStringList& apps) {
    auto& preferences = helper_->snapshot.preferences;
    // A mode name that is not recognised counts as off.
    preferences.splitMode = splitModeFromName(mode.toStdString()).value_or(SplitMode::off);
    preferences.splitApps.clear();
    for (const auto& app : apps)
        preferences.splitApps.push_back(app.toStdString());
}

void PageFixture::setSplitUnavailable(const QString& sentence) {
    if (sentence.isEmpty()) {
        helper_->snapshot.splitUnavailable.reset();
    } else {
        helper_->snapshot.splitUnavailable = sentence.toStdString();
    }
}

void PageFixture::setDevice(const QString& id, const QString& name) {
    if (id.isEmpty()) {
        helper_->snapshot.device.reset();
        return;
    }
    helper_->snapshot.device =
        Device{.id = id.toStdString(), .name = name.toStdString(), .platform = "linux"};
}

void PageFixture::holdCommands() {
    if (!helper_)
        return;
    helper_->script = [](const Command& command) {
        // Status keeps its default answer, so polls go on while another command hangs.
        return command.operation == "status" ? Answer{} : Answer::never();
    };
}

void PageFixture::failCommands(const QString& error) {
    if (!helper_)
        return;
    auto* helper = helper_.get();
    // The pointer makes a failure carry the snapshot as it is when the command arrives, not as it
    // was when the script was set. The script lives inside the helper it points to.
    helper_->script = [helper, text = error.toStdString()](const Command& command) {
        if (command.operation == "status")
            return Answer{};
        return Answer::with(Reply{.ok = false, .snapshot = helper->snapshot, .error = text});
    };
}

void PageFixture::answerCommands() {
    if (helper_)
        helper_->script = nullptr;
}

void PageFixture::echoPreferences() {
    if (!helper_)
        return;
    auto* helper = helper_.get();
    helper_->script = [helper](const Command& command) {
        // Stored before the reply is built, so this very reply already carries the new
        // preferences.
        if (command.operation == "preferences" && command.preferences)
            helper->snapshot.preferences = *command.preferences;
        return Answer::with(Reply{.ok = true, .snapshot = helper->snapshot});
    };
}

void PageFixture::poll() {
    if (model_)
        model_->poll([this] { ++pollsEnded_; });
}

void PageFixture::answerLater(int connectMs, const QString& connectState, int statusMs,
                              const QString& statusState) {
    auto* helper = helper_.get();
    helper_->script = [helper, connectMs, statusMs, connecting = connectState.toStdString(),
                       status = statusState.toStdString()](const Command& command) {
        // Changes a copy, so the helper's own snapshot keeps its state. With connectMs 50 and
        // statusMs 150, a status sent at 0 ms and a connect sent at 20 ms are answered at about
        // 150 and 70 ms: the older question gets the later answer.
        auto snapshot = helper->snapshot;
        snapshot.state = command.operation == "status" ? status : connecting;
        return Answer::with(Reply{.ok = true, .snapshot = snapshot},
                            command.operation == "status" ? statusMs : connectMs);
    };
}

QVariantList PageFixture::sentPreferences() const {
    QVariantList out;
    if (!helper_)
        return out;
    for (const auto& received : helper_->received()) {
        if (received.command.operation != "preferences" || !received.command.preferences)
            continue;
        // JSON text is the bridge from the helper's record to Qt's types, which QML can read as a
        // map.
        const auto json =
            QByteArray::fromStdString(dumpJson(received.command.preferences->toJson()));
        out << QJsonDocument::fromJson(json).object().toVariantMap();
    }
    return out;
}

QStringList PageFixture::operations() const {
    QStringList names;
    if (!helper_)
        return names;
    for (const auto& name : helper_->operations())
        names << QString::fromStdString(name);
    return names;
}

namespace {

bool interactive(const QQuickItem* item) {
    // Both take the ancestors into account, so controls on a hidden or disabled page drop out.
    if (!item->isVisible() || !item->isEnabled())
        return false;
    if (item->activeFocusOnTab())
        return true;
    const auto policy = item->property("focusPolicy");
    // Qt::TabFocus is a single bit: StrongFocus contains it and counts, ClickFocus does not. Items
    // without the property give an invalid value.
    return policy.isValid() && (policy.toInt() & Qt::TabFocus) == Qt::TabFocus;
}

QString accessibleName(QQuickItem* item) {
    auto* interface = QAccessible::queryAccessibleInterface(item);
    return interface ? interface->text(QAccessible::Name) : QString();
}

void collect(QQuickItem* item, QStringList& unnamed) {
    if (interactive(item) && accessibleName(item).trimmed().isEmpty()) {
        unnamed << QStringLiteral("%1 \"%2\"")
                       .arg(QString::fromUtf8(item->metaObject()->className()), item->objectName());
    }
    // Children are visited even when the item itself is not interactive, since containers usually
    // are not.
    for (auto* child : item->childItems())
        collect(child, unnamed);
}

}  // namespace

QStringList PageFixture::unnamedControls(QQuickItem* root) const {
    QStringList unnamed;
    if (root)
        collect(root, unnamed);
    return unnamed;
}

bool PageFixture::press(QQuickItem* item) const {
    auto* accessible = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    auto* actions = accessible ? accessible->actionInterface() : nullptr;
    if (!actions)
        return false;
    const auto names = actions->actionNames();
    // Press is tried first, so an item that offers both actions is pressed and not toggled as
    // well.
    for (const auto& name :
         {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}) {
        if (names.contains(name)) {
            actions->doAction(name);
            return true;
        }
    }
    return false;
}

int PageFixture::focusChainLength(QQuickItem* root) const {
    if (!root)
        return 0;
    int count = 0;
    auto* first = root->nextItemInFocusChain(true);
    // For a chain A, B, C the count reaches 3 at C, whose next item is A again. The limit of 200
    // ends a walk that never returns to its first item.
    for (auto* item = first; item && count < 200; item = item->nextItemInFocusChain(true)) {
        ++count;
        if (item->nextItemInFocusChain(true) == first)
            break;
    }
    return count;
}

}  // namespace quorvane::app::testing
