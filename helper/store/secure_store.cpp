#include "helper/store/secure_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/records/errors.hpp"
#include "core/records/json.hpp"
#include "core/records/product.hpp"
#include "core/system/io.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/store/atomic_file.hpp"

namespace quorvane::helper {
namespace {

constexpr const char* notService = "The VPN helper must run as its system service.";
constexpr const char* keychainUnavailable = "System Keychain is unavailable.";
constexpr const char* cannotReadActivation =
    "Saved activation could not be read from System Keychain.";
constexpr const char* cannotClearActivation = "Could not clear saved activation.";
constexpr const char* cannotProtectActivation = "Could not protect the activation in Keychain.";
constexpr const char* cannotUpdateActivation =
    "Saved activation could not be updated in System Keychain.";
constexpr const char* cannotSavePreferences = "Could not save device preferences.";

std::filesystem::path checkedRoot(std::filesystem::path root) {
    if (::geteuid() != 0) {
        throw ClientError(notService);
    }
    SecureStore::validate(root, 0, true);
    return root;
}

std::unique_ptr<SecretStore> openKeychain(const std::filesystem::path& root) {
    auto store = FileSecretStore::open(root / "keychain");
    if (!store) {
        throw ClientError(keychainUnavailable);
    }
    return store;
}

bool present(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The whole identity file, which is a few hundred bytes: anything past
// 64 KiB is refused rather than held. validate has just refused links, and
// O_NOFOLLOW keeps a link swapped in afterwards from being followed.
constexpr std::size_t identityLimit = 65'536;

// The last locations the service listed; a long list is some hundred KiB.
constexpr std::size_t keptLimit = 4 * 1024 * 1024;
constexpr std::string_view keptFile = "kept.json";

std::string readFile(const std::filesystem::path& path, std::size_t limit = identityLimit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    auto data = readAll(fd.get(), limit);
    if (!data) {
        throw std::system_error(errno, std::generic_category(), "read " + path.string());
    }
    return std::move(*data);
}

}  // namespace

SecureStore::SecureStore(const Executor& executor, std::filesystem::path root)
    : root_(checkedRoot(std::move(root))),
      identityURL_(root_ / "identity.json"),
      keychain_(openKeychain(root_)),
      strand_(asio::make_strand(executor)) {}

SecureStore::SecureStore(const Executor& executor, std::filesystem::path root,
                         std::unique_ptr<SecretStore> keychain)
    : root_(checkedRoot(std::move(root))),
      identityURL_(root_ / "identity.json"),
      keychain_(std::move(keychain)),
      strand_(asio::make_strand(executor)) {
    if (!keychain_) {
        throw ClientError(keychainUnavailable);
    }
}

SecretItem SecureStore::item() const {
    return {std::string(Product::helperID), std::string(account)};
}

SecretItem SecureStore::grantItem() const {
    return {std::string(Product::helperID), std::string(grantAccount)};
}

Task<KeptState> SecureStore::readKept() {
    co_return co_await asio::co_spawn(
        strand_, [this]() -> Task<KeptState> { co_return readKeptNow(); },
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
}

Task<void> SecureStore::keep(KeptState state) {
    co_await asio::co_spawn(
        strand_,
        [this, &state]() -> Task<void> {
            keepNow(state);
            co_return;
        },
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
}

// Whatever cannot be read is not kept: the helper then starts as if
// nothing had been, with a refresh and, for a tunnel, a new grant.
KeptState SecureStore::readKeptNow() {
    KeptState state;
    const auto path = root_ / keptFile;
    if (present(path)) {
        try {
            validate(path, 0, false);
            std::string bytes = readFile(path, keptLimit);
            const Json json = parseJson(bytes);
            state.account = Account::fromJson(json.at("account"));
            for (const Json& node : json.at("nodes")) {
                state.nodes.push_back(Node::fromJson(node));
            }
            keptWritten_ = std::move(bytes);
        } catch (const std::exception&) {
            state = KeptState{};
        }
    }
    const SecretLookup found = keychain_->find(grantItem());
    if (found.status == SecretStatus::success) {
        try {
            state.grant = decode<VPNConnection>(found.data);
        } catch (const std::exception&) {
            state.grant.reset();
        }
    }
    return state;
}

// Called whenever the grant is renewed, mostly with the same account and
// locations: what is already there is not written and fsynced again.
void SecureStore::keepNow(const KeptState& state) {
    if (!state.grant) {
        if (keychain_->remove(grantItem()) == SecretStatus::failure) {
            throw ClientError(cannotUpdateActivation);
        }
    } else {
        const std::string data = encode(*state.grant);
        const SecretLookup held = keychain_->find(grantItem());
        const SecretStatus updated = held.status == SecretStatus::success && held.data == data
                                         ? SecretStatus::success
                                         : keychain_->update(grantItem(), data);
        if (updated == SecretStatus::notFound) {
            const auto access = keychain_->createAccess(accessDescriptor);
            if (!access || keychain_->add(grantItem(), data, *access) != SecretStatus::success) {
                throw ClientError(cannotUpdateActivation);
            }
        } else if (updated != SecretStatus::success) {
            throw ClientError(cannotUpdateActivation);
        }
    }
    Json json = Json::object();
    if (state.account) {
        json["account"] = state.account->toJson();
        Json nodes = Json::array();
        for (const Node& node : state.nodes) {
            nodes.push_back(node.toJson());
        }
        json["nodes"] = std::move(nodes);
    }
    std::string bytes = dumpJson(json);
    if (bytes == keptWritten_) {
        return;
    }
    try {
        writeAtomically(root_, std::string{keptFile}, "kept.", bytes, 0600);
    } catch (const AtomicWriteError&) {
        throw ClientError(cannotSavePreferences);
    }
    keptWritten_ = std::move(bytes);
}

Task<Identity> SecureStore::read() {
    // Nothing inside waits, so running it on the strand makes it one step
    // that no other store operation can enter. For the same reason a cancel
    // of the caller is not handed to the strand: nothing could notice it,
    // and co_spawn's hand-over across executors reads freed memory when the
    // step ends first (see runOn).
    co_return co_await asio::co_spawn(
        strand_, [this]() -> Task<Identity> { co_return readNow(); },
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
}

Task<void> SecureStore::save(Identity identity) {
    // The argument lives in this frame until the strand is done with it.
    co_await asio::co_spawn(
        strand_,
        [this, &identity]() -> Task<void> {
            saveNow(identity);
            co_return;
        },
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
}

Identity SecureStore::readNow() {
    Identity identity;
    if (!present(identityURL_)) {
        saveMetadata(identity);
    } else {
        validate(identityURL_, 0, false);
        identity = decode<Identity>(readFile(identityURL_));
        identity.tokens.reset();  // only the secret store is believed about tokens
    }
    const SecretLookup found = keychain_->find(item());
    switch (found.status) {
        case SecretStatus::notFound:
            return identity;
        case SecretStatus::success:
            identity.tokens = decode<Tokens>(found.data);
            return identity;
        case SecretStatus::failure:
            break;
    }
    throw ClientError(cannotReadActivation);
}

void SecureStore::saveNow(const Identity& identity) {
    // The secret store first: when it fails the file is left as it was.
    if (!identity.tokens) {
        const SecretStatus removed = keychain_->remove(item());
        if (removed == SecretStatus::failure) {
            throw ClientError(cannotClearActivation);
        }
    } else {
        const std::string data = encode(*identity.tokens);
        // Most saves change only the preferences: the secret already held,
        // read back and compared, is not written and fsynced again.
        const SecretLookup held = keychain_->find(item());
        const SecretStatus updated = held.status == SecretStatus::success && held.data == data
                                         ? SecretStatus::success
                                         : keychain_->update(item(), data);
        if (updated == SecretStatus::notFound) {
            const auto access = keychain_->createAccess(accessDescriptor);
            if (!access) {
                throw ClientError(cannotProtectActivation);
            }
            if (keychain_->add(item(), data, *access) != SecretStatus::success) {
                throw ClientError(cannotUpdateActivation);
            }
        } else if (updated != SecretStatus::success) {
            throw ClientError(cannotUpdateActivation);
        }
    }
    saveMetadata(identity);
}

void SecureStore::saveMetadata(const Identity& identity) {
    Identity metadata = identity;
    metadata.tokens.reset();
    const std::string bytes = encode(metadata);
    try {
        writeAtomically(root_, "identity.json", "identity.", bytes, 0600);
    } catch (const AtomicWriteError&) {
        throw ClientError(cannotSavePreferences);
    }
}

}  // namespace quorvane::helper
