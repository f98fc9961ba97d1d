#pragma once

// The sandbox account service: activation codes, devices, tokens, the
// account's plan, the location list and connection grants, with the
// semantics a client of the real service relies on. Its state
// (SandboxState) lives here, in memory, optionally mirrored to a state file
// after every change. The HTTP layer (http_server) only parses requests and
// writes answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.hpp"
#include "sandbox/dns_server.hpp"
#include "sandbox/sandbox_state.hpp"

namespace quorvane::sandbox {

// One gateway location as the sandbox offers it.
struct NodeOptions {
    std::string id;
    std::string locationId;
    std::string name;
    std::string country;
    std::string countryCode;
    std::string region;
    std::string label;  // the host name is label + ".vpn." + domain
    std::int64_t port = 1194;
    std::string protocol = "udp";
    bool available = true;  // at the start; the control interface may change it
    bool testing = false;
    std::optional<std::string> address;
    bool ipv6 = false;
};

// The two gateways of the default sandbox: one over UDP, one over TCP.
std::vector<NodeOptions> defaultNodes();

// A gateway's host name: its label + ".vpn." + the domain.
std::string nodeHostname(const NodeOptions& node, const std::string& domain);

// The names the sandbox's domain has in the lab's DNS: the account service
// ("api.") and the website ("www.") at `serviceAddress`, every gateway at
// its address, and the page behind the tunnels ("page.") at `pageAddress`.
DnsZone sandboxZone(const std::string& domain, const std::vector<NodeOptions>& nodes,
                    const std::string& serviceAddress, const std::string& pageAddress,
                    std::uint32_t ttl);

struct Lifetimes {
    std::chrono::seconds token{3600};
    std::chrono::seconds grant{600};
    std::chrono::milliseconds release{1000};
};

struct HttpRequest {
    std::string method;
    std::string target;         // path and query, e.g. "/api/client/account"
    std::string authorization;  // the Authorization header, empty when absent
    std::string body;
};

struct HttpResponse {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
};

// What the control interface asked for the next account request.
struct Fault {
    std::chrono::milliseconds stall{0};  // answer only after this pause
    int status = 0;                      // answer this status instead
    bool drop = false;                   // close the connection unanswered
};

class Service {
public:
    struct Options {
        std::string domain = "sandbox.quorvane.test";
        std::vector<NodeOptions> nodes = defaultNodes();
        Lifetimes lifetimes;
        std::string caPem;
        std::map<std::string, std::string> tlsCrypt;  // static key per node id
        std::optional<std::filesystem::path> stateFile;
        int initialCodes = 3;
    };

    Service(Options options, const Clock& clock);

    // "/api/..." requests of the account service.
    HttpResponse api(const HttpRequest& request);
    // "/control/..." requests of the test control interface.
    HttpResponse control(const HttpRequest& request);

    // The fault set for the next account request, consumed by the call.
    std::optional<Fault> takeFault();

    // The gateway's login check: true when `username`/`credential` belong to
    // a grant for `nodeId` that is usable now.
    bool checkLogin(const std::string& nodeId, const std::string& username,
                    const std::string& credential);

    std::vector<std::string> mintCodes(int count);
    std::vector<std::string> unusedCodes() const;
    const std::vector<NodeOptions>& nodes() const { return options_.nodes; }
    const std::string& domain() const { return options_.domain; }
    std::string hostname(const NodeOptions& node) const;

    // Set by the gateway manager: starts or stops a node's gateway and says
    // whether that worked.
    std::function<bool(const std::string& nodeId, bool running)> gatewaySwitch;

private:
    struct Log {
        std::string method;
        std::string path;
        int status = 0;
    };
    struct Login {
        std::string nodeId;
        std::string username;
        bool accepted = false;
    };

    Millis now() const;
    Millis releaseWindow() const { return options_.lifetimes.release.count(); }

    // The account service (service_api.cpp): the routes of "/api/client/"
    // run only with a live sign-in, on its device.
    HttpResponse route(const HttpRequest& request);
    HttpResponse activate(const nlohmann::json& body);
    HttpResponse token(const nlohmann::json& body);
    HttpResponse account(Device& device, const nlohmann::json& body);
    HttpResponse locations(Device& device, const nlohmann::json& body);
    HttpResponse connect(Device& device, const nlohmann::json& body);
    HttpResponse connection(Device& device, const nlohmann::json& body);
    HttpResponse renew(Device& device, const nlohmann::json& body);
    HttpResponse disconnect(Device& device, const nlohmann::json& body);
    HttpResponse rename(Device& device, const nlohmann::json& body);
    HttpResponse remove(Device& device, const nlohmann::json& body);
    Device* bearer(const std::string& authorization, std::string& error);
    std::pair<std::string, std::string> issueTokens(const Device& device);
    bool held(const Grant& grant) const;
    nlohmann::json grantJson(const Grant& grant) const;
    nlohmann::json nodeJson(const NodeOptions& node) const;
    std::string profile(const NodeOptions& node) const;

    // The control interface (service_control.cpp).
    HttpResponse reportState(const nlohmann::json& body);
    HttpResponse reportRequests(const nlohmann::json& body);
    HttpResponse reportLogins(const nlohmann::json& body);
    HttpResponse makeCodes(const nlohmann::json& body);
    HttpResponse revoke(const nlohmann::json& body);
    HttpResponse setPlan(const nlohmann::json& body);
    HttpResponse setNode(const nlohmann::json& body);
    HttpResponse failNextRenewal(const nlohmann::json& body);
    HttpResponse expireGrants(const nlohmann::json& body);
    HttpResponse faultNextRequest(const nlohmann::json& body);
    HttpResponse setLifetimes(const nlohmann::json& body);
    HttpResponse benchGrant(const nlohmann::json& body);
    HttpResponse switchGateway(const nlohmann::json& body);

    // Shared by both (service.cpp).
    void forgetTokens(const std::string& deviceId);
    void releaseGrants(const std::string& deviceId);
    bool available(const NodeOptions& node) const;
    const NodeOptions* findNode(const std::string& id) const;
    Grant* findGrant(const std::string& connectionId);
    void load();
    void save() const;

    Options options_;
    const Clock& clock_;
    SandboxState state_;
    // The rest belongs to this run only and is never saved: what the
    // control interface asked of the next requests, and the logs it reads
    // back (a restart starts them afresh).
    std::optional<int> nextRenewStatus_;
    std::optional<Fault> fault_;
    std::vector<Log> requests_;
    std::vector<Login> logins_;
};

}  // namespace quorvane::sandbox
