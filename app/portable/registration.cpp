#include "app/registration.hpp"

// A system without a backend has neither a service manager nor login
// items: the helper is "not found", the app never starts with the session.

namespace quorvane::app {

namespace {

constexpr const char* unsupported = "this system has no login items Quorvane knows";

}  // namespace

std::filesystem::path loginItemFile() {
    return {};
}

LoginItem::LoginItem(std::filesystem::path desktopFile, std::string executable)
    : desktopFile_(std::move(desktopFile)), executable_(std::move(executable)) {}

RegistrationStatus LoginItem::status() const {
    return RegistrationStatus::notRegistered;
}

std::optional<std::string> LoginItem::registerItem() const {
    return unsupported;
}

std::optional<std::string> LoginItem::unregisterItem() const {
    return std::nullopt;
}

std::string LoginItem::entryText() const {
    return {};
}

struct HelperService::Bus {};

HelperService::HelperService(SystemdAccess access, QObject* parent)
    : QObject(parent), access_(std::move(access)) {}

HelperService::~HelperService() = default;

RegistrationStatus HelperService::status() const {
    return RegistrationStatus::notFound;
}

RegistrationStatus HelperService::unitFileStatus() const {
    return RegistrationStatus::notFound;
}

std::optional<std::string> HelperService::registerService() {
    return "this system has no service manager Quorvane knows";
}

}  // namespace quorvane::app
