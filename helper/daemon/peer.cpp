/*
 * Holds the peer policy's text handling: the constructor builds the requirement and normalises the
 * install folder once, and paths are later compared with that form without touching the disk.
 */
#include "helper/daemon/peer.hpp"

#include <string>
#include <string_view>

#include "core/records/product.hpp"

namespace quorvane::helper {

std::string peerRequirement(std::string_view team) {
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += team;
    text += "\" and identifier \"";
    text += Product::appID;
    text += '"';
    return text;
}

PeerPolicy::PeerPolicy(uid_t owner, const std::string& team,
                       const std::filesystem::path& installBin)
    : owner_{owner},
      requirement_{peerRequirement(team)},
      installBin_{std::filesystem::weakly_canonical(installBin).native()} {
    // inInstallBin compares with a folder that has no trailing slash, so one left here would match
    // nothing; a lone "/" stays.
    while (installBin_.size() > 1 && installBin_.back() == '/') {
        installBin_.pop_back();
    }
}

bool PeerPolicy::inInstallBin(std::string_view path) const {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) {
        return false;
    }
    // With /opt/quorvane/bin as installBin_, /opt/quorvane/bin/sub/x yields /opt/quorvane/bin/sub
    // and is refused.
    const auto folder = slash == 0 ? std::string_view{"/"} : path.substr(0, slash);
    return folder == installBin_;
}

}  // namespace quorvane::helper
