// The sandbox account service over real HTTPS: what a client can rely on.

#include "sandbox/service.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "core/messages/app_message.hpp"
#include "sandbox/http_server.hpp"
#include "sandbox/pki.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The outcome of one request. When no response arrived, status stays 0 and error holds the reason,
// so a dropped connection can be told from a refusal.
struct Answer {
    long status = 0;
    json body;
    CURLcode error = CURLE_OK;
    double seconds = 0;
};

// libcurl may deliver a body in several pieces, so they are appended to the string behind out.
// Returning a smaller number than was offered would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Runs a Service behind two loopback listeners, HTTPS for the API and plain HTTP for the control
// interface, on one loop thread. Tests send blocking requests from their own thread. Whatever
// reaches into service_ directly has to go through onLoop(), so that it does not run at the same
// time as a request handler.
class SandboxApi : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quorvane-sandbox-test-" + randomHex(6));
        pki_.emplace(dir_ / "pki");
        // call() connects to "localhost", so that name has to be in the certificate or curl's host
        // check fails.
        KeyPair pair = pki_->server("api", "sandbox test", {"localhost"}, {"127.0.0.1"});
        Service::Options options;
        options.caPem = pki_->caPem();
        options.initialCodes = 5;
        // Short enough for a test to wait out, yet long enough for several requests to see a grant
        // still switching. The switching test sleeps 350 ms to get past it.
        options.lifetimes.release = 300ms;
        // The nodes are the ones Options starts with; the tests count on ams-1 and fra-1 being
        // among them. A separate key is made for each node ID.
        for (const auto& node : options.nodes) {
            options.tlsCrypt[node.id] = pki_->staticKey("tls-crypt-" + node.id);
        }
        service_.emplace(options, clock_);
        tls_.use_certificate_chain(asio::buffer(pair.certificatePem));
        tls_.use_private_key(asio::buffer(pair.keyPem), asio::ssl::context::pem);
        // Port 0 lets the system pick a free port, which call() reads back from local_endpoint().
        // Test runs side by side therefore do not compete for a fixed number.
        api_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        control_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::co_spawn(io_, serve(*api_, &tls_, apiHandler(*service_)), asio::detached);
        // No TLS context is passed here, which is why call() uses an http address for the control
        // interface.
        asio::co_spawn(io_, serve(*control_, nullptr, controlHandler(*service_)), asio::detached);
        // Started last, when both coroutines are queued: run() returns at once on a context that
        // has no work.
        loop_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        // The acceptors are in use on the loop thread, so they are closed there. stop() then makes
        // run() return even if coroutines are still pending.
        asio::post(io_, [this] {
            api_->close();
            control_->close();
            io_.stop();
        });
        // The join has to come before the members are destroyed: the loop uses them, and
        // destroying a std::thread that is still joinable terminates the process.
        loop_.join();
        fs::remove_all(dir_);
    }

    // Sends one request and blocks until it ends, leaving all judgement to the caller. API paths
    // are given without their "/api" prefix, so "/client/account" is requested as
    // "/api/client/account"; control paths are given in full. It must not run on the loop thread,
    // which has to be free to answer.
    Answer call(const std::string& method, const std::string& path,
                const std::optional<json>& body = std::nullopt, const std::string& token = "",
                bool viaControl = false) {
        CURL* curl = curl_easy_init();
        std::string url =
            viaControl
                ? "http://127.0.0.1:" + std::to_string(control_->local_endpoint().port()) + path
                : "https://localhost:" + std::to_string(api_->local_endpoint().port()) + "/api" +
                      path;
        // libcurl does not copy what CURLOPT_POSTFIELDS points to, so this string has to live
        // until the transfer is over.
        std::string text = body ? body->dump() : "";
        std::string received;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        if (!token.empty()) {
            headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
        }
        std::string ca = pki_->caFile().string();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // This replaces just the method word of the request, which lets PATCH carry a body through
        // CURLOPT_POSTFIELDS, an option that by itself means POST.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        // Turns off the directory of system certificates, so that the test's own CA is what the
        // server is checked against.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // A service that never answers becomes a curl error after ten seconds instead of hanging
        // the test run. The longest stall asked for here is 400 ms.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        if (body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
        }
        Answer answer;
        auto start = std::chrono::steady_clock::now();
        answer.error = curl_easy_perform(curl);
        answer.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        // With exceptions turned off, text that is not JSON, such as the nothing left by a dropped
        // request, gives a discarded value, and the caller can still look at error.
        answer.body = json::parse(received, nullptr, false);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return answer;
    }

    // Changes the service's state through a POST. A status other than 200 is recorded as a failure
    // but does not stop the test. Control paths read with GET go through call() instead.
    json control(const std::string& path, const json& body = json::object()) {
        Answer answer = call("POST", path, body, "", true);
        EXPECT_EQ(answer.status, 200) << path << " " << answer.body.dump();
        return answer.body;
    }

    // Asks the service for a new code on each call, because a code is used up by the device it
    // activates.
    std::string code() { return control("/control/codes")["codes"][0].get<std::string>(); }

    Answer activate(const std::string& activationCode, const std::string& installation,
                    bool replace = false, const std::string& name = "Work laptop") {
        return call("POST", "/devices/activate",
                    json{{"activationCode", activationCode},
                         {"name", name},
                         {"platform", "macOS"},
                         {"installationId", installation},
                         {"replaceExisting", replace}});
    }

    // Signs a device in with a new code and returns the access token. Tests that need the refresh
    // token or the device record call activate() themselves.
    std::string signIn(const std::string& installation = "INSTALL-A") {
        Answer answer = activate(code(), installation);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body["access_token"].get<std::string>();
    }

    // The default request ID is drawn anew on each call, so two plain calls ask for two grants.
    // Passing the same ID twice repeats one request and gets the same grant back.
    Answer connect(const std::string& token, const std::string& node,
                   const std::string& requestId = randomHex(8)) {
        return call("POST", "/client/connect",
                    json{{"nodeId", node}, {"ipv4Only", true}, {"requestId", requestId}}, token);
    }

    // Runs f on the loop thread and hands its result back. Capturing by reference works because
    // get() keeps this frame alive until the value is set. f has to return a value and must not
    // throw, since the exception would leave run() and end the process. Calling this from the loop
    // thread would wait forever.
    template <class F>
    auto onLoop(F f) {
        std::promise<decltype(f())> done;
        asio::post(io_, [&] { done.set_value(f()); });
        return done.get_future().get();
    }

    fs::path dir_;
    std::optional<Pki> pki_;
    // Declared before service_, which is constructed with it, and therefore destroyed after it.
    RealClock clock_;
    std::optional<Service> service_;
    // Declared after service_ so that it is destroyed first: it still owns the suspended serve()
    // coroutines, whose handlers were made from the service.
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    // Asio's I/O objects must be gone before their context, so both acceptors are declared after
    // io_.
    std::optional<tcp::acceptor> api_;
    std::optional<tcp::acceptor> control_;
    std::thread loop_;
};

TEST_F(SandboxApi, ActivationCodesAreOneTimeAndAnswerTokensWithTheDevice) {
    Answer bad = activate("QRV-NOPE-NOPE", "INSTALL-A");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body["error"].is_string());

    std::string first = code();
    Answer good = activate(first, "INSTALL-A", false, "  Work laptop \n");
    ASSERT_EQ(good.status, 200) << good.body.dump();
    EXPECT_TRUE(good.body["access_token"].is_string());
    EXPECT_TRUE(good.body["refresh_token"].is_string());
    EXPECT_TRUE(good.body["expires_in"].is_number_integer());
    EXPECT_EQ(good.body["device"]["name"], "Work laptop");
    EXPECT_EQ(good.body["device"]["platform"], "macOS");
    EXPECT_FALSE(good.body.contains("expiresAt"));

    // A used code is refused to another installation with or without replaceExisting, and to its
    // own installation as long as that flag is false.
    EXPECT_EQ(activate(first, "INSTALL-B").status, 400);
    EXPECT_EQ(activate(first, "INSTALL-B", true).status, 400);
    EXPECT_EQ(activate(first, "INSTALL-A", false).status, 400);

    // The installation whose first answer was lost may use its code again
    // and gets the same device; the earlier tokens stop working.
    Answer again = activate(first, "INSTALL-A", true);
    ASSERT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(again.body["device"]["id"], good.body["device"]["id"]);
    EXPECT_EQ(
        call("GET", "/client/account", std::nullopt, good.body["access_token"].get<std::string>())
            .status,
        401);
    EXPECT_EQ(
        call("GET", "/client/account", std::nullopt, again.body["access_token"].get<std::string>())
            .status,
        200);
}

TEST_F(SandboxApi, ActivationChecksTheRequest) {
    struct Case {
        const char* what;
        json body;
    };
    std::string fresh = code();
    // The rows that carry a real code share the same one, and the check after the loop activates
    // it. A refused request must therefore leave its code unused.
    const Case cases[] = {
        {"no code", {{"name", "A"}, {"platform", "macOS"}, {"installationId", "I"}}},
        {"code not a string",
         {{"activationCode", 5}, {"name", "A"}, {"platform", "macOS"}, {"installationId", "I"}}},
        {"blank name",
         {{"activationCode", fresh},
          {"name", "   "},
          {"platform", "macOS"},
          {"installationId", "I"}}},
        {"61 characters",
         {{"activationCode", fresh},
          {"name", std::string(61, 'x')},
          {"platform", "macOS"},
          {"installationId", "I"}}},
        {"replaceExisting not a boolean",
         {{"activationCode", fresh},
          {"name", "A"},
          {"platform", "macOS"},
          {"installationId", "I"},
          {"replaceExisting", "yes"}}},
    };
    for (const auto& c : cases) {
        Answer answer = call("POST", "/devices/activate", c.body);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_TRUE(answer.body["error"].is_string()) << c.what;
    }
    // Sixty characters is the longest name accepted; the row with 61 above is just past it.
    EXPECT_EQ(activate(fresh, "I", false, std::string(60, 'x')).status, 200);
}

TEST_F(SandboxApi, AnAccountHoldsThreeDevicesAndAReplacingOneKeepsItsSlot) {
    for (const char* installation : {"I1", "I2", "I3"}) {
        ASSERT_EQ(activate(code(), installation).status, 200);
    }
    Answer fourth = activate(code(), "I4");
    EXPECT_EQ(fourth.status, 409);
    EXPECT_TRUE(fourth.body["error"].is_string());
    // I2 already has a slot, so activating it again with replaceExisting leaves the count at three
    // and is accepted while the account is full.
    EXPECT_EQ(activate(code(), "I2", true).status, 200);

    // A revoked device frees its slot.
    json state = onLoop([&] { return service_->control({"GET", "/control/state", "", ""}).body; });
    control("/control/revoke", {{"deviceId", state["devices"][0]["id"]}});
    // I4 was refused at three devices. With one revoked, two are left and it becomes the third.
    EXPECT_EQ(activate(code(), "I4").status, 200);
}

TEST_F(SandboxApi, RefreshTokensRotate) {
    Answer signedIn = activate(code(), "INSTALL-A");
    std::string refresh = signedIn.body["refresh_token"].get<std::string>();
    Answer renewed = call("POST", "/oauth/token",
                          json{{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
    ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
    EXPECT_NE(renewed.body["refresh_token"], refresh);
    EXPECT_EQ(call("GET", "/client/account", std::nullopt,
                   renewed.body["access_token"].get<std::string>())
                  .status,
              200);
    // The exchange above spent this token and issued another, so presenting it a second time has
    // to fail.
    Answer reused = call("POST", "/oauth/token",
                         json{{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
    EXPECT_EQ(reused.status, 400);
    // Sent with the newest refresh token and not the spent one, so that the wrong grant_type is
    // what is being tried.
    EXPECT_EQ(
        call("POST", "/oauth/token",
             json{{"grant_type", "password"}, {"refresh_token", renewed.body["refresh_token"]}})
            .status,
        400);
}

TEST_F(SandboxApi, AccessTokensExpire) {
    // The lifetime is shortened before the sign-in so that the new token is issued with it, as
    // expires_in confirms.
    control("/control/lifetimes", {{"token", 1}});
    Answer signedIn = activate(code(), "INSTALL-A");
    EXPECT_EQ(signedIn.body["expires_in"], 1);
    std::string token = signedIn.body["access_token"].get<std::string>();
    // A tenth of a second past the one-second lifetime.
    std::this_thread::sleep_for(1100ms);
    Answer expired = call("GET", "/client/account", std::nullopt, token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_TRUE(expired.body["error"].is_string());
    // A missing token and an unknown one get the same 401 as an expired one.
    EXPECT_EQ(call("GET", "/client/account").status, 401);
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, "made-up").status, 401);
}

TEST_F(SandboxApi, AccountAndLocationsHaveTheClientsShape) {
    std::string token = signIn();
    Answer account = call("GET", "/client/account", std::nullopt, token);
    ASSERT_EQ(account.status, 200);
    EXPECT_EQ(account.body["active"], true);
    EXPECT_EQ(account.body["device"]["name"], "Work laptop");
    EXPECT_TRUE(account.body["plan"]["status"].is_string());
    EXPECT_TRUE(account.body["plan"]["cancelAtEnd"].is_boolean());
    EXPECT_TRUE(account.body["plan"]["failedPayments"].is_number_integer());
    EXPECT_TRUE(account.body["service"]["suspended"].is_boolean());

    Answer locations = call("GET", "/client/locations", std::nullopt, token);
    ASSERT_EQ(locations.status, 200);
    ASSERT_EQ(locations.body["locations"].size(), 2U);
    // The host name must be one label of lower-case letters, digits and hyphens in front of the
    // fixed suffix.
    std::regex host("^[a-z0-9-]+\\.vpn\\.sandbox\\.quorvane\\.test$");
    for (const auto& node : locations.body["locations"]) {
        for (const char* key : {"id", "locationId", "name", "country", "countryCode", "region",
                                "hostname", "protocol", "address"}) {
            EXPECT_TRUE(node[key].is_string()) << key;
        }
        EXPECT_TRUE(std::regex_match(node["hostname"].get<std::string>(), host));
        EXPECT_TRUE(node["port"].is_number_integer());
        EXPECT_TRUE(node["available"].is_boolean());
        EXPECT_TRUE(node["testing"].is_boolean());
    }
}

// The grant must pass the client's own profile checks: one self-signed CA
// certificate that is its own anchor, and the exact static key form.
TEST_F(SandboxApi, AGrantCarriesCredentialsAndAProfileTheClientAccepts) {
    std::string token = signIn();
    Answer grant = connect(token, "ams-1", "REQ-1");
    ASSERT_EQ(grant.status, 200) << grant.body.dump();
    const json& g = grant.body;
    EXPECT_EQ(g["state"], "ready");
    EXPECT_EQ(g["nodeId"], "ams-1");
    EXPECT_EQ(g["node"]["id"], "ams-1");
    EXPECT_TRUE(
        std::regex_match(g["username"].get<std::string>(), std::regex("^dev_[A-Za-z0-9_]+$")));
    // Neither pattern lets a blank or a newline through, which matters because an OpenVPN login
    // file holds the user name and the password on a line each.
    EXPECT_TRUE(std::regex_match(g["credential"].get<std::string>(),
                                 std::regex("^[A-Za-z0-9_-]{32,256}$")));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // expiresAt is in Unix seconds, 600 after the grant. The margin covers the time between the
    // two clock readings: granted at 1000 it says 1600, and a check at 1001 expects 1601, which is
    // 1 off.
    EXPECT_NEAR(static_cast<double>(g["expiresAt"].get<std::int64_t>()),
                static_cast<double>(now + 600), 5.0);

    std::string profile = g["profile"].get<std::string>();
    std::smatch ca;
    // In this regex grammar a dot does not match a newline, hence [\s\S]. The lazy repeat stops at
    // the first closing tag, and the outer \s* keep the surrounding line breaks out of the
    // capture.
    ASSERT_TRUE(std::regex_search(profile, ca, std::regex("<ca>\\s*([\\s\\S]*?)\\s*</ca>")));
    std::string pem = ca[1].str();
    // The BIO reads straight from pem without copying it, so the string must stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    // Reading goes on where the first certificate ended, so null means that no second one follows.
    EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr) << "one certificate";
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so the certificate still has to be freed separately
    // below.
    X509_STORE_add_cert(store, cert);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The same certificate is the store's sole entry and the one being verified. If another CA had
    // issued it, no issuer would be found and the result would not be 1.
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << "its own anchor";
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    BIO_free(bio);

    std::smatch key;
    ASSERT_TRUE(
        std::regex_search(profile, key, std::regex("<tls-crypt>\\s*([\\s\\S]*?)\\s*</tls-crypt>")));
    // Sixteen lines of 32 hex digits make 512 digits, or 256 bytes. regex_match has to cover the
    // whole block, so a comment line before the BEGIN marker would fail too.
    EXPECT_TRUE(std::regex_match(key[1].str(), std::regex("-----BEGIN OpenVPN Static key V1-----\n"
                                                          "([0-9a-fA-F]{32}\n){16}"
                                                          "-----END OpenVPN Static key V1-----")));

    // The same request again is the same grant.
    EXPECT_EQ(connect(token, "ams-1", "REQ-1").body["connectionId"], g["connectionId"]);
    Answer status = call("GET", "/client/connection", std::nullopt, token);
    EXPECT_EQ(status.body["connectionId"], g["connectionId"]);
}

TEST_F(SandboxApi, ANewGrantIsSwitchingWhileTheOldOneIsReleased) {
    std::string token = signIn();
    json first = connect(token, "ams-1").body;
    json second = connect(token, "fra-1").body;
    // The second grant starts the release of the first, which takes the 300 ms set in SetUp().
    // Until that has passed the new grant is reported as switching, and the old one can no longer
    // be renewed.
    EXPECT_EQ(second["state"], "switching");
    Answer status = call("GET", "/client/connection", std::nullopt, token);
    EXPECT_EQ(status.body["connectionId"], second["connectionId"]);
    EXPECT_EQ(status.body["state"], "switching");
    EXPECT_EQ(
        call("POST", "/client/renew", json{{"connectionId", first["connectionId"]}}, token).status,
        409);
    // The release time plus a margin of 50 ms.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(call("GET", "/client/connection", std::nullopt, token).body["state"], "ready");

    // A disconnect releases too: the next grant waits for it.
    EXPECT_EQ(
        call("POST", "/client/disconnect", json{{"connectionId", second["connectionId"]}}, token)
            .status,
        200);
    // The disconnect shows at once as "none" although the release is still running. The connect
    // that follows without a pause falls inside those 300 ms and so starts as switching.
    EXPECT_EQ(call("GET", "/client/connection", std::nullopt, token).body["state"], "none");
    EXPECT_EQ(connect(token, "ams-1").body["state"], "switching");
}

TEST_F(SandboxApi, RenewalExtendsAGrantUntilItIsGone) {
    // The grant is made with 30 seconds and renewed with 600, so its expiry moves by about 570
    // seconds, clearly more than the 500 asked for below. With equal lifetimes a renewal within
    // the same second would show no change.
    control("/control/lifetimes", {{"grant", 30}});
    std::string token = signIn();
    json grant = connect(token, "ams-1").body;
    control("/control/lifetimes", {{"grant", 600}});
    json id = {{"connectionId", grant["connectionId"]}};
    Answer renewed = call("POST", "/client/renew", id, token);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_GT(renewed.body["expiresAt"].get<std::int64_t>(),
              grant["expiresAt"].get<std::int64_t>() + 500);
    EXPECT_EQ(renewed.body["credential"], grant["credential"]);

    // Sets the answer for a single renewal; the one after it succeeds again with the same grant.
    control("/control/renew", {{"status", 409}});
    EXPECT_EQ(call("POST", "/client/renew", id, token).status, 409);
    EXPECT_EQ(call("POST", "/client/renew", id, token).status, 200) << "only the next one";
    control("/control/renew", {{"status", 403}});
    EXPECT_EQ(call("POST", "/client/renew", id, token).status, 403);

    control("/control/expire");
    // A grant that ran out is reported as "expired", unlike one ended by a disconnect, which reads
    // "none".
    EXPECT_EQ(call("GET", "/client/connection", std::nullopt, token).body["state"], "expired");
    EXPECT_EQ(call("POST", "/client/renew", id, token).status, 409);
    // A connection ID the service does not know is answered like an expired grant, with 409.
    // Leaving the ID out is a malformed request and gets 400.
    EXPECT_EQ(call("POST", "/client/renew", json{{"connectionId", "NOT-MINE"}}, token).status, 409);
    EXPECT_EQ(call("POST", "/client/renew", json::object(), token).status, 400);
}

// The refusals a user meets carry the account service's own wording, so the
// app and the CLI name the problem instead of "Something went wrong".
TEST_F(SandboxApi, RefusalsReadAsTheNoticeTheyCallFor) {
    const std::string used = code();
    ASSERT_EQ(activate(used, "I1").status, 200);
    const std::string token = signIn("I2");
    ASSERT_EQ(activate(code(), "I3").status, 200);
    control("/control/node", {{"nodeId", "fra-1"}, {"available", false}});
    struct Case {
        const char* what;
        Answer answer;
        const char* key;
    };
    // The rows send their requests while the array is being built, in the order written. By then
    // I1, I2 and I3 fill the three slots, so the expected keys also fix the order of checks: a bad
    // code or a name that is too long is reported ahead of the full account.
    const Case cases[] = {
        {"unknown code", activate("QRV-NOPE-NOPE", "I9"), "error.code"},
        {"code used elsewhere", activate(used, "I9"), "error.code"},
        {"code used, no replace", activate(used, "I1"), "error.code"},
        {"fourth device", activate(code(), "I9"), "error.slots"},
        {"long name", activate(code(), "I9", false, std::string(61, 'x')), "error.name"},
        {"unavailable location", connect(token, "fra-1"), "location.offline"},
    };
    for (const auto& c : cases) {
        // This has to be an ASSERT, because the conversion to std::string below throws when the
        // field is not a string.
        ASSERT_TRUE(c.answer.body["error"].is_string()) << c.what;
        const std::string message = c.answer.body["error"];
        // The message goes through the client's own lookup, so rewording a refusal in the service
        // without adapting that lookup fails here.
        EXPECT_EQ(AppMessage::errorKey(message, std::to_string(c.answer.status)), c.key)
            << c.what << ": " << message;
    }
}

TEST_F(SandboxApi, AnInactivePlanRefusesConnectionsWith403) {
    std::string token = signIn();
    json grant = connect(token, "ams-1").body;
    control("/control/plan", {{"active", false}});
    // The account itself stays readable while the plan is inactive; connecting and renewing are
    // what get refused.
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, token).body["active"], false);
    Answer refused = connect(token, "ams-1");
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.body["error"].is_string());
    // A grant made while the plan was active gets 403 here, not the 409 of a grant that is gone.
    EXPECT_EQ(
        call("POST", "/client/renew", json{{"connectionId", grant["connectionId"]}}, token).status,
        403);
    control("/control/plan", {{"active", true}});
    EXPECT_EQ(connect(token, "ams-1").status, 200);
}

TEST_F(SandboxApi, LocationsMustExistAndBeAvailable) {
    std::string token = signIn();
    EXPECT_EQ(connect(token, "nowhere-9").status, 400);
    control("/control/node", {{"nodeId", "fra-1"}, {"available", false}});
    // Index 1 relies on the service listing fra-1 second.
    EXPECT_EQ(
        call("GET", "/client/locations", std::nullopt, token).body["locations"][1]["available"],
        false);
    // A location that exists but is unavailable gives 409, while an unknown one gives 400.
    EXPECT_EQ(connect(token, "fra-1").status, 409);
    // The location is available, so it is the absence of ipv4Only and requestId that makes this
    // request malformed.
    EXPECT_EQ(call("POST", "/client/connect", json{{"nodeId", "ams-1"}}, token).status, 400);
}

TEST_F(SandboxApi, RenameAndDeactivate) {
    std::string token = signIn();
    EXPECT_EQ(call("PATCH", "/client/device", json{{"name", " Studio "}}, token).status, 200);
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, token).body["device"]["name"], "Studio");
    EXPECT_EQ(call("PATCH", "/client/device", json{{"name", "  "}}, token).status, 400);
    EXPECT_EQ(call("PATCH", "/client/device", json{{"name", std::string(61, 'n')}}, token).status,
              400);
    Answer gone = call("DELETE", "/client/device", std::nullopt, token);
    EXPECT_EQ(gone.status, 200);
    EXPECT_TRUE(gone.body.is_object());
    // The access token stops working together with the device, before its lifetime is over.
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, token).status, 401);
}

TEST_F(SandboxApi, ARevokedDeviceLosesItsSignIn) {
    Answer signedIn = activate(code(), "INSTALL-A");
    std::string token = signedIn.body["access_token"].get<std::string>();
    // No deviceId is sent; the device signed in above is the only one on this account.
    control("/control/revoke");
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, token).status, 401);
    // The refresh token has to die as well, or the device could trade it for a new access token.
    EXPECT_EQ(call("POST", "/oauth/token",
                   json{{"grant_type", "refresh_token"},
                        {"refresh_token", signedIn.body["refresh_token"]}})
                  .status,
              400);
    // A fresh code brings the same installation back on its old record.
    Answer back = activate(code(), "INSTALL-A", true);
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(back.body["device"]["id"], signedIn.body["device"]["id"]);
}

TEST_F(SandboxApi, GatewayLoginsNeedAUsableGrantForThatNode) {
    std::string token = signIn();
    json grant = connect(token, "ams-1").body;
    std::string user = grant["username"].get<std::string>();
    std::string secret = grant["credential"].get<std::string>();
    // checkLogin() is called directly, on the loop thread. The two refusals that follow each
    // change one thing, first the node and then the credential.
    EXPECT_TRUE(onLoop([&] { return service_->checkLogin("ams-1", user, secret); }));
    EXPECT_FALSE(onLoop([&] { return service_->checkLogin("fra-1", user, secret); }));
    EXPECT_FALSE(onLoop([&] { return service_->checkLogin("ams-1", user, secret + "x"); }));
    call("POST", "/client/disconnect", json{{"connectionId", grant["connectionId"]}}, token);
    // The login that was accepted above is refused right after the disconnect, without waiting for
    // the release to end.
    EXPECT_FALSE(onLoop([&] { return service_->checkLogin("ams-1", user, secret); }));
}

TEST_F(SandboxApi, TheControlInterfaceCanStallFailOrDropTheNextRequest) {
    std::string token = signIn();
    // The fault hits one API request and is then gone, which the plain call after each fault
    // confirms.
    control("/control/next", {{"status", 503}});
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, token).status, 503);
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, token).status, 200);
    control("/control/next", {{"stallMs", 400}});
    Answer slow = call("GET", "/client/account", std::nullopt, token);
    EXPECT_EQ(slow.status, 200);
    // Only a lower bound is checked, since a busy machine can add any amount to the 400 ms.
    EXPECT_GE(slow.seconds, 0.4);
    control("/control/next", {{"drop", true}});
    // A dropped request has no HTTP status to compare, so the curl error is what shows it.
    EXPECT_NE(call("GET", "/client/account", std::nullopt, token).error, CURLE_OK);
    EXPECT_EQ(call("GET", "/client/account", std::nullopt, token).status, 200);

    json log = call("GET", "/control/requests", std::nullopt, "", true).body["requests"];
    ASSERT_FALSE(log.empty());
    // The last entry is the API call, not the control request that fetched the log, and it has the
    // "/api" prefix that call() added.
    EXPECT_EQ(log.back()["path"], "/api/client/account");
}

TEST_F(SandboxApi, UnknownPathsAndMethodsAreRefused) {
    std::string token = signIn();
    EXPECT_EQ(call("GET", "/client/nothing", std::nullopt, token).status, 404);
    EXPECT_EQ(call("POST", "/client/account", json::object(), token).status, 405);
    // A POST without any body is a malformed request, even with a valid sign-in.
    EXPECT_EQ(call("POST", "/client/connect", std::nullopt, token).status, 400);
}

// What has no route: the API tells a wrong method (405) from an unknown
// path (404) and asks for a sign-in before either under "/api/client/";
// the control interface says 404 to both.
TEST(SandboxRoutes, WhatHasNoRouteIsRefused) {
    // The handlers are called directly on the test's thread, without sockets or a loop.
    RealClock clock;
    Service service(Service::Options{}, clock);
    struct Case {
        bool control;
        HttpRequest request;
        int status;
    };
    // The requests list method, target, authorization and body. "[1]" is valid JSON but not an
    // object and is refused like text that is no JSON at all. A query string does not keep a
    // control path from matching.
    const Case cases[] = {
        {false, {"GET", "/api/devices/activate", "", ""}, 405},
        {false, {"GET", "/api/nothing", "", ""}, 404},
        {false, {"GET", "/api/client/nothing", "", ""}, 401},
        {false, {"POST", "/api/oauth/token", "", "[1]"}, 400},
        {true, {"GET", "/control/state?full=1", "", ""}, 200},
        {true, {"GET", "/control/codes", "", ""}, 404},
        {true, {"POST", "/control/state", "", ""}, 404},
        {true, {"GET", "/control/nothing", "", ""}, 404},
        {true, {"POST", "/control/plan", "", "not json"}, 400},
    };
    for (const auto& c : cases) {
        HttpResponse answer = c.control ? service.control(c.request) : service.api(c.request);
        EXPECT_EQ(answer.status, c.status) << c.request.method << " " << c.request.target;
    }
}

TEST(SandboxState, AStateFileKeepsDevicesAndTokensAcrossRestarts) {
    fs::path dir = fs::temp_directory_path() / ("quorvane-sandbox-state-" + randomHex(6));
    fs::create_directories(dir);
    // Declared ahead of both services and so destroyed after them, also when an ASSERT leaves the
    // test early. The directory is removed once neither of them uses it.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    RealClock clock;
    Service::Options options;
    options.stateFile = dir / "state.json";
    std::string token;
    {
        // The inner block ends this service before the second one starts on the same file, so what
        // the second knows of the device must come from there.
        Service first(options, clock);
        std::string code = first.unusedCodes().front();
        HttpResponse signedIn = first.api({"POST", "/api/devices/activate", "",
                                           json{{"activationCode", code},
                                                {"name", "Desk"},
                                                {"platform", "macOS"},
                                                {"installationId", "I"}}
                                               .dump()});
        ASSERT_EQ(signedIn.status, 200);
        token = signedIn.body["access_token"].get<std::string>();
    }
    // The file carries sign-ins from one run to the next, so its owner alone may read or write it.
    // The mask limits the comparison to the nine permission bits.
    EXPECT_EQ(fs::status(dir / "state.json").permissions() & fs::perms::all, fs::perms(0600));
    Service second(options, clock);
    HttpResponse account = second.api({"GET", "/api/client/account", "Bearer " + token, ""});
    EXPECT_EQ(account.status, 200);
    EXPECT_EQ(account.body["device"]["name"], "Desk");
    // Counted after the restart: the number would be higher if the code used above came back as
    // unused.
    EXPECT_EQ(second.unusedCodes().size(), 2U);
}

}  // namespace
}  // namespace quorvane::sandbox
