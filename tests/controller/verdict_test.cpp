// The one reading of an error: what each kind of error means for the
// controller, whoever met it.

#include "core/controller/verdict.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <ostream>
#include <stdexcept>

#include "core/api/transport.hpp"
#include "core/records/errors.hpp"
#include "tests/controller/harness.hpp"

namespace quorvane {

// It stands in Verdict's own namespace, outside testing, because googletest finds it by
// argument-dependent lookup. Absent optionals print as (none) and the recovery as its number, so a
// failed comparison shows each field printed here.
void PrintTo(const Verdict& v, std::ostream* os) {
    *os << "{recovery " << static_cast<int>(v.recovery) << ", message "
        << v.message.value_or("(none)") << ", code " << v.code.value_or("(none)") << ", retryAfter "
        << std::chrono::duration_cast<std::chrono::seconds>(v.retryAfter).count() << "s, grantGone "
        << v.grantGone << ", gatewaySilent " << v.gatewaySilent << ", deviceGone " << v.deviceGone
        << "}";
}

namespace testing {
namespace {

using Recovery = Verdict::Recovery;

// One error and the reading expected of it.
struct ErrorCase {
    const char* name;
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
    // An exception_ptr lets one table hold errors of unrelated types, down to a thrown int.
    std::exception_ptr error;
    // Fields a case does not name keep Verdict's defaults and are compared too, so leaving out
    // deviceGone, for instance, claims that it is not set.
    Verdict expected;
    bool endsRenewal;
};

// Must stay above the table: objects in one file are initialised in order of definition, and the
// cases copy this string.
const std::string noAnswer = "Check your internet connection and try again.";

// deviceGone follows the 401 and not the lost sign-in: a 400 with authenticationLost recovers as
// signInLost without it, and a plain 401 sets it without a recovery. A lost sign-in replaces the
// service's sentence and code, while other API errors keep their sentence and carry the status as
// text, such as 503. Errors from elsewhere have no code, and those that are not a ClientError get
// the noAnswer sentence. Renewal ends for a lost sign-in, an ended plan or a grant that is gone.
const ErrorCase errorCases[] = {
    {"SignInLost",
     std::make_exception_ptr(APIError(401, "Token revoked.", {.authenticationLost = true})),
     {.recovery = Recovery::signInLost,
      .message = "Enter your activation code to continue.",
      .code = "REACTIVATE",
      .deviceGone = true},
     true},
    {"SignInLostWithoutA401",
     std::make_exception_ptr(APIError(400, "Sign in again.", {.authenticationLost = true})),
     {.recovery = Recovery::signInLost,
      .message = "Enter your activation code to continue.",
      .code = "REACTIVATE"},
     true},
    {"UnauthorisedWithTheSignInKept",
     std::make_exception_ptr(APIError(401, "Unknown device.", {})),
     {.message = "Unknown device.", .code = "401", .deviceGone = true},
     false},
    {"NoPlan",
     std::make_exception_ptr(APIError(403, "Your plan has ended.", {})),
     {.recovery = Recovery::planEnded, .message = "Your plan has ended.", .code = "403"},
     true},
    {"GrantGone",
     std::make_exception_ptr(APIError(409, "No such connection.", {})),
     {.message = "No such connection.", .code = "409", .grantGone = true},
     true},
    {"ServiceBusyWithRetryAfter",
     std::make_exception_ptr(
         APIError(503, "Maintenance.", {.retryAfter = std::chrono::seconds{90}})),
     {.message = "Maintenance.", .code = "503", .retryAfter = std::chrono::seconds{90}},
     false},
    {"TooManyRequests",
     std::make_exception_ptr(APIError(429, "Slow down.", {.retryAfter = std::chrono::seconds{5}})),
     {.message = "Slow down.", .code = "429", .retryAfter = std::chrono::seconds{5}},
     false},
    {"ServerError",
     std::make_exception_ptr(APIError(500, "Internal error.", {})),
     {.message = "Internal error.", .code = "500"},
     false},
    {"ClientSentence",
     std::make_exception_ptr(ClientError::invalid("Choose a location first.")),
     {.message = "Choose a location first."},
     false},
    {"SilentGateway",
     std::make_exception_ptr(ClientError::unreachable("The VPN server did not answer.")),
     {.message = "The VPN server did not answer.", .gatewaySilent = true},
     false},
    {"Busy",
     std::make_exception_ptr(ClientError::busy()),
     {.message = "Please finish or cancel the current operation."},
     false},
    {"CancelledRequest",
     std::make_exception_ptr(TransportError(TransportErrorCode::cancelled, "abandoned")),
     {.recovery = Recovery::cancelled, .message = noAnswer},
     false},
    {"CancelledWait",
     std::make_exception_ptr(boost::system::system_error{asio::error::operation_aborted}),
     {.recovery = Recovery::cancelled, .message = noAnswer},
     false},
    {"TimedOut",
     std::make_exception_ptr(TransportError(TransportErrorCode::timedOut, "slow")),
     {.message = noAnswer},
     false},
    {"OtherSystemError",
     std::make_exception_ptr(boost::system::system_error{asio::error::connection_refused}),
     {.message = noAnswer},
     false},
    {"Unexpected", std::make_exception_ptr(std::logic_error("bug")), {.message = noAnswer}, false},
    {"NotAnException", std::make_exception_ptr(42), {.message = noAnswer}, false},
};

class Classify : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Classify, ReadsTheErrorOnce) {
    const ErrorCase& c = GetParam();
    // classify takes the stored pointer, so the test needs no try block, and an error of an
    // unknown type must come back as a verdict instead of escaping.
    const Verdict verdict = classify(c.error);
    EXPECT_EQ(verdict, c.expected);
    // Checked apart because it is a method's answer, which comparing the two verdicts does not
    // test.
    EXPECT_EQ(verdict.endsRenewal(), c.endsRenewal);
}

// ValuesIn copies the table, and CaseName gives each case a readable name in place of its index.
INSTANTIATE_TEST_SUITE_P(Errors, Classify, ::testing::ValuesIn(errorCases), CaseName{});

}  // namespace
}  // namespace testing
}  // namespace quorvane
