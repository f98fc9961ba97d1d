#pragma once

// What the page tests in QML drive: a fresh model against a stand-in
// helper per test, ways to change what the helper reports, and a walk of
// the item tree for controls a screen reader could not name.

#include <QObject>
#include <QQuickItem>
#include <QStringList>
#include <QVariantList>
#include <memory>

#include "fake_helper.hpp"

namespace quorvane::app::testing {

class PageFixture : public QObject {
    Q_OBJECT
public:
    explicit PageFixture(QObject* parent = nullptr);
    ~PageFixture() override;

    // A new model whose helper reports `state`, with or without a device
    // and an active plan; it has polled once when `ready` turns true.
    Q_INVOKABLE QObject* start(const QString& state, bool device = true, bool active = true);
    // A new model with no helper to reach.
    Q_INVOKABLE QObject* unreachable();

    // What the helper reports from the next poll on. Nodes are maps with
    // "id", "name", "country" and optionally "available", "testing".
    Q_INVOKABLE void setNodes(const QVariantList& nodes);
    Q_INVOKABLE void setSelectedNode(const QString& id);
    Q_INVOKABLE void setState(const QString& state);
    Q_INVOKABLE void setConnectedSecondsAgo(int seconds);
    Q_INVOKABLE void clearConnectedAt();
    // The snapshot's "message": why the tunnel is down; empty for none.
    Q_INVOKABLE void setMessage(const QString& message);
    // One of the helper's stored preferences, by its name in the record
    // ("autoReconnect", "blockWhenDisconnected"...).
    Q_INVOKABLE void setPreference(const QString& name, bool on);
    // An installed app, as its desktop entry says: `more` are further lines
    // ("Name[de]=...\nNoDisplay=true"). Read when the split-tunnelling page
    // opens.
    Q_INVOKABLE void installApp(const QString& id, const QString& name, const QString& more = {});
    // The helper's stored split tunnelling from the next poll on.
    Q_INVOKABLE void setSplit(const QString& mode, const QStringList& apps);
    // Why split tunnelling cannot work here; empty when it can.
    Q_INVOKABLE void setSplitUnavailable(const QString& sentence);
    // The helper's device from the next poll on; an empty id for none.
    Q_INVOKABLE void setDevice(const QString& id, const QString& name);
    // Commands other than status get no answer until `release`.
    Q_INVOKABLE void holdCommands();
    // A connect answered in `connectState` after `connectMs`, every status
    // in `statusState` after `statusMs`: a poll sent while the connect runs
    // can come back after its reply (status times out after 250 ms here).
    Q_INVOKABLE void answerLater(int connectMs, const QString& connectState, int statusMs,
                                 const QString& statusState);
    // Commands other than status fail with `error`.
    Q_INVOKABLE void failCommands(const QString& error);
    // Every command answered `ok` again.
    Q_INVOKABLE void answerCommands();
    // Like `answerCommands`, and a "preferences" command is stored the way
    // the helper stores it, so the next snapshots carry it.
    Q_INVOKABLE void echoPreferences();
    Q_INVOKABLE void poll();
    // Polls started with `poll` that have ended, applied or dropped.
    Q_INVOKABLE int pollsEnded() const { return pollsEnded_; }
    Q_INVOKABLE QStringList operations() const;
    // The preferences of every "preferences" command, in their JSON form.
    Q_INVOKABLE QVariantList sentPreferences() const;

    // Interactive items (focusable by keyboard) without an accessible
    // name, described by class and object name.
    Q_INVOKABLE QStringList unnamedControls(QQuickItem* root) const;
    // Runs the default action ("Press", else "Toggle") of `item` through its
    // accessibility interface, as a screen reader over AT-SPI does; false
    // when it offers none.
    Q_INVOKABLE bool press(QQuickItem* item) const;
    // Interactive items in the order of the keyboard's focus chain.
    Q_INVOKABLE int focusChainLength(QQuickItem* root) const;

private:
    void reset(bool withHelper);

    std::unique_ptr<Installation> install_;
    std::unique_ptr<FakeHelper> helper_;
    std::unique_ptr<AppModel> model_;
    int pollsEnded_ = 0;
};

}  // namespace quorvane::app::testing
