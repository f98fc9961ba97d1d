/*
 * Keeps the user's edits apart from the stored settings: preferences_ and rename_ are the form,
 * base_ is what was last loaded, and stored() is the current state. follow() and reopen() bring
 * the form up to date but spare unsaved edits, except when follow() finds another device.
 */
#include "app/settings_form.hpp"

namespace quorvane::app {

namespace {

QString deviceName(const Snapshot& snapshot) {
    return snapshot.device ? QString::fromStdString(snapshot.device->name) : QString();
}

}  // namespace

SettingsForm::SettingsForm(const Snapshot& snapshot, const SetupModel& setup, QObject* parent)
    : QObject(parent), snapshot_(snapshot), setup_(setup) {}

void SettingsForm::setPreferences(const Preferences& preferences) {
    if (preferences_ == preferences)
        return;
    preferences_ = preferences;
    emit preferencesChanged();
    refreshEdited();
}

void SettingsForm::setPreference(bool Preferences::*field, bool on) {
    auto next = preferences_;
    next.*field = on;
    setPreferences(next);
}

void SettingsForm::setRename(const QString& name) {
    if (rename_ == name)
        return;
    rename_ = name;
    emit renameChanged();
    refreshEdited();
}

bool SettingsForm::edited() const {
    auto now = stored();
    now.lastNodeId.reset();
    // Split tunnelling is its own page's, saved as it changes.
    const auto comparable = [&now](Preferences preferences) {
        preferences.lastNodeId.reset();
        preferences.splitMode = now.splitMode;
        preferences.splitApps = now.splitApps;
        return preferences;
    };
    const auto form = comparable(preferences_);
    const auto base = comparable(base_);
    const bool renamed = snapshot_.device && !rename_.isEmpty() && rename_ != deviceName(snapshot_);
    // An edit differs from both the loaded and the stored values. If a toggle was loaded off and
    // switched on, it stops counting once the store says on, though base_ still says off. If only
    // the store moved, the form still equals base_ and is no edit.
    return (form != base && form != now) || renamed;
}

void SettingsForm::follow() {
    const std::string device = snapshot_.device ? snapshot_.device->id : std::string();
    // Edits belong to one device, so a changed id discards them, a half-typed name included.
    if (device != deviceId_) {
        deviceId_ = device;
        load();
        setRename(deviceName(snapshot_));
        refreshEdited();
        return;
    }
    // A name the user is typing is never overwritten, nor are unsaved
    // toggles.
    if (rename_.isEmpty() && snapshot_.device)
        setRename(deviceName(snapshot_));
    if (!edited())
        load();
    // Needed after a save lands: the form then equals the store, so setPreferences() returns early
    // and would leave edited_ true.
    refreshEdited();
}

void SettingsForm::reopen() {
    // Unsaved edits wait until they are saved; the page says so.
    if (edited())
        return;
    load();
    setRename(deviceName(snapshot_));
}

Preferences SettingsForm::stored() const {
    auto stored = snapshot_.preferences;
    // This value comes from the login item's state, not from the snapshot.
    stored.startWithMac = setup_.startsAtLogin();
    return stored;
}

void SettingsForm::load() {
    auto loaded = stored();
    loaded.lastNodeId.reset();
    base_ = loaded;
    setPreferences(loaded);
}

void SettingsForm::refreshEdited() {
    const bool now = edited();
    if (now == edited_)
        return;
    edited_ = now;
    emit editedChanged();
}

}  // namespace quorvane::app
