#pragma once

// The diagnostics report as plain text, for `quorvanectl diagnose` and the
// app's "Copy details": English, like the helper's sentences, because it is
// for support as much as for the user; led by the helper's version and
// state from the snapshot; times in UTC.

#include <string>

#include "core/records/diagnostics.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::presentation {

std::string diagnosticsText(const Diagnostics& report, const Snapshot& snapshot);

}  // namespace quorvane::presentation
