#include "cli/refusal.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "core/records/json.hpp"
#include "core/system/installation.hpp"

namespace quorvane::cli {

namespace {

namespace fs = std::filesystem;
using Reason = ChannelError::Reason;

// "alice (uid 1000)"; bare, just what the set-owner command takes.
std::string userName(uid_t uid, bool withId = true) {
    const passwd* entry = ::getpwuid(uid);
    const std::string id = "uid " + std::to_string(uid);
    if (!withId) {
        return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
    }
    return entry != nullptr ? std::string(entry->pw_name) + " (" + id + ")" : id;
}

// The owner's uid when this user may read the helper's record of it.
std::optional<uid_t> recordedOwner(const fs::path& ownerFile) {
    std::ifstream in(ownerFile);
    if (!in) {
        return std::nullopt;
    }
    const Json owner = Json::parse(in, nullptr, false);
    if (!owner.is_object() || !owner.contains("uid") || !owner["uid"].is_number_unsigned()) {
        return std::nullopt;
    }
    return static_cast<uid_t>(owner["uid"].get<std::uint64_t>());
}

bool runsFrom(const fs::path& self, const fs::path& bin) {
    std::error_code ignored;
    return self.parent_path() == fs::weakly_canonical(bin, ignored);
}

// The helper admits a peer only when it runs a program from the install's
// bin/ and its user is the computer's owner. It does not say which rule
// failed, so the rules are checked again here, from this side.
std::string refusal(const Installation& installation) {
    const fs::path bin = installation.root / "bin";
    if (!runsFrom(installation.self, bin)) {
        return "The VPN service answers only programs installed in " + bin.string() +
               ", and this one runs from " + installation.self.string() + ". Run " +
               (bin / "quorvanectl").string() + " instead.";
    }
    struct stat file {};
    if (::stat(installation.self.c_str(), &file) == 0 &&
        (file.st_uid != 0 || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        return "The VPN service answers only programs that belong to root and that no one else "
               "can change, and " +
               installation.self.string() + " does not. Reinstall Quorvane.";
    }
    const uid_t me = ::getuid();
    const auto owner = recordedOwner(installation.ownerFile);
    const std::string busy =
        "It may be holding too many connections at once: try again in a moment, or restart "
        "it with 'sudo systemctl restart " +
        std::string(helperUnit) + "'.";
    if (me == 0 || owner == me) {
        // The rules hold from here; what is left is the helper's own state.
        return "This program and user meet its rules (" + installation.self.string() + ", " +
               userName(me) + "). " + busy;
    }
    const std::string rule = "The VPN service answers only the computer's owner, " +
                             (owner ? userName(*owner) : "the user Quorvane was installed for") +
                             ", and root; you are " + userName(me) + ".";
    const std::string remedy =
        " Run quorvanectl as the owner, or have an administrator make you "
        "the owner: sudo " +
        std::string(setOwnerCommand) + " " + userName(me, false) + ".";
    return owner ? rule + remedy : rule + remedy + " If you are the owner: " + busy;
}

}  // namespace

ChannelAdvice adviseOn(const ChannelError& error, const Installation& installation) {
    switch (error.reason()) {
        case Reason::unavailable:
            return {"Enable the VPN service with 'sudo systemctl enable --now " +
                        std::string(helperUnit) + "', then try again.",
                    "HELPER_UNAVAILABLE"};
        case Reason::refused:
            return {refusal(installation), "HELPER_REFUSED"};
        case Reason::untrusted:
            return {
                "The helper's socket is not set up the way Quorvane installs it. Reinstall "
                "Quorvane or contact support.",
                "HELPER_UNTRUSTED"};
        case Reason::timedOut:
            break;
    }
    return {error.what(), "HELPER_SILENT"};
}

}  // namespace quorvane::cli
