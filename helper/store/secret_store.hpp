#pragma once

// The machine-wide secret store: items addressed by service and account that
// only root can read. The operations and results are those the secure store
// needs of a keychain, so another platform's store fits behind the same
// interface.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/system/unique_fd.hpp"

namespace quorvane::helper {

struct SecretItem {
    std::string service;
    std::string account;
};

enum class SecretStatus { success, notFound, failure };

struct SecretLookup {
    SecretStatus status = SecretStatus::failure;
    std::string data;  // only meaningful with success
};

// What protects a newly added item: its owner and mode.
struct SecretAccess {
    std::string descriptor;
    uid_t owner = 0;
    mode_t mode = 0600;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual SecretLookup find(const SecretItem& item) const = 0;
    // Replaces an existing item's data; notFound when there is none.
    virtual SecretStatus update(const SecretItem& item, std::string_view data) = 0;
    // The protection for a new item; absent when the store cannot give it.
    virtual std::optional<SecretAccess> createAccess(std::string_view descriptor) const = 0;
    // Adds an item that does not exist yet; an existing one is a failure.
    virtual SecretStatus add(const SecretItem& item, std::string_view data,
                             const SecretAccess& access) = 0;
    // notFound when there was nothing to delete.
    virtual SecretStatus remove(const SecretItem& item) = 0;
};

// One root-owned file per item, "<service>.<account>", mode 0600, in a
// root-only directory. Everything goes through a descriptor of that
// directory, so swapping the directory after opening changes nothing; an
// item that is a symbolic link, not a regular file, not owned by root or
// writable by group or others cannot be read.
class FileSecretStore final : public SecretStore {
public:
    // Items larger than this are refused rather than read into memory.
    static constexpr std::size_t itemLimit = 65'536;

    // Opens `directory`, creating it 0700 when missing (its parent must
    // exist). Absent when it cannot be created or opened, or is not a
    // root-owned directory without group or other write.
    static std::unique_ptr<FileSecretStore> open(const std::filesystem::path& directory);

    SecretLookup find(const SecretItem& item) const override;
    SecretStatus update(const SecretItem& item, std::string_view data) override;
    std::optional<SecretAccess> createAccess(std::string_view descriptor) const override;
    SecretStatus add(const SecretItem& item, std::string_view data,
                     const SecretAccess& access) override;
    SecretStatus remove(const SecretItem& item) override;

private:
    explicit FileSecretStore(UniqueFd directory) : directory_(std::move(directory)) {}

    // Writes through a temporary and rename; false on any failure.
    bool write(const std::string& name, std::string_view data, mode_t mode);

    UniqueFd directory_;
};

}  // namespace quorvane::helper
