#include "helper/entry/enable_service.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/system/linux/system_bus.hpp"

namespace quorvane::helper {
namespace {

constexpr const char* systemd = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* manager = "org.freedesktop.systemd1.Manager";
// Reload re-reads every unit on the machine; on a busy system that takes
// longer than sd-bus's default of 25 seconds is worth waiting for.
constexpr std::uint64_t callTimeoutMicroseconds = 90'000'000;
// Beyond systemd's default start timeout of 90 seconds.
constexpr std::chrono::seconds startTimeout{120};

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The reason in D-Bus's own words when there is one ("Access denied"),
// else the errno text.
std::string reasonOf(int result, const sd_bus_error& error) {
    if (error.message != nullptr && *error.message != '\0') {
        return error.message;
    }
    return std::strerror(-result);
}

// systemd's own messages often end in a full stop already.
EnableServiceResult failure(const std::string& what, std::string reason) {
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return {.status = 1, .message = "Could not " + what + ": " + reason + "."};
}

// One method call on systemd's manager; `fill` appends the arguments. An
// empty text on success, else the reason.
// `job`, when given, receives the object path the reply carries.
template <class Fill>
std::string call(sd_bus* bus, const char* method, Fill fill, std::string* job = nullptr) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, systemd, managerPath, manager, method);
    const Message message{raw};
    r = r < 0 ? r : fill(message.get());
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    r = r < 0 ? r : sd_bus_call(bus, message.get(), callTimeoutMicroseconds, &error, &reply);
    const char* path = nullptr;
    if (r >= 0 && job != nullptr && (r = sd_bus_message_read(reply, "o", &path)) >= 0) {
        *job = path;
    }
    sd_bus_message_unref(reply);
    std::string reason = r < 0 ? reasonOf(r, error) : std::string{};
    sd_bus_error_free(&error);
    return reason;
}

// The jobs systemd reported finished, with their results ("done",
// "failed", "timeout", "dependency"...).
struct FinishedJobs {
    std::vector<std::pair<std::string, std::string>> jobs;
};

int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    std::uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0) {
        static_cast<FinishedJobs*>(userdata)->jobs.emplace_back(job, result);
    }
    return 0;
}

// StartUnit and RestartUnit only queue the job; like `systemctl start`,
// wait for the job to finish so that a helper that fails to come up is not
// reported as started. An empty text when it ended "done", else the reason.
std::string awaitJob(sd_bus* bus, const FinishedJobs& finished, const std::string& job) {
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    for (;;) {
        for (const auto& [path, result] : finished.jobs) {
            if (path == job) {
                return result == "done" ? std::string{}
                                        : "systemd reports the start " + result +
                                              "; see journalctl -u " + helperUnit;
            }
        }
        int r = sd_bus_process(bus, nullptr);
        if (r > 0) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (r >= 0 && left.count() <= 0) {
            return "it did not finish starting within two minutes";
        }
        r = r < 0 ? r : sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
        if (r < 0) {
            return std::strerror(-r);
        }
    }
}

// Asks for the helper unit's `method` job ("StartUnit", "RestartUnit")
// and waits for it to finish; `verb` names it in a failure.
EnableServiceResult runJob(sd_bus* bus, const char* method, const char* verb) {
    // Watched before the job is asked for: it may finish before its reply
    // is read.
    FinishedJobs finished;
    sd_bus_slot* watch = nullptr;
    int r = sd_bus_match_signal(bus, &watch, nullptr, managerPath, manager, "JobRemoved",
                                onJobRemoved, &finished);
    const std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> watchSlot{watch,
                                                                               &sd_bus_slot_unref};
    const auto what = std::string{verb} + " " + helperUnit;
    if (r < 0) {
        return failure(what, std::strerror(-r));
    }
    // systemd sends job signals only while a client has subscribed.
    if (auto reason = call(bus, "Subscribe", [](sd_bus_message*) { return 0; }); !reason.empty()) {
        return failure(what, reason);
    }
    std::string job;
    if (auto reason = call(
            bus, method,
            [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", helperUnit, "replace"); },
            &job);
        !reason.empty()) {
        return failure(what, reason);
    }
    if (auto reason = awaitJob(bus, finished, job); !reason.empty()) {
        return failure(what, reason);
    }
    return {};
}

}  // namespace

EnableServiceResult enableService(uid_t euid, const std::string& busAddress) {
    if (euid != 0) {
        return {.status = 1,
                .message =
                    "Only root can enable the Quorvane service; run it through pkexec "
                    "or sudo."};
    }
    auto [bus, opened, step] = openSystemBus(busAddress);
    if (opened < 0) {
        return failure("reach systemd on the system bus", std::strerror(-opened));
    }
    // Not runtime-only, and without replacing links someone else made.
    if (auto reason = call(bus.get(), "EnableUnitFiles",
                           [](sd_bus_message* m) {
                               return sd_bus_message_append(m, "asbb", 1, helperUnit, 0, 0);
                           });
        !reason.empty()) {
        return failure(std::string{"enable "} + helperUnit, reason);
    }
    // systemd loads the enabled unit's new links only on a reload.
    if (auto reason = call(bus.get(), "Reload", [](sd_bus_message*) { return 0; });
        !reason.empty()) {
        return failure("reload systemd", reason);
    }
    return runJob(bus.get(), "StartUnit", "start");
}

bool serviceManagerRunsHelper() {
    return std::filesystem::exists("/run/systemd/system") &&
           std::getenv("DPKG_MAINTSCRIPT_PACKAGE") == nullptr;
}

EnableServiceResult restartService(const std::string& busAddress) {
    auto [bus, opened, step] = openSystemBus(busAddress);
    if (opened < 0) {
        return failure("reach systemd on the system bus", std::strerror(-opened));
    }
    return runJob(bus.get(), "RestartUnit", "restart");
}

}  // namespace quorvane::helper
