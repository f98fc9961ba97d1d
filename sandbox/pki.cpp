/*
 * Builds X.509 certificates and EC keys in memory with OpenSSL, and keeps them as PEM files in one
 * directory. CA and server certificates both come out of makeCert, which takes a null issuer to
 * mean self-signed; makeAuthority and issueServer wrap it, and Pki adds the files and their reuse
 * on top. Between these layers a certificate and its key travel as PEM text in a KeyPair, so
 * issueServer parses the authority anew on each call. The Pki constructor fills ca_ by loading or
 * making it, and server() then signs with it. The random, hash and file helpers stand on their
 * own, and process.cpp uses some of them too.
 */
#include "sandbox/pki.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;

// The free function is part of the type, so a unique_ptr with this deleter holds nothing but the
// pointer. Free has to return void: BIO_free returns int and would not fit, while BIO_free_all
// does.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Throws instead of returning a status; the OpenSSL objects that callers hold in Key, Cert and Bio
// are freed as the stack unwinds.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("sandbox PKI: ") + what + " failed");
    }
}

Key makeKey() {
    Key key{EVP_EC_gen("P-256")};
    check(key != nullptr, "EC key generation");
    return key;
}

// The data pointer still belongs to the BIO, so the text is copied out here, before the caller's
// Bio goes out of scope and frees it.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// With a null cipher and no passphrase the key is written unencrypted. What limits its readers on
// disk is the 0600 mode that Pki passes when it stores the text.
std::string keyPem(EVP_PKEY* key) {
    Bio bio{BIO_new(BIO_s_mem())};
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key encoding");
    return bioText(bio.get());
}

std::string certPem(X509* cert) {
    Bio bio{BIO_new(BIO_s_mem())};
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate encoding");
    return bioText(bio.get());
}

Key parseKey(const std::string& pem) {
    // The BIO reads straight from the string's buffer without a copy, so `pem` must stay unchanged
    // until parsing is done.
    Bio bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
    Key key{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
    check(key != nullptr, "key parsing");
    return key;
}

Cert parseCert(const std::string& pem) {
    Bio bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
    Cert cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    check(cert != nullptr, "certificate parsing");
    return cert;
}

// The context gives OpenSSL both certificates, because some values are computed from them: "hash"
// is derived from the public key of `cert`, and "keyid" is taken from the subject key identifier
// of `issuer`. The public key must therefore be set before this is called with "hash".
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so `ext` is still ours to free; -1 appends it after the
    // extensions already there.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// `san`: the subjectAltName value ("DNS:a,IP:b"), or empty for none.
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              long days, const std::string& san = {}) {
    Cert cert{X509_new()};
    // The version field counts from zero, so 2 means X.509 version 3, the version that allows
    // extensions.
    X509_set_version(cert.get(), 2);
    // 16 random bytes give a 128-bit serial number, within the 20 octets that RFC 5280 allows, and
    // no counter has to be kept on disk.
    std::string serial = randomHex(16);
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, serial.c_str());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // A day of slack before now keeps a clock that runs a little behind happy.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
    // Counted from now, not from notBefore: with `days` at 825 the certificate ends 825 days from
    // now and spans 826 days in all.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // A self-signed certificate names itself as issuer, so the CN has to be in `name` before this
    // copy is made.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    // The null issuer selects the CA profile, which may sign certificates; with an issuer the
    // result is an end certificate that may not.
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyAgreement");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
        // Works from the subject key identifier that the CA branch above puts into the issuer, and
        // lets a verifier match this certificate to the right CA key.
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        if (!san.empty()) {
            addExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
        }
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, not 1, hence the test for a positive value.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "certificate signing");
    return cert;
}

std::string subjectAltNames(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses) {
    std::string san;
    for (const auto& dns : dnsNames) {
        san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    }
    for (const auto& ip : ipAddresses) {
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    return san;
}

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    check(RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) == 1,
          "random bytes");
    return bytes;
}

}  // namespace

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) == 1,
          "digest");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: byte 0xAF becomes "af".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string randomToken(std::size_t bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string raw = randomBytes(bytes);
    std::string out;
    // `acc` collects bits from the right and `bits` counts those not yet written, at most 5
    // between bytes. Older bits stay in `acc`, but the mask with 63 drops them. Bytes FF 00: the
    // first gives 63, '_', with 2 bits left; the second makes 10 bits and gives 48, 'w', with 4
    // left.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : raw) {
        acc = (acc << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 63U];
        }
    }
    // Leftover bits are filled with zeros on the right to make a last character. In the example
    // the 4 zero bits become 'A', so the token is "_wA". 16 bytes make 22 characters.
    if (bits > 0) {
        out += alphabet[(acc << (6 - bits)) & 63U];
    }
    return out;
}

std::string randomHex(std::size_t bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (char c : randomBytes(bytes)) {
        auto b = static_cast<unsigned char>(c);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string makeStaticKey() {
    // 256 bytes are 512 hex digits, which the loop below cuts into exactly 16 lines of 32.
    std::string hex = randomHex(256);
    std::string out = "-----BEGIN OpenVPN Static key V1-----\n";
    for (std::size_t line = 0; line < 16; ++line) {
        out += hex.substr(line * 32, 32) + "\n";
    }
    out += "-----END OpenVPN Static key V1-----";
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream text;
    // For an empty file this sets the fail bit on `text`, which nobody tests, and the result is an
    // empty string rather than an error.
    text << in.rdbuf();
    return text.str();
}

void writeFileAtomically(const fs::path& path, const std::string& text, unsigned mode) {
    // The temporary file sits beside its target, so the rename stays within one file system and
    // replaces an old file in a single step.
    fs::path temp = path;
    temp += ".tmp-" + randomHex(8);
    // The mode applies from creation, less the umask, so a private key is not readable more widely
    // even for a moment. O_EXCL refuses a name that already exists.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + temp.string());
    }
    std::size_t done = 0;
    // One write may take only part of the text; `done` marks where the next continues.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::runtime_error("cannot write " + temp.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // Renaming after the fsync keeps `path` from naming a file whose content is still on its way
    // to the disk.
    fs::rename(temp, path);
}

Pki::Pki(fs::path directory) : directory_(std::move(directory)) {
    fs::create_directories(directory_);
    fs::path cert = directory_ / "ca.pem";
    fs::path key = directory_ / "ca.key";
    // Both files are needed. If either is missing, a new pair is made and both are written.
    if (fs::exists(cert) && fs::exists(key)) {
        ca_ = {readFile(cert), readFile(key)};
        // The parsed objects are dropped at once; the two calls serve to throw here, at start,
        // when a stored file is not readable PEM.
        parseCert(ca_.certificatePem);
        parseKey(ca_.keyPem);
        return;
    }
    ca_ = makeAuthority("Quorvane Sandbox CA", 3650);
    // If a first start stops between these two writes, only the key exists, and the next start
    // makes a new pair.
    writeFileAtomically(key, ca_.keyPem, 0600);
    writeFileAtomically(cert, ca_.certificatePem, 0644);
}

KeyPair makeAuthority(const std::string& commonName, long days) {
    Key key = makeKey();
    // The same key is both the certified key and the signing key, and the null issuer makes the
    // certificate self-signed.
    Cert cert = makeCert(key.get(), commonName, nullptr, key.get(), days);
    return {certPem(cert.get()), keyPem(key.get())};
}

KeyPair issueServer(const KeyPair& authority, const std::string& commonName,
                    const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses, long days) {
    Key caKey = parseKey(authority.keyPem);
    Cert caCert = parseCert(authority.certificatePem);
    // Each call makes a new server key. The returned pair holds the server certificate alone,
    // without the CA certificate.
    Key key = makeKey();
    Cert cert = makeCert(key.get(), commonName, caCert.get(), caKey.get(), days,
                         subjectAltNames(dnsNames, ipAddresses));
    return {certPem(cert.get()), keyPem(key.get())};
}

KeyPair Pki::server(const std::string& name, const std::string& commonName,
                    const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses) {
    const std::string san = subjectAltNames(dnsNames, ipAddresses);
    // The stamp ties a kept certificate to its names and to this CA.
    std::string stamp = sha256Hex(commonName + "\n" + san + "\n" + ca_.certificatePem);
    fs::path certFile = directory_ / (name + ".crt");
    fs::path keyFile = directory_ / (name + ".key");
    fs::path stampFile = directory_ / (name + ".stamp");
    if (fs::exists(certFile) && fs::exists(keyFile) && fs::exists(stampFile) &&
        readFile(stampFile) == stamp) {
        return {readFile(certFile), readFile(keyFile)};
    }
    const KeyPair pair = issueServer(ca_, commonName, dnsNames, ipAddresses, 825);
    writeFileAtomically(keyFile, pair.keyPem, 0600);
    writeFileAtomically(certFile, pair.certificatePem, 0644);
    // Written last: when a first issue stops earlier there is no stamp, and the next call issues
    // again.
    writeFileAtomically(stampFile, stamp, 0644);
    return pair;
}

std::string Pki::staticKey(const std::string& name) {
    // Shares the ".key" ending with server(), and the CA uses "ca.key", so a static key needs a
    // name that neither of them uses. An existing file is returned as it is, without a look at its
    // content.
    fs::path file = directory_ / (name + ".key");
    if (fs::exists(file)) {
        return readFile(file);
    }
    std::string key = makeStaticKey();
    writeFileAtomically(file, key, 0600);
    return key;
}

}  // namespace quorvane::sandbox
