/*
 * Puts the helper's registration and the login item behind one object for the UI. The helper's
 * status is cached and changes only through setHelperStatus, while the login item's is asked for
 * on each call. Enabling the helper is asynchronous: enableHelper starts it and
 * onRegistrationFinished takes the result.
 */
#include "app/setup_model.hpp"

namespace quorvane::app {

// Both services are built from places_, not from the moved-from parameter, so places_ has to stay
// declared before them.
SetupModel::SetupModel(Places places, QObject* parent)
    : QObject(parent),
      places_(std::move(places)),
      helperService_(places_.systemd),
      loginItem_(places_.autostartFile, places_.installedExecutable) {
    connect(&helperService_, &HelperService::registrationFinished, this,
            &SetupModel::onRegistrationFinished);
}

void SetupModel::refreshHelperStatus() {
    setHelperStatus(helperService_.status());
}

void SetupModel::enableHelper() {
    if (places_.executable != places_.installedExecutable) {
        emit notice(QStringLiteral("service.installHint"));
        return;
    }
    const auto status = helperService_.status();
    if (status == RegistrationStatus::notRegistered || status == RegistrationStatus::notFound) {
        // A result that tests true is the failure, not the success.
        if (helperService_.registerService()) {
            emit notice(QStringLiteral("service.enableError"));
            return;
        }
    }
    // While the authorisation runs this reads requiresApproval; polkit's own
    // agent is the approval dialog, so there is no settings pane to open.
    refreshHelperStatus();
    emit notice(QStringLiteral("service.allowNotice"));
}

void SetupModel::openServiceSettings() {
    // A second click while approval is pending must not start another registration.
    if (helperService_.approvalPending())
        return;
    enableHelper();
}

void SetupModel::onRegistrationFinished(bool ok) {
    refreshHelperStatus();
    if (!ok)
        emit notice(QStringLiteral("service.enableError"));
}

bool SetupModel::startsAtLogin() const {
    return loginItem_.status() == RegistrationStatus::enabled;
}

// Acts on every state short of the wanted one, so an entry that is neither enabled nor
// notRegistered is registered or removed as asked. An empty result also covers having nothing to
// do.
std::optional<std::string> SetupModel::setStartsAtLogin(bool wanted) const {
    const auto status = loginItem_.status();
    if (wanted && status != RegistrationStatus::enabled)
        return loginItem_.registerItem();
    if (!wanted && status != RegistrationStatus::notRegistered)
        return loginItem_.unregisterItem();
    return std::nullopt;
}

void SetupModel::setHelperStatus(RegistrationStatus status) {
    if (helperStatus_ == status)
        return;
    helperStatus_ = status;
    emit helperStatusChanged();
}

}  // namespace quorvane::app
