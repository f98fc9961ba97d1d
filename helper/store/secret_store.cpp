/*
 * Stores each secret as a file reached through one directory descriptor, which is checked when the
 * store is opened and held for its lifetime. Every operation first turns the item into a file name
 * and fails if that is not possible. Reads check the opened file itself, while writes look at what
 * the name holds now and then replace it by rename. A caller adding an item asks for its access
 * first, and passes that on to the add.
 */
#include "helper/store/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/system/io.hpp"
#include "helper/store/atomic_file.hpp"

namespace quorvane::helper {
namespace {

// The file name of an item, or absent when service or account could escape
// the directory or collide with a temporary (which starts with a dot).
std::optional<std::string> fileName(const SecretItem& item) {
    // A NUL is refused because the system calls would end the name there and reach another file.
    auto plain = [](const std::string& part) {
        return !part.empty() && part.find('/') == std::string::npos &&
               part.find('\0') == std::string::npos;
    };
    if (!plain(item.service) || !plain(item.account) || item.service.front() == '.') {
        return std::nullopt;
    }
    return item.service + "." + item.account;
}

bool untrusted(const struct stat& st) {
    return st.st_uid != 0 || (st.st_mode & 022) != 0;
}

enum class Presence { absent, present, unsafe };

// Any error but ENOENT counts as unsafe, so that update and add both refuse when the state is
// unknown. A symbolic link is judged itself, not its target, and is therefore unsafe.
Presence presence(int directory, const std::string& name) {
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Presence::absent : Presence::unsafe;
    }
    return S_ISREG(st.st_mode) && !untrusted(st) ? Presence::present : Presence::unsafe;
}

}  // namespace

std::unique_ptr<FileSecretStore> FileSecretStore::open(const std::filesystem::path& directory) {
    // An existing directory is accepted here and judged below; its mode is left as it is.
    if (::mkdir(directory.c_str(), 0700) == 0) {
        ::chmod(directory.c_str(), 0700);  // the umask may have narrowed it; never widened
    } else if (errno != EEXIST) {
        return nullptr;
    }
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Mode 0755 passes this test, so existing items can be read, but createAccess then refuses new
    // ones.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || untrusted(st)) {
        return nullptr;
    }
    return std::unique_ptr<FileSecretStore>(new FileSecretStore(std::move(fd)));
}

SecretLookup FileSecretStore::find(const SecretItem& item) const {
    const auto name = fileName(item);
    if (!name) {
        // The default status is failure, so every bare return here reports one.
        return {};
    }
    UniqueFd fd(
        ::openat(directory_.get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return {errno == ENOENT ? SecretStatus::notFound : SecretStatus::failure, {}};
    }
    struct stat st {};
    // 65536 bytes are still accepted, 65537 are not. The read below has the same limit, as the
    // file could grow after this check.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || untrusted(st) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > itemLimit) {
        return {};
    }
    auto data = readAll(fd.get(), itemLimit);
    if (!data) {
        return {};
    }
    return {SecretStatus::success, std::move(*data)};
}

SecretStatus FileSecretStore::update(const SecretItem& item, std::string_view data) {
    const auto name = fileName(item);
    if (!name) {
        return SecretStatus::failure;
    }
    // Checked beforehand because the rename would create a missing item or replace a link without
    // complaint.
    switch (presence(directory_.get(), *name)) {
        case Presence::absent:
            return SecretStatus::notFound;
        case Presence::unsafe:
            return SecretStatus::failure;
        case Presence::present:
            break;
    }
    return write(*name, data, 0600) ? SecretStatus::success : SecretStatus::failure;
}

std::optional<SecretAccess> FileSecretStore::createAccess(std::string_view descriptor) const {
    // A new secret goes only into a directory nobody but root can even list.
    struct stat st {};
    // Stricter than untrusted(): 0755 leaves 055 and is refused, 0700 leaves nothing. The mode is
    // read on each call, since it may have changed after opening.
    if (::fstat(directory_.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return SecretAccess{std::string(descriptor), 0, 0600};
}

SecretStatus FileSecretStore::add(const SecretItem& item, std::string_view data,
                                  const SecretAccess& access) {
    const auto name = fileName(item);
    // No chown follows, so an owner other than root could not be honoured and is refused.
    if (!name || presence(directory_.get(), *name) != Presence::absent || access.owner != 0) {
        return SecretStatus::failure;
    }
    return write(*name, data, access.mode) ? SecretStatus::success : SecretStatus::failure;
}

SecretStatus FileSecretStore::remove(const SecretItem& item) {
    const auto name = fileName(item);
    if (!name) {
        return SecretStatus::failure;
    }
    // unlinkat removes a link and not its target, so an item that find refuses to read can still
    // be deleted.
    if (::unlinkat(directory_.get(), name->c_str(), 0) != 0) {
        return errno == ENOENT ? SecretStatus::notFound : SecretStatus::failure;
    }
    // The deletion lasts through a power cut only once the directory is synced. If that fails the
    // name is already gone, and a second call may report notFound.
    return ::fsync(directory_.get()) == 0 ? SecretStatus::success : SecretStatus::failure;
}

// False does not prove that the old data is still in place, because the directory is synced after
// the rename.
bool FileSecretStore::write(const std::string& name, std::string_view data, mode_t mode) {
    try {
        writeAtomically(directory_.get(), name, "." + name + ".", data, mode);
        return true;
    } catch (const AtomicWriteError&) {
        return false;
    }
}

}  // namespace quorvane::helper
