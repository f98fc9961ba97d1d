// The sandbox's gateways: a real OpenVPN client in the lab's client
// namespace logs in with a grant's credentials and reaches the page behind
// the tunnel; other credentials are refused; a sandbox stopped and started
// again at once gets its gateways back.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

json api(const Lab& lab, const std::string& path, const json& body, const std::string& token = "") {
    CURL* curl = curl_easy_init();
    std::string url = lab.ready()["api"].get<std::string>() + path;
    std::string text = body.dump();
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    }
    std::string ca = lab.ready()["ca"].get<std::string>();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("HTTPS request failed: ") +
                                 curl_easy_strerror(result));
    }
    return json::parse(received);
}

// Activates a device with the lab's first code and returns its access token.
std::string activatedToken(const Lab& lab) {
    json tokens = api(lab, "/devices/activate",
                      {{"activationCode", lab.activationCodes().front()},
                       {"name", "Lab"},
                       {"platform", "macOS"},
                       {"installationId", "LAB"},
                       {"replaceExisting", false}});
    return tokens["access_token"].get<std::string>();
}

std::string block(const std::string& profile, const std::string& tag) {
    std::smatch m;
    std::regex pattern("<" + tag + ">\\s*([\\s\\S]*?)\\s*</" + tag + ">");
    if (!std::regex_search(profile, m, pattern)) {
        throw std::runtime_error("no " + tag + " block");
    }
    return m[1].str();
}

// The client side as the product writes it: only the certificate blocks of
// the server's profile are used. `port` fixes the client's source port in
// place of the system's pick.
std::string clientProfile(const json& grant, std::optional<unsigned short> port) {
    const json& node = grant["node"];
    std::string profile = grant["profile"].get<std::string>();
    std::string tcp = node["protocol"] == "tcp" ? "tcp-client" : "udp";
    return "client\ndev tun\ndev-type tun\nproto " + tcp + "\nremote " +
           node["address"].get<std::string>() + " " + std::to_string(node["port"].get<int>()) +
           "\n" + (port ? "lport " + std::to_string(*port) : std::string("nobind")) + "\n" +
           (node["protocol"] == "tcp" ? "" : "explicit-exit-notify 1\n") +
           "remote-cert-tls server\nverify-x509-name " + node["hostname"].get<std::string>() +
           " name\ntls-version-min 1.2\ndata-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
           "auth-user-pass\nauth-nocache\nauth-retry nointeract\nreneg-sec 3600\n"
           "redirect-gateway def1 ipv6\nblock-ipv6\nverb 1\n<ca>\n" +
           block(profile, "ca") + "\n</ca>\n<tls-crypt>\n" + block(profile, "tls-crypt") +
           "\n</tls-crypt>\n";
}

struct Client {
    pid_t pid = -1;
    fs::path log;
    ~Client() { terminate(pid, 5s); }
};

std::unique_ptr<Client> startClient(Lab& lab, const json& grant, const std::string& credential,
                                    const std::string& name,
                                    std::optional<unsigned short> port = std::nullopt) {
    fs::path dir = lab.directory() / name;
    fs::create_directories(dir);
    writeFileAtomically(dir / "client.ovpn", clientProfile(grant, port), 0600);
    writeFileAtomically(dir / "auth.txt",
                        grant["username"].get<std::string>() + "\n" + credential + "\n", 0600);
    auto client = std::make_unique<Client>();
    client->log = dir / "openvpn.log";
    SpawnOptions options;
    options.argv = {"/usr/sbin/openvpn",
                    "--config",
                    (dir / "client.ovpn").string(),
                    "--auth-user-pass",
                    (dir / "auth.txt").string(),
                    "--log",
                    client->log.string()};
    options.netns = lab.clientNetns();
    client->pid = spawn(options);
    return client;
}

// Waits until the client's log shows one of `markers`; returns the one seen.
std::string waitForLog(const Client& client, const std::vector<std::string>& markers,
                       std::chrono::seconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text;
        try {
            text = readFile(client.log);
        } catch (const std::exception&) {
        }
        for (const auto& marker : markers) {
            if (text.find(marker) != std::string::npos) {
                return marker;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

TEST(SandboxGateway, AGrantsLoginCarriesTrafficToThePageBehindTheTunnel) {
    Lab lab({QRV_BINARY_DIR, QRV_SOURCE_DIR, {"--release-ms", "0"}, 4242, true});
    lab.startSandbox();
    std::string token = activatedToken(lab);

    struct Case {
        const char* node;
        const char* tunnelNet;
    };
    for (const Case& c : {Case{"ams-1", "10.8.1."}, Case{"fra-1", "10.8.2."}}) {
        SCOPED_TRACE(c.node);
        json grant =
            api(lab, "/client/connect",
                {{"nodeId", c.node}, {"ipv4Only", true}, {"requestId", randomHex(8)}}, token);
        ASSERT_EQ(grant["state"], "ready");
        auto client = startClient(lab, grant, grant["credential"].get<std::string>(), c.node);
        ASSERT_EQ(waitForLog(*client, {"Initialization Sequence Completed", "AUTH_FAILED"}),
                  "Initialization Sequence Completed")
            << readFile(client->log);
        std::string page = lab.fetch(std::string(c.tunnelNet) + "1", 80, "/");
        EXPECT_NE(page.find(grant["node"]["hostname"].get<std::string>()), std::string::npos)
            << page;
        EXPECT_NE(page.find(std::string("client ") + c.tunnelNet), std::string::npos)
            << "the request came through the tunnel: " << page;
        // The account service stays reachable through the tunnel.
        json renewed = api(lab, "/client/renew", {{"connectionId", grant["connectionId"]}}, token);
        EXPECT_EQ(renewed["connectionId"], grant["connectionId"]);

        // The tunnel's resolvers, as the helper points DNS at them, answer
        // behind this gateway: the page's name leads to its own page.
        const std::string lanResolver = readFile("/etc/resolv.conf");
        std::ofstream{"/etc/resolv.conf", std::ios::trunc}  // in place: a bind mount
            << "nameserver 1.1.1.1\nnameserver 9.9.9.9\n";
        std::string byName;
        try {
            byName = lab.fetch(Lab::pageHost, 80, "/");
        } catch (const std::exception& e) {
            byName = e.what();
        }
        std::ofstream{"/etc/resolv.conf", std::ios::trunc} << lanResolver;
        EXPECT_NE(byName.find(grant["node"]["hostname"].get<std::string>()), std::string::npos)
            << byName;
        const auto asked = lab.dnsQueries();
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const LabDnsQuery& q) {
            return q.server == c.node && q.name == Lab::pageHost && q.to == "1.1.1.1" &&
                   q.from.starts_with(c.tunnelNet);
        })) << "the lookup went through the tunnel";
    }
    json logins = lab.control("GET", "/control/logins")["logins"];
    ASSERT_EQ(logins.size(), 2U);
    EXPECT_TRUE(logins[0]["accepted"].get<bool>());
}

TEST(SandboxGateway, OtherCredentialsAreRefused) {
    Lab lab({QRV_BINARY_DIR, QRV_SOURCE_DIR, {}, 4242, true});
    lab.startSandbox();
    std::string token = activatedToken(lab);
    json grant = api(lab, "/client/connect",
                     {{"nodeId", "ams-1"}, {"ipv4Only", true}, {"requestId", randomHex(8)}}, token);
    auto client = startClient(lab, grant, "not-the-credential-of-this-grant-000", "wrong");
    EXPECT_EQ(waitForLog(*client, {"Initialization Sequence Completed", "AUTH_FAILED"}),
              "AUTH_FAILED");
    json logins = lab.control("GET", "/control/logins")["logins"];
    ASSERT_FALSE(logins.empty());
    EXPECT_FALSE(logins[0]["accepted"].get<bool>());

    // A stopped gateway takes no logins; started again it does.
    lab.control("POST", "/control/gateway", {{"nodeId", "ams-1"}, {"running", false}});
    lab.control("POST", "/control/gateway", {{"nodeId", "ams-1"}, {"running", true}});
    auto good = startClient(lab, grant, grant["credential"].get<std::string>(), "right");
    EXPECT_EQ(waitForLog(*good, {"Initialization Sequence Completed", "AUTH_FAILED"}),
              "Initialization Sequence Completed");
}

// The lab's LAN side as a user's network is: the resolver the resolver file
// names answers the sandbox's names, and so do the public resolvers'
// addresses in the clear; the counters on the outer link tell the owner's,
// root's and other users' packets apart, and the helper's marked ones.
TEST(SandboxLab, NamesResolveOnTheLanAndEveryPacketOutIsCountedBySender) {
    Lab lab({QRV_BINARY_DIR, QRV_SOURCE_DIR, {}, 4242, false});
    const OuterCounts before = lab.outerCounts();

    const auto service = lab.resolve(4242, Lab::serviceHost);
    EXPECT_EQ(service.status, 0) << service.output;
    EXPECT_EQ(service.output, std::string(Lab::apiAddress) + "\n");
    EXPECT_NE(lab.resolve(4243, "nothing.sandbox.quorvane.test").status, 0);
    const auto asked = lab.dnsQueries();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const LabDnsQuery& q) {
        return q.server == "lan" && q.from == "10.77.0.2" && q.to == Lab::lanResolver &&
               q.name == Lab::serviceHost && q.type == 1 && q.rcode == "NOERROR";
    }));
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const LabDnsQuery& q) {
        return q.name == "nothing.sandbox.quorvane.test" && q.rcode == "NXDOMAIN";
    }));
    const OuterCounts lookups = lab.outerCounts() - before;
    EXPECT_GE(lookups.clearDns.owner, 1);
    EXPECT_GE(lookups.clearDns.others, 1);
    EXPECT_EQ(lookups.clearDns.root, 0);
    EXPECT_EQ(lookups.clearDns.total(), lookups.clearDnsUdp + lookups.clearDnsTcp);
    EXPECT_GE(lookups.arriving, lookups.clearDns.total()) << "the answers came back";

    // A query in the clear to a public resolver's address is answered, as
    // the internet would.
    std::ofstream{"/etc/resolv.conf", std::ios::trunc} << "nameserver 9.9.9.9\n";
    const auto publicly = lab.resolve(0, Lab::pageHost);
    std::ofstream{"/etc/resolv.conf", std::ios::trunc}
        << "# lab resolver\nnameserver 192.0.2.53\nsearch lab.test\n";
    EXPECT_EQ(publicly.output, "10.8.1.1\n");
    const auto again = lab.dnsQueries();
    EXPECT_TRUE(std::any_of(again.begin(), again.end(), [](const LabDnsQuery& q) {
        return q.server == "internet" && q.to == "9.9.9.9" && q.from == "10.77.0.2";
    }));

    const OuterCounts start = lab.outerCounts();
    EXPECT_EQ(lab.send(4242, "udp", "10.77.0.1", 9, 3).output, "sent 3 of 3\n");
    EXPECT_EQ(lab.send(0, "tcp", "10.77.0.1", 9, 2).output, "sent 2 of 2\n");
    EXPECT_EQ(lab.send(4243, "udp", "10.77.0.1", 9, 1).output, "sent 1 of 1\n");
    lab.send(0, "udp", "10.77.0.1", 9, 4, ownTrafficMark);
    lab.send(4242, "tcp", Lab::apiAddress, Lab::apiPort, 1);
    lab.send(0, "udp", "10.77.1.2", 1194, 2);
    const OuterCounts sent = lab.outerCounts() - start;
    EXPECT_EQ(sent.clear.owner, 3) << sent.describe();
    EXPECT_EQ(sent.clear.root, 2) << sent.describe();
    EXPECT_EQ(sent.clear.others, 1) << sent.describe();
    EXPECT_EQ(sent.clearOtherIPv4, 6) << sent.describe();
    EXPECT_EQ(sent.clearDns.total(), 0) << sent.describe();
    EXPECT_EQ(sent.marked, (Senders{0, 4, 0, 0})) << sent.describe();
    EXPECT_EQ(sent.service, (Senders{1, 0, 0, 0})) << sent.describe();
    EXPECT_EQ(sent.tunnel, (Senders{0, 2, 0, 0})) << sent.describe();
}

// A client that reconnects at once may get the source port of its previous
// session (a NAT that keeps its mapping, or the system's pick of an
// ephemeral port). Unless the previous client told the gateway it left,
// the gateway takes the new login as a renegotiation of the old session,
// refuses the new user name and answers AUTH_FAILED. With the notice the
// gateway ends the old session within seconds and refuses new ones from
// that address meanwhile; the client's next try then gets in.
TEST(SandboxGateway, AReconnectFromTheSamePortIsAcceptedAfterTheClientLeft) {
    Lab lab({QRV_BINARY_DIR, QRV_SOURCE_DIR, {"--release-ms", "0"}, 4242, true});
    lab.startSandbox();
    std::string token = activatedToken(lab);
    constexpr unsigned short port = 41194;
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        json grant =
            api(lab, "/client/connect",
                {{"nodeId", "ams-1"}, {"ipv4Only", true}, {"requestId", randomHex(8)}}, token);
        ASSERT_EQ(grant["state"], "ready");
        auto client = startClient(lab, grant, grant["credential"].get<std::string>(), name, port);
        ASSERT_EQ(waitForLog(*client, {"Initialization Sequence Completed", "AUTH_FAILED"}, 60s),
                  "Initialization Sequence Completed")
            << readFile(client->log);
        // SIGTERM: the client sends its exit notice and ends.
        terminate(client->pid, 5s);
        client->pid = -1;
        api(lab, "/client/disconnect", {{"connectionId", grant["connectionId"]}}, token);
    }
}

// A sandbox stopped and started again at once gets the same namespace and
// link names. The kernel frees a deleted namespace, and the veth pair that
// joins it to the hub, in the background and only once nothing holds it:
// the old namespace held open here stands for one not freed yet.
TEST(SandboxGateway, StartsAgainAtOnceWhileItsOldNamespacesLinger) {
    Lab lab({QRV_BINARY_DIR, QRV_SOURCE_DIR, {"--release-ms", "0"}, 4242, true});
    lab.startSandbox();
    const auto pagesAnswer = [] {
        for (const char* gateway : {"10.77.1.2", "10.77.2.2"}) {
            std::string page;
            try {
                page = httpRequest(std::nullopt, gateway, 80, "GET", "/", "", 5s);
            } catch (const std::exception& e) {
                page = e.what();
            }
            EXPECT_NE(page.find("Quorvane sandbox gateway"), std::string::npos)
                << gateway << ": " << page;
        }
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int held =
            ::open(("/run/netns/" + lab.prefix() + "-g1").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        lab.stopSandbox();
        ASSERT_NO_THROW(lab.startSandbox());
        ::close(held);
        pagesAnswer();
        // And without the hold: as quick as the kernel may be.
        lab.stopSandbox();
        ASSERT_NO_THROW(lab.startSandbox());
        pagesAnswer();
    }
}

}  // namespace
}  // namespace quorvane::sandbox
