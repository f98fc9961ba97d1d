#pragma once

// The sandbox's own certificate authority. It is made on first start and
// kept in the sandbox directory, so a restarted sandbox keeps the CA that
// the client machine was told to trust.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::sandbox {

struct KeyPair {
    std::string certificatePem;
    std::string keyPem;
};

class Pki {
public:
    // Loads "ca.pem"/"ca.key" from `directory`, or makes and writes them.
    explicit Pki(std::filesystem::path directory);

    const std::string& caPem() const { return ca_.certificatePem; }
    std::filesystem::path caFile() const { return directory_ / "ca.pem"; }

    // A server certificate (serverAuth) signed by the CA, with `commonName`
    // as subject CN and the given DNS names and IP addresses as SANs. Kept
    // under `name`.crt/.key and reused while its names stay the same.
    KeyPair server(const std::string& name, const std::string& commonName,
                   const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses);

    // An OpenVPN static key (version 1 text form) kept under `name`.key.
    std::string staticKey(const std::string& name);

private:
    std::filesystem::path directory_;
    KeyPair ca_;
};

// A fresh CA (EC P-256, valid from a day ago for `days` days), in memory.
KeyPair makeAuthority(const std::string& commonName, long days);

// A server certificate (serverAuth) signed by `authority`, with `commonName`
// as subject CN and the DNS names and IP addresses as SANs.
KeyPair issueServer(const KeyPair& authority, const std::string& commonName,
                    const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses, long days);

// 2048 random bits in the OpenVPN static key text form: the begin marker,
// 16 lines of 32 hex digits and the end marker, no line feed at the end.
std::string makeStaticKey();

// `bytes` random bytes from the system's CSPRNG, as URL-safe Base64 without
// padding (letters, digits, '-' and '_').
std::string randomToken(std::size_t bytes);

// `bytes` random bytes as lower-case hex.
std::string randomHex(std::size_t bytes);

// Writes `text` to `path` with `mode` through a temporary file and rename.
void writeFileAtomically(const std::filesystem::path& path, const std::string& text, unsigned mode);

std::string readFile(const std::filesystem::path& path);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(const std::string& bytes);

}  // namespace quorvane::sandbox
