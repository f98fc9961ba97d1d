#pragma once

// Removal of the engine's private tunnel directory, which holds the grant's
// credentials. It may be left behind by a helper that was killed, so it is
// removed with the care given to any file the helper trusts: never through
// a link, and never what root did not make.

#include <filesystem>
#include <string>

namespace quorvane::helper {

// Removes `parent`/`name` and everything in it. Nothing is followed: links
// inside are removed as links and their targets stay; a `name` that is a
// link, not a directory, not root's or writable by others is left as it is,
// and so is anything inside that is not root's. Nothing there: nothing to
// do. Throws ClientError (the unsafe-path sentence) when something was left.
void removePrivateDirectory(const std::filesystem::path& parent, const std::string& name);

}  // namespace quorvane::helper
