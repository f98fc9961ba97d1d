#pragma once

// What an error means for the controller. Every place that meets an error
// (a command's reply, the renewal, a failed try, the device's removal, the
// scheduled refresh) asks this one reading, so that no two of them can
// disagree about what a refusal of the service is.

#include <exception>
#include <optional>
#include <string>

#include "core/async/clock.hpp"

namespace quorvane {

// Said when the service gave no answer at all.
inline const std::string connectivityMessage = "Check your internet connection and try again.";
// Said when the service no longer accepts this device's sign-in.
inline const std::string reactivateMessage = "Enter your activation code to continue.";

struct Verdict {
    enum class Recovery {
        none,  // the reply says why; nothing else changes
        // A cancel ended the work: a command answers "cancelled" and a try
        // ends quietly. Anywhere else the cancel came late, for work nobody
        // here cancelled, and counts as no answer.
        cancelled,
        signInLost,  // the tokens are forgotten, the app shows the activation form
        planEnded,   // 403: the tunnel goes down for good, the state is "attention"
    };
    Recovery recovery = Recovery::none;
    // The reply's sentence and code.
    std::optional<std::string> message{};
    std::optional<std::string> code{};
    // The service asked to be left alone this long (429, 503): the next
    // refresh, renewal or try waits at least that.
    Duration retryAfter{};
    // 409: the service let the grant go.
    bool grantGone = false;
    // The tunnel's gateway never answered: its grant was not refused.
    bool gatewaySilent = false;
    // 401: the service no longer knows the device (its removal is done).
    bool deviceGone = false;

    // A renewal that met this is not tried again: the sign-in, the plan or
    // the grant itself is gone.
    bool endsRenewal() const {
        return recovery == Recovery::signInLost || recovery == Recovery::planEnded || grantGone;
    }

    bool operator==(const Verdict&) const = default;
};

// Never fails; an error it does not know means no answer came.
Verdict classify(const std::exception_ptr& error);

}  // namespace quorvane
