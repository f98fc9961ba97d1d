#include "core/profile/profile_builder.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "core/encoding/base64.hpp"
#include "core/messages/text.hpp"
#include "core/records/errors.hpp"

namespace quorvane::ProfileBuilder {
namespace {

[[noreturn]] void fail(std::string_view message) {
    throw ClientError::invalid(std::string(message));
}

constexpr std::string_view certificateBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view certificateEnd = "-----END CERTIFICATE-----";
constexpr std::string_view staticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view staticKeyEnd = "-----END OpenVPN Static key V1-----";
constexpr std::size_t staticKeyLines = 16;
constexpr std::size_t staticKeyDigits = 32;

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One label of lower-case letters, digits and hyphens, then "vpn", then the
// configured domain, each dot literal.
bool validGatewayHost(std::string_view host, std::string_view domain) {
    const std::string suffix = ".vpn." + std::string(domain);
    if (host.size() <= suffix.size() || !host.ends_with(suffix))
        return false;
    const std::string_view label = host.substr(0, host.size() - suffix.size());
    for (char c : label) {
        if (!isLabelCharacter(c))
            return false;
    }
    return true;
}

void checkGateway(const VPNConnection& grant, const Settings& settings) {
    const bool valid = grant.node &&
                       validGatewayHost(grant.node->hostname, settings.gatewayDomain) &&
                       grant.node->port >= 1 && grant.node->port <= 65'535 &&
                       (grant.node->protocol == "udp" || grant.node->protocol == "tcp") &&
                       grant.node->address && validIPv4(*grant.node->address) && grant.profile &&
                       grant.profile->size() < maximumProfileBytes;
    if (!valid)
        fail(invalidGateway);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct ContextFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// A refused certificate leaves OpenSSL's reasons on the calling thread's
// error queue; whoever uses OpenSSL next on that thread would read them as
// its own failure. Only what the check itself added is dropped.
struct ClearOpenSSLErrors {
    ClearOpenSSLErrors() { ERR_set_mark(); }
    ClearOpenSSLErrors(const ClearOpenSSLErrors&) = delete;
    ClearOpenSSLErrors& operator=(const ClearOpenSSLErrors&) = delete;
    ~ClearOpenSSLErrors() { ERR_pop_to_mark(); }
};

// Exactly one DER certificate, no byte after it.
std::unique_ptr<X509, X509Free> parseCertificate(std::string_view der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* cursor = start;
    std::unique_ptr<X509, X509Free> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate || cursor != start + der.size())
        return nullptr;
    return certificate;
}

// A chain that ends in the certificate itself as the only trusted anchor:
// no system store, no partial chains, so a certificate that is not
// self-issued (or whose self-signature does not verify) never passes.
void evaluateTrust(X509* certificate, SystemTime now) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
    if (!store || !context || X509_STORE_add_cert(store.get(), certificate) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) {
        fail(invalidCertificate);
    }
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
    X509_STORE_CTX_set_time(context.get(), 0, std::chrono::system_clock::to_time_t(now));
    if (X509_verify_cert(context.get()) != 1)
        fail(invalidOrExpired);
}

void checkCertificate(std::string_view ca, SystemTime now) {
    const ClearOpenSSLErrors clearErrors;
    std::string body = replaceAll(std::string(ca), certificateBegin, "");
    body = withoutWhiteSpace(replaceAll(std::move(body), certificateEnd, ""));
    const std::optional<std::string> der = decodeBase64(body);
    if (!der || der->empty())
        fail(invalidCertificate);
    const std::unique_ptr<X509, X509Free> certificate = parseCertificate(*der);
    if (!certificate)
        fail(invalidCertificate);
    evaluateTrust(certificate.get(), now);
}

// The begin marker, 16 lines of 32 hex digits, the end marker; every line
// ends in LF except the last, and nothing stands around it.
bool validStaticKey(std::string_view key) {
    const std::string begin = std::string(staticKeyBegin) + "\n";
    if (!key.starts_with(begin))
        return false;
    key.remove_prefix(begin.size());
    for (std::size_t line = 0; line < staticKeyLines; ++line) {
        if (key.size() < staticKeyDigits + 1 || key[staticKeyDigits] != '\n')
            return false;
        for (std::size_t i = 0; i < staticKeyDigits; ++i) {
            if (!isHexDigit(key[i]))
                return false;
        }
        key.remove_prefix(staticKeyDigits + 1);
    }
    return key == staticKeyEnd;
}

bool blocksIPv6(const VPNConnection& grant) {
    const bool carriesIPv6 = grant.ipv4Only == false && grant.node->ipv6 == true;
    return !carriesIPv6;
}

std::string assemble(const VPNConnection& grant, const std::string& ca, const std::string& key) {
    const Node& node = *grant.node;
    std::vector<std::string> lines{
        "client",
        "dev tun",
        "dev-type tun",
        std::string("proto ") + (node.protocol == "tcp" ? "tcp-client" : "udp"),
        "remote " + *node.address + " " + std::to_string(node.port),
        "nobind",
        "remote-cert-tls server",
        "verify-x509-name " + node.hostname + " name",
        "tls-version-min 1.2",
        "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305",
        "auth-user-pass",
        "auth-nocache",
        "auth-retry nointeract",
        "reneg-sec 3600",
        "redirect-gateway def1 ipv6",
    };
    // Over UDP the gateway learns that the client left only from its
    // notice (over TCP from the closed connection). Without it the gateway
    // keeps the session for a minute, and a reconnect from the same source
    // address and port (the system's pick, or a NAT's) lands in that
    // session, which refuses the new grant's user name: AUTH_FAILED. The
    // runtime sends the notice on SIGTERM and then waits a second; the
    // engine ends it once the notice is out (ending it before that loses
    // the notice).
    //
    // Over TCP the link carries small control and data packets that each
    // wait for the previous one's acknowledgement under Nagle's algorithm
    // (with the peer's delayed acknowledgements, tens of milliseconds per
    // small round trip, and on every step of the hand-shake).
    if (node.protocol != "tcp")
        lines.insert(lines.begin() + 6, "explicit-exit-notify 1");
    else
        lines.insert(lines.begin() + 6, "socket-flags TCP_NODELAY");
    if (blocksIPv6(grant))
        lines.emplace_back("block-ipv6");
    for (const std::string& line :
         {std::string("verb 1"), std::string("<ca>"), ca, std::string("</ca>"),
          std::string("<tls-crypt>"), key, std::string("</tls-crypt>"), std::string()}) {
        lines.push_back(line);
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

bool validIPv4(std::string_view text) {
    std::array<std::string_view, 4> pieces;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        if (count == pieces.size())
            return false;
        pieces[count++] = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (count != pieces.size())
        return false;
    for (std::string_view piece : pieces) {
        if (piece.empty() || piece.size() > 3)
            return false;
        int value = 0;
        for (char c : piece) {
            if (!isASCIIDigit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (piece.size() > 1 && piece.front() == '0'))
            return false;
    }
    return true;
}

std::string block(std::string_view tag, std::string_view text) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t start = text.find(open);
    if (start == std::string_view::npos)
        fail(missingSettings);
    const std::size_t contentStart = start + open.size();
    const std::size_t end = text.find(close, contentStart);
    if (end == std::string_view::npos)
        fail(missingSettings);
    return trimmed(
        replaceAll(std::string(text.substr(contentStart, end - contentStart)), "\r\n", "\n"));
}

std::string build(const VPNConnection& grant, const Settings& settings, SystemTime now) {
    checkGateway(grant, settings);
    const std::string ca = block("ca", *grant.profile);
    const std::string key = block("tls-crypt", *grant.profile);
    checkCertificate(ca, now);
    if (!validStaticKey(key))
        fail(invalidOrExpired);
    return assemble(grant, ca, key);
}

std::string build(const VPNConnection& grant, const Settings& settings) {
    return build(grant, settings, std::chrono::system_clock::now());
}

}  // namespace quorvane::ProfileBuilder
