/*
 * Makes throwaway X.509 authorities and static keys for the profile tests, so that no expiring
 * certificates need to be stored. makeAuthority() builds and signs a certificate with a fresh key.
 * pem() and der() then export it, and armour() wraps bytes that a test may have damaged. Each
 * OpenSSL step goes through check(), which throws on failure.
 */
#include "tests/profile/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorvane::testing {
namespace {

// Throws instead of using a GoogleTest assertion, because the helpers return values and a fatal
// assertion needs a void function.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// The context lets OpenSSL derive "hash" from the certificate's public key and "keyid:always" from
// the issuer's key identifier, so both must be set before those calls.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension, -1) == 1, "add extension");
    // X509_add_ext() stores a copy, so this one is freed here.
    X509_EXTENSION_free(extension);
}

}  // namespace

std::string Authority::pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "PEM");
    char* data = nullptr;
    // The memory still belongs to the BIO, so it is copied into the string before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::vector<unsigned char> Authority::der() const {
    const int size = i2d_X509(certificate.get(), nullptr);
    check(size > 0, "DER size");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    // i2d_X509() moves the pointer past what it writes, so it gets a copy of the start address.
    unsigned char* cursor = bytes.data();
    check(i2d_X509(certificate.get(), &cursor) == size, "DER");
    return bytes;
}

Authority makeAuthority(const std::string& name, std::time_t notBefore, std::time_t notAfter,
                        const Authority* issuer) {
    Authority made;
    made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(made.key != nullptr, "key");
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    check(X509_set_version(certificate, X509_VERSION_3) == 1, "version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit set, the DER integer would need an extra zero byte. Clearing it keeps the
    // serial within eight.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr, "serial");
    BN_free(number);
    check(ASN1_TIME_set(X509_getm_notBefore(certificate), notBefore) != nullptr, "notBefore");
    check(ASN1_TIME_set(X509_getm_notAfter(certificate), notAfter) != nullptr, "notAfter");
    check(X509_set_pubkey(certificate, made.key.get()) == 1, "public key");
    X509_NAME* subject = X509_get_subject_name(certificate);
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                     0) == 1,
          "subject");
    // Without an issuer the certificate signs itself. Its subject is already set, so it can be
    // copied as the issuer name.
    X509* signer = issuer ? issuer->certificate.get() : certificate;
    check(X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1, "issuer");
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
    // Comes last because the signature covers the fields set above. Success returns the
    // signature's length, hence "> 0".
    check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "sign");
    return made;
}

std::string makeStaticKey(std::size_t lines, std::size_t digits) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "-----BEGIN OpenVPN Static key V1-----\n";
    for (std::size_t line = 0; line < lines; ++line) {
        // Rounds up for odd counts: 31 digits take 16 bytes, which give 32 digits, and substr()
        // cuts the row to 31.
        std::vector<unsigned char> random((digits + 1) / 2);
        check(RAND_bytes(random.data(), static_cast<int>(random.size())) == 1, "random");
        std::string row;
        for (unsigned char byte : random) {
            row += hex[byte >> 4];
            row += hex[byte & 0x0f];
        }
        text += row.substr(0, digits) + "\n";
    }
    return text + "-----END OpenVPN Static key V1-----";
}

std::string armour(const std::vector<unsigned char>& der) {
    std::string base64(4 * ((der.size() + 2) / 3), '\0');
    // Also writes a closing zero byte, which falls on the string's own terminator. The returned
    // length leaves it out.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                        static_cast<int>(der.size()));
    check(written >= 0, "base64");
    base64.resize(static_cast<std::size_t>(written));
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64)
        text += base64.substr(at, 64) + "\n";
    return text + "-----END CERTIFICATE-----";
}

}  // namespace quorvane::testing
