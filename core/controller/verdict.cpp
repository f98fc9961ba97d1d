/*
 * Reads an exception by rethrowing it, so that its type picks the branch, and fills a Verdict from
 * what the error carries. Cancellation is sorted out first; an error of unknown type counts as no
 * answer.
 */
#include "core/controller/verdict.hpp"

#include "core/api/transport.hpp"
#include "core/records/errors.hpp"
#include "core/records/protocol.hpp"

namespace quorvane {

Verdict classify(const std::exception_ptr& error) {
    using Recovery = Verdict::Recovery;
    if (isCancellation(error)) {
        return Verdict{.recovery = Recovery::cancelled, .message = connectivityMessage};
    }
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        const Duration retryAfter = e.retryAfter.value_or(std::chrono::seconds{0});
        // Tested before the status: a 403 that also lost the sign-in becomes signInLost, not
        // planEnded.
        if (e.authenticationLost) {
            return Verdict{.recovery = Recovery::signInLost,
                           .message = reactivateMessage,
                           .code = std::string{codes::reactivate},
                           .retryAfter = retryAfter,
                           .deviceGone = e.status == 401};
        }
        // A 409 keeps recovery at none, yet grantGone alone makes endsRenewal() true; a 503 sets
        // neither, so the renewal is tried again.
        return Verdict{.recovery = e.status == 403 ? Recovery::planEnded : Recovery::none,
                       .message = e.message,
                       .code = std::to_string(e.status),
                       .retryAfter = retryAfter,
                       .grantGone = e.status == 409,
                       .deviceGone = e.status == 401};
    } catch (const ClientError& e) {
        return Verdict{.message = e.what(),
                       .gatewaySilent = e.kind() == ClientError::Kind::unreachable};
    } catch (...) {
        return Verdict{.message = connectivityMessage};
    }
}

}  // namespace quorvane
