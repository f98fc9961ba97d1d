#pragma once

// The settings page's form: the preferences as the user toggles them and
// the device name being typed, until they are saved. Edits stay here
// across visits to other pages; an untouched form follows the helper's
// snapshot and the autostart entry on disk.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

#include "app/setup_model.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

class SettingsForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of AppModel: AppModel.settingsForm.")
    Q_PROPERTY(
        bool autoReconnect READ autoReconnect WRITE setAutoReconnect NOTIFY preferencesChanged)
    Q_PROPERTY(bool ipv4Only READ ipv4Only WRITE setIpv4Only NOTIFY preferencesChanged)
    Q_PROPERTY(bool allowLAN READ allowLAN WRITE setAllowLAN NOTIFY preferencesChanged)
    Q_PROPERTY(bool blockWhenDisconnected READ blockWhenDisconnected WRITE setBlockWhenDisconnected
                   NOTIFY preferencesChanged)
    Q_PROPERTY(bool startWithMac READ startWithMac WRITE setStartWithMac NOTIFY preferencesChanged)
    Q_PROPERTY(
        bool connectAtStart READ connectAtStart WRITE setConnectAtStart NOTIFY preferencesChanged)
    Q_PROPERTY(QString rename READ rename WRITE setRename NOTIFY renameChanged)
    Q_PROPERTY(bool edited READ edited NOTIFY editedChanged)

public:
    // `snapshot` is the model's last one, read whenever the form compares.
    SettingsForm(const Snapshot& snapshot, const SetupModel& setup, QObject* parent = nullptr);

    const Preferences& preferences() const { return preferences_; }
    void setPreferences(const Preferences& preferences);
    bool autoReconnect() const { return preferences_.autoReconnect; }
    void setAutoReconnect(bool on) { setPreference(&Preferences::autoReconnect, on); }
    bool ipv4Only() const { return preferences_.ipv4Only; }
    void setIpv4Only(bool on) { setPreference(&Preferences::ipv4Only, on); }
    bool allowLAN() const { return preferences_.allowLAN; }
    void setAllowLAN(bool on) { setPreference(&Preferences::allowLAN, on); }
    bool blockWhenDisconnected() const { return preferences_.blockWhenDisconnected; }
    void setBlockWhenDisconnected(bool on) {
        setPreference(&Preferences::blockWhenDisconnected, on);
    }
    bool startWithMac() const { return preferences_.startWithMac; }
    void setStartWithMac(bool on) { setPreference(&Preferences::startWithMac, on); }
    bool connectAtStart() const { return preferences_.connectAtStart; }
    void setConnectAtStart(bool on) { setPreference(&Preferences::connectAtStart, on); }
    QString rename() const { return rename_; }
    void setRename(const QString& name);

    // Unsaved: changed since the form was loaded and not what is stored now
    // either (a save, or the same change made elsewhere, settles it), or a
    // typed name that is not the device's.
    bool edited() const;

    // After a new snapshot: an empty name takes the device's, an untouched
    // form the stored preferences. A device that went away or was replaced
    // (removed, then activated again) takes the form's edits with it: they
    // were meant for the device that is gone.
    void follow();
    // The page is opened: an untouched form is loaded again, the name too.
    void reopen();

signals:
    void preferencesChanged();
    void renameChanged();
    void editedChanged();

private:
    // The preferences with one field changed.
    void setPreference(bool Preferences::*field, bool on);
    // The helper's preferences, with "start when I log in" as the disk
    // says: the autostart entry may have been added or removed since.
    Preferences stored() const;
    void load();
    void refreshEdited();

    const Snapshot& snapshot_;
    const SetupModel& setup_;
    Preferences preferences_;
    QString rename_;
    // What the form was last loaded with (lastNodeId left out): what
    // "edited" is measured against.
    Preferences base_;
    bool edited_ = false;
    // The id of the device the form was loaded for; empty for none.
    std::string deviceId_;
};

}  // namespace quorvane::app
