// quorvane-sandbox: a local account service with real gateways, for the
// demo and the end-to-end tests.
//
//   quorvane-sandbox --dir DIR [--api ADDR:PORT] [--control ADDR:PORT]
//                    [--api-ip IP]... [--domain DOMAIN] [--state FILE]
//                    [--gateways PREFIX] [--token-lifetime S]
//                    [--grant-lifetime S] [--release-ms MS] [--codes N]
//                    [--dns-log DIR] [--dns-ttl S] [--ready-file FILE]
//   quorvane-sandbox --check-login SOCKET NODE FILE   (OpenVPN's login check)
//   quorvane-sandbox --resolver --listen IP... --service-ip IP --page-ip IP
//                    [--domain DOMAIN] [--label NAME] [--dns-log FILE]
//                    [--dns-ttl S] [--ready-file FILE]
//                                      (a name server for the sandbox's names)
//   quorvane-sandbox --send udp|tcp IP PORT COUNT [MARK]
//                                      (traffic as whoever runs it)
//   quorvane-sandbox --resolve NAME      (a lookup through the system resolver)
//   quorvane-sandbox --probe IP...       (traffic and lookups until ended)

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/dns_server.hpp"
#include "sandbox/gateways.hpp"
#include "sandbox/http_server.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/service.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::sandbox;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Runs the sandbox's account service, or one of several small helper modes picked by the first
// argument. main dispatches: the login check, the traffic sender, the prober and the lookup read
// their arguments by position, while the service and the name server go through parse() into one
// Arguments value. Those last two set up everything on a single io_context, write the ready file
// last, and stay in io.run() until SIGINT or SIGTERM stops it. Bad arguments end the process
// through usage() with status 2.
struct Arguments {
    fs::path dir;
    std::string api = "127.0.0.1:8443";
    std::string control = "127.0.0.1:8444";
    // One entry for each --api-ip, in the order given. The first one counts most: it becomes the
    // address in the published API URL and the service address handed to the gateways.
    std::vector<std::string> apiIps;
    std::string domain = "sandbox.quorvane.test";
    std::optional<fs::path> state;
    // Left unset, the service runs without gateways; when set, the value becomes their prefix.
    std::optional<std::string> gateways;
    // The three lifetimes stay unset unless asked for, so that serveMain overrides the defaults in
    // Service::Options only for flags that were given.
    std::optional<long> tokenLifetime;
    std::optional<long> grantLifetime;
    std::optional<long> releaseMs;
    int codes = 3;
    std::optional<fs::path> dnsLog;
    std::uint32_t dnsTtl = 60;
    std::optional<fs::path> readyFile;
    // The name server mode.
    std::vector<std::string> listen;
    std::string serviceIp;
    std::string pageIp;
    std::string label = "lan";
};

// Leaves through std::exit, which does not destroy the callers' local objects. Call it only before
// something is started that a destructor or the signal handler has to undo; in serveMain the last
// such call comes before the gateways are created.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "quorvane-sandbox: " << problem << "\n"
              << "usage: quorvane-sandbox --dir DIR [--api ADDR:PORT] [--control ADDR:PORT]\n"
                 "         [--api-ip IP]... [--domain DOMAIN] [--state FILE] [--gateways PREFIX]\n"
                 "         [--token-lifetime S] [--grant-lifetime S] [--release-ms MS]\n"
                 "         [--codes N] [--dns-log DIR] [--dns-ttl S] [--ready-file FILE]\n"
                 "       quorvane-sandbox --resolver --listen IP... --service-ip IP --page-ip IP\n"
                 "         [--domain DOMAIN] [--label NAME] [--dns-log FILE] [--dns-ttl S]\n"
                 "         [--ready-file FILE]\n"
                 "       quorvane-sandbox --send udp|tcp IP PORT COUNT [MARK]\n"
                 "       quorvane-sandbox --resolve NAME\n"
                 "       quorvane-sandbox --probe IP...\n";
    std::exit(2);
}

// Accepts a whole, non-negative decimal number and ends the program otherwise, so callers need no
// error path. "12x" is refused because stol stops after 2 of 3 characters, "-1" because it is
// below zero, and an empty or overlong value because stol throws.
long number(const std::string& flag, const std::string& value) {
    try {
        std::size_t used = 0;
        long n = std::stol(value, &used);
        if (used == value.size() && n >= 0) {
            return n;
        }
    } catch (const std::exception&) {
    }
    usage("`" + value + "' is not a number for " + flag);
}

Arguments parse(int argc, char** argv, bool resolver) {
    Arguments a;
    // One table serves both the service and the name server, so a flag that only the other mode
    // reads is accepted and has no effect. A repeated flag overwrites its earlier value, except
    // --api-ip and --listen, which add one address each time they appear.
    std::map<std::string, std::function<void(const std::string&)>> options = {
        {"--dir", [&](const std::string& v) { a.dir = v; }},
        {"--api", [&](const std::string& v) { a.api = v; }},
        {"--control", [&](const std::string& v) { a.control = v; }},
        {"--api-ip", [&](const std::string& v) { a.apiIps.push_back(v); }},
        {"--domain", [&](const std::string& v) { a.domain = v; }},
        {"--state", [&](const std::string& v) { a.state = v; }},
        {"--gateways", [&](const std::string& v) { a.gateways = v; }},
        {"--token-lifetime",
         [&](const std::string& v) { a.tokenLifetime = number("--token-lifetime", v); }},
        {"--grant-lifetime",
         [&](const std::string& v) { a.grantLifetime = number("--grant-lifetime", v); }},
        {"--release-ms", [&](const std::string& v) { a.releaseMs = number("--release-ms", v); }},
        {"--codes",
         [&](const std::string& v) { a.codes = static_cast<int>(number("--codes", v)); }},
        {"--ready-file", [&](const std::string& v) { a.readyFile = v; }},
        {"--dns-log", [&](const std::string& v) { a.dnsLog = v; }},
        {"--dns-ttl",
         [&](const std::string& v) {
             a.dnsTtl = static_cast<std::uint32_t>(number("--dns-ttl", v));
         }},
        {"--listen", [&](const std::string& v) { a.listen.push_back(v); }},
        {"--service-ip", [&](const std::string& v) { a.serviceIp = v; }},
        {"--page-ip", [&](const std::string& v) { a.pageIp = v; }},
        {"--label", [&](const std::string& v) { a.label = v; }},
    };
    // The name server's options start one place later because argv[1] is --resolver itself. Each
    // round consumes a flag and its value: in "--dir d --codes 5", i goes from 1 to 2 for the
    // value, and the loop then moves on to 3.
    for (int i = resolver ? 2 : 1; i < argc; ++i) {
        auto it = options.find(argv[i]);
        if (it == options.end()) {
            usage(std::string("unknown option `") + argv[i] + "'");
        }
        // Checked before the handler call below, which steps i forward and would otherwise read
        // past the last argument.
        if (i + 1 >= argc) {
            usage(std::string("`") + argv[i] + "' needs a value");
        }
        it->second(argv[++i]);
    }
    if (resolver && (a.listen.empty() || a.serviceIp.empty() || a.pageIp.empty())) {
        usage("--resolver needs --listen, --service-ip and --page-ip");
    }
    if (!resolver && a.dir.empty()) {
        usage("--dir is required");
    }
    return a;
}

// Splits at the last colon, so an IPv6 address is written without brackets: "::1:8443" gives
// address ::1 and port 8443. Host names are refused, as make_address parses literal addresses only
// and does no lookup.
tcp::endpoint endpoint(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        usage("`" + text + "' is not ADDRESS:PORT");
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text.substr(0, colon), ec);
    if (ec) {
        usage("`" + text + "' is not ADDRESS:PORT");
    }
    return {address, static_cast<unsigned short>(number("port", text.substr(colon + 1)))};
}

int serveMain(const Arguments& args) {
    fs::create_directories(args.dir);
    Pki pki(args.dir / "pki");
    tcp::endpoint apiEndpoint = endpoint(args.api);
    // Collects the addresses the API certificate is issued for, besides its two names. Clients
    // that reach the service by another address need it given with --api-ip, or their check of the
    // certificate fails.
    std::vector<std::string> ips = args.apiIps;
    ips.push_back("127.0.0.1");
    if (!apiEndpoint.address().is_unspecified()) {
        ips.push_back(apiEndpoint.address().to_string());
    }
    KeyPair apiPair = pki.server("api", "Quorvane sandbox account service",
                                 {"localhost", "api." + args.domain}, ips);

    Service::Options options;
    options.domain = args.domain;
    options.caPem = pki.caPem();
    options.stateFile = args.state;
    options.initialCodes = args.codes;
    if (args.tokenLifetime) {
        options.lifetimes.token = std::chrono::seconds(*args.tokenLifetime);
    }
    if (args.grantLifetime) {
        options.lifetimes.grant = std::chrono::seconds(*args.grantLifetime);
    }
    if (args.releaseMs) {
        options.lifetimes.release = std::chrono::milliseconds(*args.releaseMs);
    }
    // Every node gets a static key of its own, stored under its id. This has to be complete before
    // the Service is constructed from these options.
    for (const auto& node : options.nodes) {
        options.tlsCrypt[node.id] = pki.staticKey("tls-crypt-" + node.id);
    }
    // Declared before the service so that it is destroyed after it.
    RealClock clock;
    Service service(options, clock);

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    // Leaves TLS 1.2 and later.
    tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                    asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain(asio::buffer(apiPair.certificatePem));
    tls.use_private_key(asio::buffer(apiPair.keyPem), asio::ssl::context::pem);

    // Binds and listens at once, and throws if the port is taken, which main reports with status
    // 1. Port 0 lets the system choose; the real port is read back from the acceptor for the ready
    // data.
    tcp::acceptor api(io, apiEndpoint);
    tcp::endpoint controlEndpoint = endpoint(args.control);
    // Tested before the acceptor exists, so the control port is never open on another address, not
    // even briefly. This interface gets no TLS context below and is published as plain http.
    if (!controlEndpoint.address().is_loopback()) {
        usage("the control interface listens on loopback only");
    }
    tcp::acceptor control(io, controlEndpoint);
    // Both servers run as coroutines on io and refer to the acceptors, the TLS context and the
    // service in this frame, so these must outlive io.run().
    asio::co_spawn(io, serve(api, &tls, apiHandler(service)), asio::detached);
    asio::co_spawn(io, serve(control, nullptr, controlHandler(service)), asio::detached);

    // Declared ahead of the signal handler, which captures it by reference and checks whether it
    // holds anything: a stop may come when no gateways were asked for.
    std::optional<Gateways> gateways;
    // Caught from here on, even while the gateways start or the moment the
    // ready file is there: a stop then still removes their namespaces.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Runs as an ordinary handler on the thread that runs io, not in signal context, so it can do
    // the full shutdown. The gateways are shut down first; io.stop() then lets io.run() return.
    signals.async_wait([&](const boost::system::error_code&, int) {
        if (gateways) {
            gateways->shutdown();
        }
        io.stop();
    });
    if (args.gateways) {
        GatewayOptions g;
        g.prefix = *args.gateways;
        // Made absolute so that the path holds whatever the working directory of the process that
        // uses it.
        g.directory = fs::absolute(args.dir / "gateways");
        // The path of this very program, whose --check-login mode main handles.
        g.checker = fs::canonical("/proc/self/exe");
        // With a wildcard --api, the first --api-ip supplies an address that can actually be
        // reached.
        g.serviceAddress =
            args.apiIps.empty() ? apiEndpoint.address().to_string() : args.apiIps.front();
        g.dnsLogs = args.dnsLog.value_or(fs::path());
        g.dnsTtl = args.dnsTtl;
        fs::create_directories(g.directory);
        // Constructed before start() is called, so the signal handler already finds the object if
        // a stop arrives during the start.
        gateways.emplace(g, service, pki, io);
        gateways->start();
    }

    nlohmann::json ready = {
        {"api", "https://" +
                    (args.apiIps.empty() ? api.local_endpoint().address().to_string()
                                         : args.apiIps.front()) +
                    ":" + std::to_string(api.local_endpoint().port()) + "/api"},
        {"apiPort", api.local_endpoint().port()},
        {"control", "http://" + control.local_endpoint().address().to_string() + ":" +
                        std::to_string(control.local_endpoint().port())},
        {"controlPort", control.local_endpoint().port()},
        {"ca", pki.caFile().string()},
        {"domain", args.domain},
        {"serviceHost", "api." + args.domain},
        {"codes", service.unusedCodes()}};
    std::cout << "quorvane-sandbox: account service " << ready["api"].get<std::string>()
              << ", control " << ready["control"].get<std::string>() << std::endl;
    // Written last, so whoever waits for the file finds both ports listening and the gateways'
    // start() completed. A connection made before io.run() waits in the listen queue. The mode
    // keeps the activation codes readable by the owner only.
    if (args.readyFile) {
        writeFileAtomically(*args.readyFile, ready.dump(2) + "\n", 0600);
    }

    io.run();
    return 0;
}

// Answers from a zone built once at the start out of the domain, the default nodes and the two
// given addresses; it needs neither a Service nor --dir.
int resolverMain(const Arguments& args) {
    asio::io_context io;
    DnsServerOptions options;
    options.label = args.label;
    options.addresses = args.listen;
    options.zone =
        sandboxZone(args.domain, defaultNodes(), args.serviceIp, args.pageIp, args.dnsTtl);
    options.log = args.dnsLog.value_or(fs::path());
    DnsServer server(io, options);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        server.stop();
        io.stop();
    });
    if (args.readyFile) {
        writeFileAtomically(*args.readyFile, nlohmann::json{{"listen", args.listen}}.dump() + "\n",
                            0600);
    }
    io.run();
    return 0;
}

// `count` datagrams, or connection attempts, to `address`:`port`, from a
// process of whoever runs this: how a test makes the traffic of a user. With
// `mark` the sockets carry that firewall mark (root only), as the helper's
// own do. Prints how many the system took (a firewall may refuse them).
int sendMain(const std::string& transport, const std::string& address, const std::string& port,
             const std::string& count, const std::optional<std::string>& mark) {
    const bool stream = transport == "tcp";
    if (!stream && transport != "udp") {
        usage("--send takes udp or tcp");
    }
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        usage("`" + address + "' is not an IP address");
    }
    const auto to = static_cast<unsigned short>(number("port", port));
    const long times = number("count", count);
    const auto markValue =
        mark ? std::optional(static_cast<std::uint32_t>(number("mark", *mark))) : std::nullopt;
    // Must run before the socket connects or sends, because the mark applies only to packets sent
    // afterwards. A failure ends the program, so that unmarked traffic is never counted as marked.
    const auto marked = [&](int fd) {
        if (markValue &&
            ::setsockopt(fd, SOL_SOCKET, SO_MARK, &*markValue, sizeof *markValue) != 0) {
            std::cerr << "quorvane-sandbox: cannot mark the socket\n";
            std::exit(1);
        }
    };
    asio::io_context io;
    long taken = 0;
    for (long i = 0; i < times; ++i) {
        if (stream) {
            // A SYN that leaves; whether it is answered does not matter.
            asio::ip::tcp::socket socket(io, ip.is_v4() ? tcp::v4() : tcp::v6());
            marked(socket.native_handle());
            // Makes connect() return at once with EINPROGRESS instead of waiting for an answer, so
            // an address that stays silent does not hold up the loop.
            socket.non_blocking(true);
            const tcp::endpoint peer(ip, to);
            const int r =
                ::connect(socket.native_handle(), peer.data(), static_cast<socklen_t>(peer.size()));
            // errno has to be read straight after connect(), before another call can change it.
            // EINPROGRESS counts as taken; an immediate error such as a missing route does not.
            taken += r == 0 || errno == EINPROGRESS ? 1 : 0;
        } else {
            asio::ip::udp::socket socket(io,
                                         ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
            marked(socket.native_handle());
            // The length of 18 covers the text without its closing zero byte. Passing ec keeps a
            // refused datagram from throwing: it is left out of the count and the loop goes on.
            socket.send_to(asio::buffer("quorvane lab probe", 18), {ip, to}, 0, ec);
            taken += !ec ? 1 : 0;
        }
    }
    // The exit status is 0 however few were taken, so a caller has to read the line: five refused
    // datagrams print "sent 0 of 5".
    std::cout << "sent " << taken << " of " << times << "\n";
    return 0;
}

// Until it is ended: every 50 ms a datagram to ports 9 and 53 and a SYN to
// ports 80, 53 and 853 of every address, and every 100 ms a lookup through
// the resolver file; what a user's programs keep sending while a test
// watches the outer link.
[[noreturn]] void probeMain(const std::vector<std::string>& addresses) {
    std::vector<asio::ip::address> targets;
    for (const auto& text : addresses) {
        boost::system::error_code ec;
        // The entry is added before the check, but a bad address ends the program in usage(), so
        // the loop below never sees it.
        targets.push_back(asio::ip::make_address(text, ec));
        if (ec) {
            usage("`" + text + "' is not an IP address");
        }
    }
    // Lookups have a thread of their own because getaddrinfo blocks, and a resolver that does not
    // answer would otherwise stall the packets. The thread captures nothing and is detached, since
    // neither loop ends before the process does.
    std::thread lookups([] {
        for (;;) {
            addrinfo* found = nullptr;
            if (::getaddrinfo("www.sandbox.quorvane.test", "80", nullptr, &found) == 0) {
                ::freeaddrinfo(found);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    lookups.detach();
    // Built once and sent unchanged to both UDP ports. Two addresses make four datagrams and six
    // connection attempts a round.
    const std::string query = makeQuery(0x7172, "probe.sandbox.quorvane.test", dnsTypeA);
    for (;;) {
        for (const auto& target : targets) {
            for (const unsigned short port : std::initializer_list<unsigned short>{9, 53}) {
                udp::endpoint to(target, port);
                // A new socket for every packet, with results ignored on purpose: refused traffic
                // is an expected outcome here and must not stop the probing.
                const int fd = ::socket(to.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
                (void)::sendto(fd, query.data(), query.size(), MSG_DONTWAIT, to.data(),
                               static_cast<socklen_t>(to.size()));
                ::close(fd);
            }
            for (const unsigned short port : std::initializer_list<unsigned short>{80, 53, 853}) {
                tcp::endpoint to(target, port);
                // Non-blocking, so connect() starts the handshake and returns; closing right after
                // gives up the attempt without waiting for a reply.
                const int fd =
                    ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                (void)::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
                ::close(fd);
            }
        }
        // The pause follows the sending, so a round takes slightly more than 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int resolveMain(const std::string& name) {
    addrinfo hints{};
    // Without a socket type getaddrinfo lists the same address once for each type, and each would
    // be printed. The family stays unspecified, so IPv4 and IPv6 addresses both appear.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        // getaddrinfo returns its own error codes, which need gai_strerror rather than strerror.
        // There is no list to free on this path.
        std::cerr << "quorvane-sandbox: " << name << ": " << ::gai_strerror(status) << "\n";
        return 1;
    }
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Sized for the longest IPv6 text, which also holds any IPv4 address.
        char text[INET6_ADDRSTRLEN] = {};
        const void* address =
            entry->ai_family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        std::cout << ::inet_ntop(entry->ai_family, address, text, sizeof text) << "\n";
    }
    ::freeaddrinfo(found);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled ahead of the other modes and with its own usage text; the result of checkLogin
    // becomes the exit status.
    if (argc >= 2 && std::string(argv[1]) == "--check-login") {
        if (argc != 5) {
            std::cerr << "usage: quorvane-sandbox --check-login SOCKET NODE FILE\n";
            return 2;
        }
        return checkLogin(argv[2], argv[3], argv[4]);
    }
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "--send") {
        if (argc != 6 && argc != 7) {
            usage("--send takes udp|tcp IP PORT COUNT [MARK]");
        }
        return sendMain(argv[2], argv[3], argv[4], argv[5],
                        argc == 7 ? std::optional<std::string>(argv[6]) : std::nullopt);
    }
    if (mode == "--probe") {
        if (argc < 3) {
            usage("--probe takes one address or more");
        }
        // Never returns, so control does not fall through to the modes below.
        probeMain(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (mode == "--resolve") {
        if (argc != 3) {
            usage("--resolve takes a name");
        }
        return resolveMain(argv[2]);
    }
    try {
        if (mode == "--resolver") {
            return resolverMain(parse(argc, argv, true));
        }
        // Any other first argument is taken as a service option, so a mistyped mode is reported as
        // an unknown option, and no arguments at all as a missing --dir.
        return serveMain(parse(argc, argv, false));
    } catch (const std::exception& e) {
        // Failures while starting, such as a port already in use, arrive here as exceptions and
        // give status 1, apart from the 2 that usage() gives for bad arguments.
        std::cerr << "quorvane-sandbox: " << e.what() << "\n";
        return 1;
    }
}
