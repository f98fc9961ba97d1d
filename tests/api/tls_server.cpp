#include "tests/api/tls_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quorvane::test {

namespace {

using namespace asio::experimental::awaitable_operators;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
              long serial) {
    Cert cert{X509_new()};
    check(cert != nullptr, "certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

template <class Write>
std::string pem(Write write) {
    std::unique_ptr<BIO, BioFree> bio{BIO_new(BIO_s_mem())};
    check(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(X509* cert) {
    return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string pemOf(EVP_PKEY* key) {
    return pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::size_t contentLength(const std::vector<std::string>& lines) {
    constexpr std::string_view prefix = "content-length:";
    for (const auto& line : lines) {
        if (line.size() > prefix.size()) {
            std::string lower = line.substr(0, prefix.size());
            for (auto& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lower == prefix) {
                return std::stoul(line.substr(prefix.size()));
            }
        }
    }
    return 0;
}

}  // namespace

TestPki makeTestPki() {
    Key caKey{EVP_EC_gen("P-256")};
    Key serverKey{EVP_EC_gen("P-256")};
    check(caKey && serverKey, "key");
    Cert ca = makeCert(caKey.get(), "Quorvane Test CA", nullptr, nullptr, 1);
    Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);
    return {pemOf(ca.get()), pemOf(server.get()), pemOf(serverKey.get())};
}

Task<void> TlsTestServer::Session::write(std::string_view bytes) {
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::use_awaitable);
}

Task<void> TlsTestServer::Session::pause(Duration d) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> TlsTestServer::Session::peerClosedWithin(Duration d) {
    auto readUntilClosed = [this]() -> Task<void> {
        std::array<char, 256> scratch{};
        boost::system::error_code error;
        while (!error) {
            co_await stream_.async_read_some(asio::buffer(scratch),
                                             asio::redirect_error(asio::use_awaitable, error));
        }
    };
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(d);
    auto outcome = co_await (readUntilClosed() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
}

TlsTestServer::TlsTestServer(const TestPki& pki)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(pki.serverCertPem));
    tls_.use_private_key(asio::buffer(pki.serverKeyPem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    script_ = replying(200, "{}");
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
    io_.stop();
    thread_.join();
}

std::string TlsTestServer::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/api";
}

void TlsTestServer::setScript(Script script) {
    std::lock_guard lock{mutex_};
    script_ = std::move(script);
}

std::vector<ReceivedRequest> TlsTestServer::requests() const {
    std::lock_guard lock{mutex_};
    return requests_;
}

std::size_t TlsTestServer::connections() const {
    std::lock_guard lock{mutex_};
    return connections_;
}

std::string TlsTestServer::answer(int status, std::string_view body) {
    std::ostringstream out;
    out << "HTTP/1.1 " << status
        << " Status\r\nContent-Type: application/json\r\nContent-Length: " << body.size()
        << "\r\nConnection: close\r\n\r\n"
        << body;
    return out.str();
}

TlsTestServer::Script TlsTestServer::replying(int status, std::string body) {
    return [status, body](Session& session, const ReceivedRequest&) -> Task<void> {
        co_await session.write(answer(status, body));
    };
}

Task<void> TlsTestServer::acceptLoop() {
    for (;;) {
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        {
            std::lock_guard lock{mutex_};
            ++connections_;
        }
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

Task<void> TlsTestServer::serve(asio::ip::tcp::socket socket) {
    try {
        const std::uint16_t peerPort = socket.remote_endpoint().port();
        Stream stream{std::move(socket), tls_};
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        std::string buffer;
        const std::size_t headEnd = co_await asio::async_read_until(
            stream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        ReceivedRequest request;
        request.peerPort = peerPort;
        std::istringstream head{buffer.substr(0, headEnd - 4)};
        std::getline(head, request.requestLine);
        request.requestLine.pop_back();  // '\r'
        for (std::string line; std::getline(head, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            request.headerLines.push_back(line);
        }
        const std::size_t length = contentLength(request.headerLines);
        std::string body = buffer.substr(headEnd);
        if (body.size() < length) {
            std::string rest(length - body.size(), '\0');
            co_await asio::async_read(stream, asio::buffer(rest), asio::use_awaitable);
            body += rest;
        }
        request.body = body;
        Script script;
        {
            std::lock_guard lock{mutex_};
            requests_.push_back(request);
            script = script_;
        }
        Session session{stream};
        co_await script(session, request);
        boost::system::error_code ignored;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    } catch (const std::exception&) {
        // The client went away or spoke no TLS; the test judges what it saw.
    }
}

}  // namespace quorvane::test
