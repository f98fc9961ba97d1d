#pragma once

// Real certificates for the profile tests, made with OpenSSL in the test
// run: self-signed authorities with chosen validity, certificates issued by
// another authority, and their PEM and DER forms.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

struct Authority {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertificateFree> certificate;

    std::string pem() const;
    std::vector<unsigned char> der() const;
};

// A CA certificate for `name`, valid from `notBefore` to `notAfter`, signed
// by `issuer` or, without one, by its own key.
Authority makeAuthority(const std::string& name, std::time_t notBefore, std::time_t notAfter,
                        const Authority* issuer = nullptr);

// A 2048-bit static key in the text form the runtime reads, with the
// given number of lines of the given number of hex digits.
std::string makeStaticKey(std::size_t lines = 16, std::size_t digits = 32);

// PEM armour around arbitrary bytes, 64 Base64 characters a line.
std::string armour(const std::vector<unsigned char>& der);

}  // namespace quorvane::testing
