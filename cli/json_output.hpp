#pragma once

// What `--json` prints. The helper's wire format stays as it is; scripts get
// points in time as ISO 8601 text in UTC instead of its seconds since 2001.

#include <optional>
#include <string>

#include "core/records/json.hpp"

namespace quorvane::cli {

// "2026-12-20T16:10:34Z", with milliseconds when the time has any.
std::string isoTime(SystemTime time);

// The snapshot as the helper sent it, every key kept, its times as text.
Json snapshotForScripts(Json snapshot);

// The diagnostics report as the helper sent it, its times as text.
Json diagnosticsForScripts(Json report);

// JSON for the terminal: every character past ASCII, DEL and the C1
// controls among them, is written as an escape, so what the service sent
// can be read back exactly but cannot drive the terminal.
std::string terminalJson(const Json& value);

// {"ok":false,"error":...,"code":...}: `code` is null when there is none.
Json errorDocument(const std::string& error, const std::optional<std::string>& code);

}  // namespace quorvane::cli
