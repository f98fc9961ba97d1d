#pragma once

// The settings page's form: the preferences as the user toggles them and
// the device name being typed, until they are saved. Edits stay here
// across visits to other pages; an untouched form follows the helper's
// snapshot and the autostart entry on disk.

#include <QObject>
#include <QString>

#include "app/setup_model.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

class SettingsForm : public QObject {
    Q_OBJECT
public:
    // `snapshot` is the model's last one, read whenever the form compares.
    SettingsForm(const Snapshot& snapshot, const SetupModel& setup, QObject* parent = nullptr);

    const Preferences& preferences() const { return preferences_; }
    void setPreferences(const Preferences& preferences);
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
