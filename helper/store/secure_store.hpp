#pragma once

// The helper's IdentityStore: the device identity in a root-owned file under
// the storage root, its tokens in the root-only secret store, and the checks
// through which the helper trusts any file.

#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/api/identity_store.hpp"
#include "core/async/task.hpp"
#include "helper/store/secret_store.hpp"

namespace quorvane::helper {

class SecureStore final : public IdentityStore {
public:
    static constexpr std::string_view account = "device-tokens";
    static constexpr std::string_view accessDescriptor = "Quorvane device activation";
    // Read limits of the callers: the installation's property list and an
    // executable to be copied.
    static constexpr std::size_t propertyListLimit = 65'536;
    static constexpr std::size_t executableLimit = 33'554'432;

    // `root` is the storage root ("/var/lib/quorvane" in production); it must
    // exist, be owned by root and not be group- or other-writable. The
    // operations run one at a time on a strand of `executor`, so passing a
    // thread pool keeps their fsyncs off the caller's thread.
    SecureStore(const Executor& executor, std::filesystem::path root);
    // The same with the secret store given (the default is
    // FileSecretStore at root + "keychain").
    SecureStore(const Executor& executor, std::filesystem::path root,
                std::unique_ptr<SecretStore> keychain);

    Task<Identity> read() override;
    Task<void> save(Identity identity) override;
    // The account and locations in "kept.json" beside the identity, the
    // grant in the secret store beside the tokens.
    Task<KeptState> readKept() override;
    Task<void> keep(KeptState state) override;
    static constexpr std::string_view grantAccount = "tunnel-grant";

    // Writes the identity file only, never the tokens. Runs on the caller's
    // thread; read and save call it on the store's strand.
    void saveMetadata(const Identity& identity);

    const std::filesystem::path& identityURL() const { return identityURL_; }

    // Fails with the ownership message unless `path` itself (not a link
    // target) is owned by `owner`, is no symbolic link, is not group- or
    // other-writable and, when `directory`, is a directory.
    static void validate(const std::filesystem::path& path, std::uint32_t owner, bool directory);
    // The bytes of a root-owned regular file of at most `limit` bytes,
    // checked on the open descriptor.
    static std::string rootData(const std::filesystem::path& path, std::size_t limit);
    // Copies `source` to `destination` (mode 0500) when the SHA-256 of its
    // bytes, in lower-case hex, is exactly `expectedSHA256`.
    static void copyExecutable(const std::filesystem::path& source,
                               const std::filesystem::path& destination,
                               std::string_view expectedSHA256);

private:
    Identity readNow();
    void saveNow(const Identity& identity);
    SecretItem item() const;
    SecretItem grantItem() const;
    KeptState readKeptNow();
    void keepNow(const KeptState& state);

    std::filesystem::path root_;
    std::filesystem::path identityURL_;
    std::unique_ptr<SecretStore> keychain_;
    asio::strand<Executor> strand_;
    // What this store last wrote to "kept.json".
    std::string keptWritten_;
};

}  // namespace quorvane::helper
