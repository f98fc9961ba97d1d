/*
 * Plays the systemd manager for tests: sd-bus calls the free functions through a vtable, and they
 * work on the SystemdStandIn handed over as userdata. A handler reads its arguments, passes a
 * one-line record to answer(), and sends either an AccessDenied error or its normal reply. The
 * test sets states, refusals and the start result and reads the recorded calls, while the handlers
 * use the same members, so one mutex guards each access. No handler holds that mutex while it
 * sends, since the accessors return copies.
 */
#include "tests/support/systemd_stand_in.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quorvane::testing {
namespace {

SystemdStandIn* standIn(void* userdata) {
    return static_cast<SystemdStandIn*>(userdata);
}

// The text goes through "%s", so a percent sign in a test's message is sent as it is and not taken
// as a format.
int refused(sd_bus_message* m, const std::string& message) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "%s",
                                      message.c_str());
}

int getUnitFileState(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    const char* unit = nullptr;
    if (const int r = sd_bus_message_read(m, "s", &unit); r < 0) {
        return r;
    }
    if (const auto refusal = standIn(userdata)->answer("GetUnitFileState",
                                                       std::string{"GetUnitFileState "} + unit)) {
        return refused(m, *refusal);
    }
    const auto state = standIn(userdata)->unitFileState(unit);
    // An empty state covers both a unit never set and one set to "", so both are answered with
    // FileNotFound. The call is already recorded by then.
    if (state.empty()) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.FileNotFound",
                                          "No such file or directory");
    }
    return sd_bus_reply_method_return(m, "s", state.c_str());
}

int enableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    std::vector<std::string> units;
    int r = sd_bus_message_enter_container(m, 'a', "s");
    const char* unit = nullptr;
    // The read gives a positive value for each string, 0 at the end of the array and a negative
    // errno on failure. From here r carries the first failure, and each later step is skipped once
    // it is negative.
    while (r >= 0 && (r = sd_bus_message_read(m, "s", &unit)) > 0) {
        units.emplace_back(unit);
    }
    r = r < 0 ? r : sd_bus_message_exit_container(m);
    // sd-bus stores a "b" argument through an int pointer, so these can't be bool.
    int runtime = 0;
    int force = 0;
    r = r < 0 ? r : sd_bus_message_read(m, "bb", &runtime, &force);
    if (r < 0) {
        return r;
    }
    std::string line = "EnableUnitFiles";
    for (const auto& u : units) {
        line += " " + u;
    }
    // For a.service and b.service with runtime 0 and force 1 the line is "EnableUnitFiles
    // a.service b.service runtime=false force=true".
    line += std::string{" runtime="} + (runtime ? "true" : "false") +
            " force=" + (force ? "true" : "false");
    if (const auto refusal = standIn(userdata)->answer("EnableUnitFiles", line)) {
        return refused(m, *refusal);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    r = r < 0 ? r : sd_bus_message_append(reply, "b", 1);
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "(sss)");
    for (const auto& u : units) {
        // Stored before the reply is sent, so a caller that has the reply and then asks
        // GetUnitFileState gets "enabled".
        standIn(userdata)->setUnitFileState(u, "enabled");
        const auto link = "/etc/systemd/system/multi-user.target.wants/" + u;
        const auto target = "/lib/systemd/system/" + u;
        r = r < 0 ? r
                  : sd_bus_message_append(reply, "(sss)", "symlink", link.c_str(), target.c_str());
    }
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    r = r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
    // Drops this function's own reference on success and failure alike; unref accepts the null
    // left when no reply could be created.
    sd_bus_message_unref(reply);
    return r;
}

int reload(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    const auto refusal = standIn(userdata)->answer("Reload", "Reload");
    return refusal ? refused(m, *refusal) : sd_bus_reply_method_return(m, "");
}

int subscribe(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    const auto refusal = standIn(userdata)->answer("Subscribe", "Subscribe");
    return refusal ? refused(m, *refusal) : sd_bus_reply_method_return(m, "");
}

// StartUnit and RestartUnit: answers with the job, then reports it finished
// with the result the test chose, as systemd does once the unit is up (or
// gave up).
int startUnit(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    const char* unit = nullptr;
    const char* mode = nullptr;
    if (const int r = sd_bus_message_read(m, "ss", &unit, &mode); r < 0) {
        return r;
    }
    // One handler serves two methods, so the name comes from the message. Refusing RestartUnit
    // therefore leaves StartUnit working.
    const std::string method = sd_bus_message_get_member(m);
    const auto refusal = standIn(userdata)->answer(method, method + " " + unit + " " + mode);
    if (refusal) {
        return refused(m, *refusal);
    }
    constexpr const char* job = "/org/freedesktop/systemd1/job/1";
    // The reply goes out before the signal, so the caller knows the job path when JobRemoved names
    // it. Every start reports the same job path, so only the unit name tells two starts apart.
    int r = sd_bus_reply_method_return(m, "o", job);
    const auto result = standIn(userdata)->startResult();
    if (r >= 0 && !result.empty()) {
        r = sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", "JobRemoved", "uoss", 1u, job,
                               unit, result.c_str());
    }
    return r;
}

// sd-bus checks a call's arguments against the signature here before it runs the handler, so the
// read formats in the handlers must match these strings.
const sd_bus_vtable managerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUnitFileState", "s", "s", getUnitFileState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", enableUnitFiles,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", subscribe, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RestartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END};

}  // namespace

// Handlers may run once the object is registered with `this`; object_ is declared last, so the
// mutex and the maps they use are already built.
SystemdStandIn::SystemdStandIn(const std::string& address)
    : object_{std::make_unique<BusObject>(
          address, BusObjectOptions{.name = "org.freedesktop.systemd1",
                                    .path = "/org/freedesktop/systemd1",
                                    .interface = "org.freedesktop.systemd1.Manager",
                                    .label = "stand-in systemd",
                                    .vtable = managerVTable,
                                    .userdata = this})} {}

SystemdStandIn::~SystemdStandIn() = default;

void SystemdStandIn::setUnitFileState(const std::string& unit, const std::string& state) {
    std::lock_guard lock{mutex_};
    states_[unit] = state;
}

void SystemdStandIn::setStartResult(const std::string& result) {
    std::lock_guard lock{mutex_};
    startResult_ = result;
}

std::string SystemdStandIn::startResult() const {
    std::lock_guard lock{mutex_};
    return startResult_;
}

// A second call for the same method replaces the message, and nothing here lifts a refusal.
void SystemdStandIn::refuse(const std::string& method, const std::string& message) {
    std::lock_guard lock{mutex_};
    refused_[method] = message;
}

std::vector<std::string> SystemdStandIn::calls() const {
    std::lock_guard lock{mutex_};
    return calls_;
}

std::optional<std::string> SystemdStandIn::answer(const std::string& method,
                                                  const std::string& line) {
    std::lock_guard lock{mutex_};
    // Recorded before the refusal is looked up, so calls() also lists refused calls. After
    // refuse("Reload", "no"), a Reload call adds "Reload" and returns "no".
    calls_.push_back(line);
    const auto found = refused_.find(method);
    return found == refused_.end() ? std::nullopt : std::optional{found->second};
}

std::string SystemdStandIn::unitFileState(const std::string& unit) const {
    std::lock_guard lock{mutex_};
    // Uses find because operator[] would add an entry for an unknown unit and can't be called on a
    // const map.
    const auto found = states_.find(unit);
    return found == states_.end() ? std::string{} : found->second;
}

}  // namespace quorvane::testing
