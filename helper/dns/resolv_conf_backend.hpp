#pragma once

// The fallback backend: writes the resolver file itself (normally
// /etc/resolv.conf) and keeps the original in the record, byte for byte, to
// put it back on removal. A symlinked file is replaced by our own file and the
// link comes back on removal; a file bind-mounted over the path, which cannot
// be renamed over, is written in place.

#include <filesystem>
#include <string>

#include "helper/dns/dns_backend.hpp"

namespace quorvane::helper {

class ResolvConfBackend final : public DNSBackend {
public:
    explicit ResolvConfBackend(std::filesystem::path file);

    std::string kind() const override { return "resolv.conf"; }
    bool available() override { return true; }
    nlohmann::json plan(const std::string& interfaceName, const nlohmann::json& earlier) override;
    void apply(const nlohmann::json& state) override;
    void revert(const nlohmann::json& state) override;

    // The text written while a tunnel is up.
    static std::string contents();

private:
    nlohmann::json snapshotOriginal() const;
    void write(const std::string& bytes, mode_t mode) const;

    std::filesystem::path file_;
};

}  // namespace quorvane::helper
