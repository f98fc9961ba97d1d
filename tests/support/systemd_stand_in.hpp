#pragma once

// A stand-in systemd manager (org.freedesktop.systemd1) on a private bus:
// the unit-file states it reports and the calls it gets, each as one line
// ("EnableUnitFiles quorvane-helper.service runtime=false force=false").

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/dns/support.hpp"

namespace quorvane::testing {

class SystemdStandIn {
public:
    explicit SystemdStandIn(const std::string& address);
    SystemdStandIn(const SystemdStandIn&) = delete;
    SystemdStandIn& operator=(const SystemdStandIn&) = delete;
    ~SystemdStandIn();

    // What GetUnitFileState answers for `unit`; a unit never given has no
    // unit file, which systemd answers with FileNotFound. A successful
    // EnableUnitFiles makes its units "enabled".
    void setUnitFileState(const std::string& unit, const std::string& state);
    // From now on the named method answers with AccessDenied, as systemd
    // does when polkit says no, carrying `message`.
    void refuse(const std::string& method, const std::string& message = "Access denied");
    std::vector<std::string> calls() const;
    // The result JobRemoved reports for a start ("done" unless told);
    // empty: the job never finishes.
    void setStartResult(const std::string& result);
    std::string startResult() const;

    // Used by the method handlers: records `line`; the refusal's message
    // when refused, else nothing.
    std::optional<std::string> answer(const std::string& method, const std::string& line);
    // The unit's state, empty when it has none.
    std::string unitFileState(const std::string& unit) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> states_;
    std::vector<std::string> calls_;
    std::string startResult_ = "done";
    std::map<std::string, std::string> refused_;
    // Last: its thread calls into the members above until it is gone.
    std::unique_ptr<BusObject> object_;
};

}  // namespace quorvane::testing
