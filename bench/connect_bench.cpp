// Connect, switch and recovery latency on the lab's private machine, each
// against the least work that could do the same, measured in this run:
//
// - connect: `quorvanectl connect` until the command returns (the helper's
//   engine saw the tunnel up), with the helper's own breakdown of where the
//   time went (its phase lines, QUORVANE_PHASE_TIMINGS=1);
// - the minimal work: the same HTTPS requests one after another with curl
//   from the client's namespace (account, locations, connect), then a bare
//   openvpn with the same profile text towards the same gateway;
// - the design's floor, the work no helper of this design can skip, in the
//   same rounds: a client's one exchange with the helper (`quorvanectl
//   status`, started the same way), the same requests, the kill switch's
//   three policy loads (the helper's own ruleset through one libnftables
//   context, as the helper loads it: the block before the grant, the one
//   that lets its gateway through, and the one that names the tunnel's
//   interface once it is open), the journal's fsynced records that precede
//   each, the gateway's rules and the tunnel, and openvpn run
//   as the helper runs it (its up and down scripts, which point DNS through
//   the tunnel and back, and its status file);
// - switch: a connect to the other gateway while connected (the old
//   tunnel's exit notice included: the UDP gateway's log must show one for
//   each), against a fresh connect of the same run;
// - disconnect from the UDP gateway until the command returns (the user
//   sees "Disconnected"), with its routes, DNS and block checked gone at
//   that moment and its exit notice in the gateway's log; then until the
//   old runtime's process is gone too (its device's removal, in the
//   background);
// - recovery: from a SIGKILL of the tunnel's process (RECOVERIES times,
//   with any message the snapshots showed on the way), and from a change of
//   the client's default route, until the helper shows the tunnel up again;
// - the TCP gateway's small round trips through bare openvpn with the
//   helper's profile, with and without its TCP_NODELAY line, alternated;
// - the start-up of the runtime's DNS script against the daemon's
//   executable and /bin/true.
//
// Targets: connect <= 1.3x the minimal work (or the design's floor);
// switch <= 2x a connect; disconnect <= 150 ms; route-change recovery
// <= 2x a connect; every recovery after a kill on the fast path (a failed
// first try would add the 8-second pause). Rounds alternate helper,
// minimal and floor runs, so that the load of a shared machine falls on
// all of them alike. Needs root.
//
//   bench_connect [ROUNDS [RECOVERIES]]

#include <curl/curl.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/store/atomic_file.hpp"
#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"

namespace {

using namespace quorvane::sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const std::string& what, const std::vector<double>& v) {
    if (v.empty()) {
        std::printf("%-46s (not measured)\n", what.c_str());
        return;
    }
    std::printf("%-46s median %8.1f ms  min %8.1f  max %8.1f  (%zu)\n", what.c_str(), median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                v.size());
}

void must(const CommandResult& result, const char* what) {
    if (result.status != 0) {
        throw std::runtime_error(std::string(what) + " failed: " + result.output);
    }
}

// ---------------------------------------------------------------------------
// The helper's phase lines

using Phases = std::map<std::string, double>;

// The phase lines the helper wrote since `offset`, summed per name.
Phases phasesSince(const fs::path& log, std::size_t& offset) {
    const std::string text = readFile(log);
    Phases phases;
    std::size_t at = std::min(offset, text.size());
    const std::string marker = "quorvane-phase ";
    while ((at = text.find(marker, at)) != std::string::npos) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = text.substr(at + marker.size(), end - at - marker.size());
        const std::size_t space = line.rfind(' ');
        if (space != std::string::npos) {
            phases[line.substr(0, space)] += std::stod(line.substr(space + 1));
        }
        at = end;
    }
    offset = text.size();
    return phases;
}

// ---------------------------------------------------------------------------
// The minimal work: libcurl, one fresh connection per request, from a
// thread inside the client's network namespace.

struct Answer {
    long status = 0;
    std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

Answer request(const std::string& url, const std::string& method, const std::string& bearer,
               const std::optional<std::string>& body = std::nullopt) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Connection: close");
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
    }
    Answer answer;
    // The helper connects to the service's address it keeps with its time to
    // live, and the kill switch admits no other DNS: the minimal work does
    // the same, without a lookup of its own.
    const std::string host = std::string{Lab::serviceHost} + ":";
    curl_slist* pinned = nullptr;
    if (const auto at = url.find(host); at != std::string::npos) {
        const auto port =
            url.substr(at + host.size(), url.find('/', at + host.size()) - at - host.size());
        pinned = curl_slist_append(pinned, (host + port + ":" + Lab::apiAddress).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, "/etc/quorvane/sandbox-ca.pem");
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    if (body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    curl_slist_free_all(pinned);
    if (code != CURLE_OK || answer.status != 200) {
        throw std::runtime_error("minimal request " + method + " " + url +
                                 " failed: " + curl_easy_strerror(code) + " " + answer.body);
    }
    return answer;
}

// Runs `work` on a thread that has joined the network namespace `netns`.
void inNamespace(const std::string& netns, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                throw std::runtime_error("cannot enter " + netns);
            }
            ::close(fd);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::string settingValue(const std::string& conf, const std::string& key) {
    const std::size_t at = conf.find(key + " = ");
    if (at == std::string::npos) {
        throw std::runtime_error("no " + key + " in quorvane.conf");
    }
    const std::size_t start = at + key.size() + 3;
    return conf.substr(start, conf.find('\n', start) - start);
}

struct Minimal {
    double client = 0;    // a client's exchange with the helper (the floor only)
    double requests = 0;  // account, locations, connect
    double firewall = 0;  // the kill switch's three loads (the floor only)
    double journal = 0;   // the journal's records before each change (the floor only)
    double openvpn = 0;   // spawn to the up line
    double stop = 0;      // openvpn ended, grant given back
    double nftTool = 0;   // the same two loads by `nft -f`, for comparison only
    double total() const { return client + requests + firewall + journal + openvpn; }
};

// One libnftables context for the run, its netlink socket opened inside the
// client's namespace: the helper keeps one the same way.
class Nftables {
public:
    explicit Nftables(const std::string& netns) {
        inNamespace(netns, [&] { context_ = ::nft_ctx_new(NFT_CTX_DEFAULT); });
        if (context_ == nullptr || ::nft_ctx_buffer_output(context_) != 0 ||
            ::nft_ctx_buffer_error(context_) != 0) {
            throw std::runtime_error("libnftables could not be set up");
        }
        // The socket is made at the first command: inside the namespace.
        inNamespace(netns, [&] { (void)run("list tables"); });
    }
    ~Nftables() { ::nft_ctx_free(context_); }
    Nftables(const Nftables&) = delete;
    Nftables& operator=(const Nftables&) = delete;

    // How long the load took.
    double load(const std::string& text) {
        const auto start = Clock::now();
        if (!run(text)) {
            throw std::runtime_error(std::string{"libnftables refused the ruleset: "} +
                                     ::nft_ctx_get_error_buffer(context_));
        }
        return millis(Clock::now() - start);
    }

private:
    bool run(const std::string& text) {
        const bool ok = ::nft_run_cmd_from_buffer(context_, text.c_str()) == 0;
        (void)::nft_ctx_get_output_buffer(context_);
        return ok;
    }

    nft_ctx* context_ = nullptr;
};

// One journal record: the helper's own durable write (the file and its
// directory fsynced); how long it took.
double journalRecord(const fs::path& path, const std::string& text) {
    const auto start = Clock::now();
    quorvane::helper::writeAtomically(path.parent_path(), path.filename().string(),
                                      "." + path.filename().string() + ".", text, 0600);
    return millis(Clock::now() - start);
}

// What the floor adds to the bare run: the helper's own ruleset, journal and
// DNS script (the copy the helper verified), as the helper uses them.
struct Floor {
    fs::path rules;         // the kill switch's policy with a grant, for nft -f
    std::string rulesText;  // the same, for libnftables
    // Each gateway's own: the rules admit the tunnel to its gateway only.
    std::map<std::string, std::string> rulesOf{};
    fs::path script;          // the helper's up/down script
    fs::path journal;         // where the floor's journal records go
    std::string journalText;  // the helper's journal while it connects
    Nftables* nftables = nullptr;
};

// Loads `rules` into the client's namespace with `nft -f`; how long it took.
double loadRules(Lab& lab, const fs::path& rules) {
    SpawnOptions options;
    options.argv = {"/usr/sbin/nft", "-f", rules.string()};
    options.netns = lab.clientNetns();
    options.output = rules.string() + ".log";
    const auto start = Clock::now();
    const auto status = waitFor(spawn(options), 30s);
    const double took = millis(Clock::now() - start);
    if (status != 0) {
        throw std::runtime_error("nft -f " + rules.string() +
                                 " failed: " + readFile(rules.string() + ".log"));
    }
    return took;
}

// A bare openvpn's files in `dir` (the profile, the sandbox's own login
// for `node`) and its command line, in the client's namespace.
SpawnOptions bareRuntime(Lab& lab, const std::string& node, const std::string& profile,
                         const fs::path& dir) {
    const json login = lab.control("POST", "/control/grant", {{"nodeId", node}});
    fs::create_directories(dir);
    writeFileAtomically(dir / "client.ovpn", profile, 0600);
    writeFileAtomically(dir / "auth.txt",
                        login.at("username").get<std::string>() + "\n" +
                            login.at("credential").get<std::string>() + "\n",
                        0600);
    SpawnOptions options;
    options.argv = {"/opt/quorvane/runtime/openvpn", "--config",
                    (dir / "client.ovpn").string(),  "--auth-user-pass",
                    (dir / "auth.txt").string(),     "--log",
                    (dir / "openvpn.log").string()};
    options.netns = lab.clientNetns();
    return options;
}

// Waits for the up line in `dir`'s log of the runtime `pid` started at
// `start`; ends it and throws when it does not come within 30 s.
void awaitUpLine(const fs::path& dir, pid_t pid, Clock::time_point start) {
    for (;;) {
        std::string log;
        try {
            log = readFile(dir / "openvpn.log");
        } catch (const std::exception&) {
        }
        if (log.find("Initialization Sequence Completed") != std::string::npos) {
            return;
        }
        if (Clock::now() - start > 30s || waitFor(pid, 0ms)) {
            terminate(pid);
            throw std::runtime_error("the bare openvpn did not connect: " + log);
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The least the client must do for a tunnel to `node`: three requests, then
// openvpn with `profile`; then the least to end it again. With `floor`, the
// design's least: the firewall's loads and openvpn with the helper's
// scripts and status file.
Minimal minimalWork(Lab& lab, const std::string& api, const std::string& node,
                    const std::string& profile, int round, const Floor* floor = nullptr) {
    const json state = lab.control("GET", "/control/state");
    const std::string token = state.at("access").back().at("token").get<std::string>();
    Minimal done;
    json grant;
    if (floor != nullptr) {
        const auto start = Clock::now();
        must(lab.ownerCommand({"status"}), "status");
        done.client = millis(Clock::now() - start);
        // The block comes before any request, as the helper's does.
        done.journal += journalRecord(floor->journal, floor->journalText);
        done.firewall += floor->nftables->load(floor->rulesOf.at(node));
    }
    inNamespace(lab.clientNetns(), [&] {
        const auto start = Clock::now();
        (void)request(api + "/client/account", "GET", token);
        (void)request(api + "/client/locations", "GET", token);
        const json body{{"nodeId", node},
                        {"ipv4Only", true},
                        {"requestId", "bench-" + node + "-" + std::to_string(round)}};
        grant = json::parse(request(api + "/client/connect", "POST", token, body.dump()).body);
        done.requests = millis(Clock::now() - start);
    });

    // The gateway's login comes from the sandbox's own grant, as the bare
    // runs always did; the requested grant above is only given back.
    const fs::path dir = lab.directory() / ((floor != nullptr ? "floor-" : "bare-") + node + "-" +
                                            std::to_string(round));
    SpawnOptions options = bareRuntime(lab, node, profile, dir);
    if (floor != nullptr) {
        const std::string script = "\"" + floor->script.string() + "\"";
        options.argv.insert(options.argv.end(),
                            {"--script-security", "2", "--up", script + " --dns-up", "--down",
                             script + " --dns-down", "--up-restart", "--down-pre", "--status",
                             (dir / "status.txt").string(), "2", "--status-version", "1",
                             "--connect-retry-max", "3", "--mark", "20822"});
        options.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
        // Then the one with the gateway and the one with the tunnel's
        // interface: the same ruleset three times costs what the three
        // policies cost. Each load and the tunnel's start are journalled
        // first.
        for (int load = 0; load < 2; ++load) {
            done.journal += journalRecord(floor->journal, floor->journalText);
            done.firewall += floor->nftables->load(floor->rulesOf.at(node));
        }
        done.journal += journalRecord(floor->journal, floor->journalText);
    }
    const auto start = Clock::now();
    const pid_t pid = spawn(options);
    awaitUpLine(dir, pid, start);
    done.openvpn = millis(Clock::now() - start);

    const auto stopping = Clock::now();
    terminate(pid);
    inNamespace(lab.clientNetns(), [&] {
        const json body{{"connectionId", grant.at("connectionId")}};
        (void)request(api + "/client/disconnect", "POST", token, body.dump());
    });
    done.stop = millis(Clock::now() - stopping);
    if (floor != nullptr) {
        // The helper lifts its own block on disconnect; so does the floor.
        const std::string lift = "table inet quorvane\ndelete table inet quorvane\n";
        (void)floor->nftables->load(lift);
        // What the same loads cost by `nft -f`, one process each, as the
        // helper once ran them; for comparison, outside every total.
        const fs::path liftFile = dir / "lift.nft";
        writeFileAtomically(liftFile, lift, 0600);
        done.nftTool = loadRules(lab, floor->rules) + loadRules(lab, floor->rules);
        (void)loadRules(lab, liftFile);
    }
    return done;
}

// ---------------------------------------------------------------------------
// Recovery

// `connectedAt` as quorvanectl's --json gives it: ISO 8601 in UTC with
// milliseconds ("2026-12-20T19:16:23.123Z"), or the snapshot's seconds.
std::optional<std::chrono::system_clock::time_point> connectedAt(const json& snapshot) {
    const auto found = snapshot.find("connectedAt");
    if (found == snapshot.end()) {
        return std::nullopt;
    }
    if (found->is_number()) {
        const double since2001 = found->get<double>() + 978307200.0;
        return std::chrono::system_clock::time_point{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(since2001))};
    }
    if (!found->is_string()) {
        return std::nullopt;
    }
    std::tm parts{};
    int millis = 0;
    const std::string text = found->get<std::string>();
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts) == nullptr) {
        return std::nullopt;
    }
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        millis = std::atoi(text.c_str() + dot + 1);
    }
    return std::chrono::system_clock::from_time_t(::timegm(&parts)) +
           std::chrono::milliseconds(millis);
}

// From `cause` (done at once) until the helper shows a tunnel that came up
// after it; nullopt when it does not within 60 s.
// The messages the snapshots showed on the way (a failed try's reason) go
// into `seen`.
std::optional<double> recovery(Lab& lab, const std::function<void()>& cause,
                               std::vector<std::string>* seen = nullptr) {
    // The snapshot's times are whole milliseconds.
    const auto began =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const auto start = Clock::now();
    cause();
    while (Clock::now() - start < 60s) {
        const CommandResult result = lab.ctl({"status", "--json"});
        const json snapshot = json::parse(result.output, nullptr, false);
        if (snapshot.is_discarded()) {
            continue;
        }
        if (snapshot.value("state", "") == "connected") {
            if (const auto at = connectedAt(snapshot); at && *at >= began) {
                return millis(Clock::now() - start);
            }
        }
        const std::string message = snapshot.value("message", "");
        if (seen != nullptr && !message.empty() &&
            std::find(seen->begin(), seen->end(), message) == seen->end()) {
            seen->push_back(message);
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The gateways' side, and what a disconnect leaves

// How many clients the gateway `node` saw leave with an exit notice, from
// its log (the "EXIT" message on the control channel: "... exit message
// received by peer", then a delayed exit of that client's instance).
std::size_t exitNotices(Lab& lab, const std::string& node) {
    std::string log;
    try {
        log = readFile(lab.sandboxDir() / "gateways" / node / "openvpn.log");
    } catch (const std::exception&) {
        return 0;
    }
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = log.find("exit message received by peer", at)) != std::string::npos; ++at) {
        ++count;
    }
    return count;
}

// Waits up to `limit` for the count to reach `expected`; the notice may be
// logged a moment after the client's command returned.
bool noticesReach(Lab& lab, const std::string& node, std::size_t expected,
                  Clock::duration limit = 3s) {
    const auto until = Clock::now() + limit;
    while (exitNotices(lab, node) < expected) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What is still in place of a tunnel: its routes in the client namespace,
// its DNS in the lab's resolv.conf, the helper's DNS record.
std::string tunnelLeftovers(Lab& lab) {
    std::string left;
    const CommandResult routes = lab.inClient({"/usr/sbin/ip", "-4", "route", "show"});
    if (routes.output.find("0.0.0.0/1") != std::string::npos ||
        routes.output.find("dev tun") != std::string::npos) {
        left += "routes: " + routes.output;
    }
    try {
        if (readFile("/etc/resolv.conf").find("1.1.1.1") != std::string::npos) {
            left += "the tunnel's resolvers in resolv.conf; ";
        }
    } catch (const std::exception&) {
    }
    if (fs::exists("/var/lib/quorvane/dns.json")) {
        left += "the DNS record; ";
    }
    if (lab.inClient({"/usr/sbin/nft", "list", "table", "inet", "quorvane"}).status == 0) {
        left += "the kill switch's table; ";
    }
    return left;
}

// How long `argv` takes from its spawn to its end, the median of `count`:
// for the DNS script's start-up (a flag neither program knows makes both
// fail at once, after their libraries are loaded).
double startUp(const std::vector<std::string>& argv, int count) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
        SpawnOptions options;
        options.argv = argv;
        const auto start = Clock::now();
        (void)waitFor(spawn(options), 10s);
        took.push_back(millis(Clock::now() - start));
    }
    return median(took);
}

// A small request and its answer through the tunnel to the gateway's page,
// on a fresh TCP connection each time; the median of `count`.
double smallRoundTrip(Lab& lab, const std::string& address, int count) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        (void)lab.fetch(address, 80, "/");
        took.push_back(millis(Clock::now() - start));
    }
    return median(took);
}

struct TcpRun {
    double upLine = 0;     // spawn to the up line
    double firstPage = 0;  // spawn to the first page through the tunnel
    double roundTrip = 0;  // then a small request and answer, median
};

// A bare openvpn with `profile` to the TCP gateway, timed to its up line
// and its first answer, then a few small round trips.
TcpRun tcpRun(Lab& lab, const std::string& node, const std::string& profile,
              const std::string& page, const std::string& name) {
    const fs::path dir = lab.directory() / name;
    const SpawnOptions options = bareRuntime(lab, node, profile, dir);
    TcpRun run;
    const auto start = Clock::now();
    const pid_t pid = spawn(options);
    awaitUpLine(dir, pid, start);
    try {
        run.upLine = millis(Clock::now() - start);
        (void)lab.fetch(page, 80, "/");
        run.firstPage = millis(Clock::now() - start);
        run.roundTrip = smallRoundTrip(lab, page, 6);
    } catch (...) {
        terminate(pid);
        throw;
    }
    terminate(pid);
    return run;
}

// The profile with or without the line that asks for TCP_NODELAY on the
// link, whichever the helper wrote.
const std::string noDelayLine = "socket-flags TCP_NODELAY\n";

std::string withoutNoDelay(std::string profile) {
    if (const auto at = profile.find(noDelayLine); at != std::string::npos) {
        profile.erase(at, noDelayLine.size());
    }
    return profile;
}

std::string withNoDelay(const std::string& profile) {
    std::string out = withoutNoDelay(profile);
    const std::string after = "proto tcp-client\n";
    const auto at = out.find(after);
    if (at == std::string::npos) {
        throw std::runtime_error("not a TCP profile");
    }
    return out.insert(at + after.size(), noDelayLine);
}

void ratio(const char* what, double value, double target) {
    std::printf("ratio %-34s %8.2f  (target <= %.2f)%s\n", what, value, target,
                value <= target ? "" : "  MISSED");
}

const std::vector<std::string> breakdown{
    "old-tunnel-stop", "firewall-hold",       "account+locations", "connect-request",
    "release-polls",   "runtime-verify-copy", "profile-files",     "spawn-to-up-noticed",
    "tunnel-journal",  "up-line-notice-lag",  "last-node-saved",   "exit-notice",
    "runtime-end",
};

// Phases that lie inside others: the journal's tunnel start inside
// profile-files, its record of the runtime's pid and the notice lag inside
// spawn-to-up-noticed.
bool nested(const std::string& name) {
    return name == "up-line-notice-lag" || name == "tunnel-journal" || name == "exit-notice" ||
           name == "runtime-end";
}

void printBreakdown(const char* what, const Phases& phases, double total) {
    std::printf("  %-5s", what);
    double known = 0;
    for (const auto& name : breakdown) {
        const auto found = phases.find(name);
        const double ms = found == phases.end() ? 0 : found->second;
        std::printf(" %s %.1f", name.c_str(), ms);
        if (!nested(name)) {
            known += ms;
        }
    }
    std::printf(" | client+IPC+rest %.1f = %.1f ms\n", total - known, total);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int recoveries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (::geteuid() != 0) {
        std::cerr << "bench_connect: run as root (it makes network and mount namespaces)\n";
        return 2;
    }
    std::unique_ptr<Lab> made;
    try {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
        made = std::make_unique<Lab>(
            LabOptions{build, QRV_SOURCE_DIR, {"--release-ms", "0"}, 4242, true});
        Lab& lab = *made;
        lab.startSandbox();
        lab.install();
        lab.startHelper({"QUORVANE_PHASE_TIMINGS=1"});
        must(
            lab.ownerCommand({"activate", "--name", "Bench"}, lab.activationCodes().front() + "\n"),
            "activate");
        const std::string api = settingValue(readFile("/etc/quorvane/quorvane.conf"), "api");

        // One of each first, unmeasured: the profiles for the bare runs, and
        // nothing in the figures pays for a first use.
        std::map<std::string, std::string> profiles;
        Nftables nftables{lab.clientNetns()};
        Floor floor{.rules = lab.directory() / "floor-rules.nft",
                    .rulesText = {},
                    .script = "/var/lib/quorvane/bin/dns-helper",
                    .journal = lab.directory() / "floor-journal.json",
                    .journalText = {},
                    .nftables = &nftables};
        for (const std::string node : {"ams-1", "fra-1"}) {
            must(lab.ownerCommand({"connect", node}), "connect");
            profiles[node] = readFile("/var/lib/quorvane/tunnel/client.ovpn");
            floor.rulesText = readFile("/var/lib/quorvane/firewall.nft");
            floor.rulesOf[node] = floor.rulesText;
            writeFileAtomically(floor.rules, floor.rulesText, 0600);
            floor.journalText = readFile("/var/lib/quorvane/journal.json");
        }
        must(lab.ownerCommand({"disconnect"}), "disconnect");

        std::vector<double> connects, switches;
        std::vector<double> minimal, minimalRequests, minimalOpenvpn, minimalSwitch, minimalStop;
        std::vector<double> floorWork, floorFirewall, floorOpenvpn, floorSwitch, floorStop;
        std::vector<double> floorClient, floorJournal, nftTool;
        std::vector<double> disconnects, runtimeGone;
        std::map<std::string, std::vector<double>> disconnectPhases;
        int disconnectLeftovers = 0;
        std::size_t noticesDelivered = 0;
        std::map<std::string, std::vector<double>> connectPhases, switchPhases;
        std::size_t offset = readFile(lab.helperLog()).size();
        std::printf("per round, helper phases in ms:\n");
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            must(lab.ownerCommand({"connect", "ams-1"}), "connect");
            connects.push_back(millis(Clock::now() - start));
            Phases phases = phasesSince(lab.helperLog(), offset);
            printBreakdown("conn", phases, connects.back());
            for (const auto& [name, ms] : phases) {
                connectPhases[name].push_back(ms);
            }

            std::size_t notices = exitNotices(lab, "ams-1");
            start = Clock::now();
            must(lab.ownerCommand({"connect", "fra-1"}), "switch");
            switches.push_back(millis(Clock::now() - start));
            phases = phasesSince(lab.helperLog(), offset);
            printBreakdown("swit", phases, switches.back());
            for (const auto& [name, ms] : phases) {
                switchPhases[name].push_back(ms);
            }
            noticesDelivered += noticesReach(lab, "ams-1", notices + 1) ? 1U : 0U;
            must(lab.ownerCommand({"disconnect"}), "disconnect");
            (void)phasesSince(lab.helperLog(), offset);

            // A disconnect from the UDP gateway, which gets the exit notice:
            // the command returns once the user is shown "Disconnected", and
            // by then the routes and DNS must be back.
            must(lab.ownerCommand({"connect", "ams-1"}), "connect");
            notices = exitNotices(lab, "ams-1");
            start = Clock::now();
            must(lab.ownerCommand({"disconnect"}), "disconnect");
            disconnects.push_back(millis(Clock::now() - start));
            if (const std::string left = tunnelLeftovers(lab); !left.empty()) {
                ++disconnectLeftovers;
                std::printf("  after the disconnect still in place: %s\n", left.c_str());
            }
            noticesDelivered += noticesReach(lab, "ams-1", notices + 1) ? 1U : 0U;
            // The old runtime ends in the background, its device going.
            while (!lab.clientOpenvpn().empty() && Clock::now() - start < 10s) {
                std::this_thread::sleep_for(1ms);
            }
            runtimeGone.push_back(millis(Clock::now() - start));
            phases = phasesSince(lab.helperLog(), offset);
            for (const char* name : {"engine-stop", "exit-notice", "runtime-end",
                                     "grant-given-back", "runtime-end-after-stop"}) {
                disconnectPhases[name].push_back(phases[name]);
            }

            const Minimal first = minimalWork(lab, api, "ams-1", profiles["ams-1"], i);
            minimal.push_back(first.total());
            minimalRequests.push_back(first.requests);
            minimalOpenvpn.push_back(first.openvpn);
            minimalStop.push_back(first.stop);
            const Minimal second = minimalWork(lab, api, "fra-1", profiles["fra-1"], i);
            minimalSwitch.push_back(first.stop + second.total());

            const Minimal floorFirst = minimalWork(lab, api, "ams-1", profiles["ams-1"], i, &floor);
            floorWork.push_back(floorFirst.total());
            floorFirewall.push_back(floorFirst.firewall);
            floorClient.push_back(floorFirst.client);
            floorJournal.push_back(floorFirst.journal);
            nftTool.push_back(floorFirst.nftTool);
            floorOpenvpn.push_back(floorFirst.openvpn);
            floorStop.push_back(floorFirst.stop);
            const Minimal floorSecond =
                minimalWork(lab, api, "fra-1", profiles["fra-1"], i, &floor);
            floorSwitch.push_back(floorFirst.stop + floorSecond.total());
        }

        // Recovery: each round starts from a command-started connect, so the
        // three automatic tries are there again.
        std::vector<double> afterKill, afterRoute;
        // A second router on the client's link, for a default route that
        // really changes.
        const std::vector<std::string> routers{"10.77.0.254", Lab::apiAddress};
        ip({"addr", "add", routers[0] + "/24", "dev", lab.prefix() + "ch"});
        for (int i = 0; i < recoveries; ++i) {
            must(lab.ownerCommand({"connect", "ams-1"}), "connect");
            // The tunnel the last recovery replaced may still be ending.
            auto pids = lab.clientOpenvpn();
            for (const auto until = Clock::now() + 10s; pids.size() > 1 && Clock::now() < until;
                 pids = lab.clientOpenvpn()) {
                std::this_thread::sleep_for(5ms);
            }
            if (pids.size() != 1) {
                throw std::runtime_error("expected one openvpn in the client namespace");
            }
            std::vector<std::string> seen;
            (void)phasesSince(lab.helperLog(), offset);
            const auto took = recovery(
                lab, [&] { ::kill(pids[0], SIGKILL); }, &seen);
            if (took) {
                afterKill.push_back(*took);
                printBreakdown("kill", phasesSince(lab.helperLog(), offset), *took);
            }
            std::printf("  recovery after SIGKILL %.1f ms", took.value_or(-1));
            for (const auto& message : seen) {
                std::printf("  [%s]", message.c_str());
            }
            std::printf("\n");
            must(lab.ownerCommand({"connect", "ams-1"}), "connect");
            // The default route goes and comes back through another router,
            // as when the computer moves to another network (the same one
            // back is no move, and the tunnel stays as it is).
            if (const auto moved = recovery(lab, [&] {
                    ip({"route", "del", "default"}, lab.clientNetns());
                    ip({"route", "add", "default", "via", routers[static_cast<std::size_t>(i % 2)]},
                       lab.clientNetns());
                })) {
                afterRoute.push_back(*moved);
            }
        }
        must(lab.ownerCommand({"disconnect"}), "disconnect");

        // The TCP gateway's small round trips with and without TCP_NODELAY
        // on the link, bare openvpn with the helper's profile, alternated.
        std::vector<double> nagleUp, nagleFirst, nagleTrip, noDelayUp, noDelayFirst, noDelayTrip;
        const std::string tcpPage = "10.8.2.1";
        for (int i = 0; i < rounds; ++i) {
            const TcpRun before = tcpRun(lab, "fra-1", withoutNoDelay(profiles["fra-1"]), tcpPage,
                                         "nagle-" + std::to_string(i));
            nagleUp.push_back(before.upLine);
            nagleFirst.push_back(before.firstPage);
            nagleTrip.push_back(before.roundTrip);
            const TcpRun after = tcpRun(lab, "fra-1", withNoDelay(profiles["fra-1"]), tcpPage,
                                        "nodelay-" + std::to_string(i));
            noDelayUp.push_back(after.upLine);
            noDelayFirst.push_back(after.firstPage);
            noDelayTrip.push_back(after.roundTrip);
        }
        const bool helperNoDelay = profiles["fra-1"].find(noDelayLine) != std::string::npos;

        // The DNS script the runtime runs (the helper's protected copy of
        // it) against the daemon's executable and a program that does
        // nothing, alternated.
        std::vector<double> scriptStart, helperStart, nothingStart;
        for (int i = 0; i < 5 * rounds; ++i) {
            scriptStart.push_back(startUp({floor.script.string(), "--bench-no-such-flag"}, 5));
            helperStart.push_back(
                startUp({"/opt/quorvane/libexec/quorvane-helper", "--bench-no-such-flag"}, 5));
            nothingStart.push_back(startUp({"/bin/true"}, 5));
        }

        std::printf("\nhelper phases (median ms):\n");
        for (const auto& name : breakdown) {
            std::printf("  %-22s connect %8.1f   switch %8.1f\n", name.c_str(),
                        median(connectPhases[name]), median(switchPhases[name]));
        }
        std::printf("\n");
        report("connect command to tunnel up (quorvanectl)", connects);
        report("switch command to new tunnel up", switches);
        report("minimal: 3 HTTPS requests with curl", minimalRequests);
        report("minimal: bare openvpn to its up line", minimalOpenvpn);
        report("minimal work (requests, then openvpn)", minimal);
        report("minimal stop (openvpn ended, grant back)", minimalStop);
        report("minimal switch (stop + minimal work)", minimalSwitch);
        report("floor: a client's exchange (quorvanectl status)", floorClient);
        report("floor: kill switch's three loads (libnftables)", floorFirewall);
        report("floor: journal's three fsynced records", floorJournal);
        report("floor: openvpn with the helper's scripts", floorOpenvpn);
        report("floor: all of the above and the requests", floorWork);
        report("floor stop (that openvpn ended, grant back)", floorStop);
        report("floor switch (floor stop + floor work)", floorSwitch);
        report("for comparison: the two loads by nft -f", nftTool);
        report("recovery after SIGKILL of the tunnel", afterKill);
        report("recovery after a default-route change", afterRoute);
        report("disconnect command to \"Disconnected\"", disconnects);
        report("  the old runtime gone (from the command)", runtimeGone);
        for (const auto& [name, values] : disconnectPhases) {
            report("  disconnect phase " + name, values);
        }
        report("TCP gateway, Nagle: spawn to up line", nagleUp);
        report("TCP gateway, NODELAY: spawn to up line", noDelayUp);
        report("TCP gateway, Nagle: spawn to first page", nagleFirst);
        report("TCP gateway, NODELAY: spawn to first page", noDelayFirst);
        report("TCP gateway, Nagle: small request/answer", nagleTrip);
        report("TCP gateway, NODELAY: small request/answer", noDelayTrip);
        report("start-up: the runtime's DNS script", scriptStart);
        report("start-up: the helper's executable", helperStart);
        report("start-up: /bin/true", nothingStart);
        std::printf("the helper's TCP profile asks for TCP_NODELAY: %s\n",
                    helperNoDelay ? "yes" : "no");
        std::printf("exit notices the UDP gateway logged: %zu of %d switches and disconnects\n",
                    noticesDelivered, 2 * rounds);
        if (noticesDelivered < static_cast<std::size_t>(2 * rounds)) {
            const std::string log =
                readFile(lab.sandboxDir() / "gateways" / "ams-1" / "openvpn.log");
            const std::size_t from = log.size() > 4000 ? log.find('\n', log.size() - 4000) + 1 : 0;
            std::printf("--- the end of the UDP gateway's log\n%s---\n", log.substr(from).c_str());
        }
        std::printf("disconnects that left routes or DNS in place: %d of %zu\n",
                    disconnectLeftovers, disconnects.size());
        std::printf("recoveries after SIGKILL: %zu of %d measured\n", afterKill.size(), recoveries);
        ratio("connect / minimal work", median(connects) / median(minimal), 1.3);
        ratio("switch / connect", median(switches) / median(connects), 2.0);
        ratio("slowest switch / connect",
              *std::max_element(switches.begin(), switches.end()) / median(connects), 2.0);
        ratio("disconnect / 150 ms", median(disconnects) / 150.0, 1.0);
        ratio("slowest disconnect / 150 ms",
              *std::max_element(disconnects.begin(), disconnects.end()) / 150.0, 1.0);
        if (!afterRoute.empty()) {
            ratio("route-change recovery / connect", median(afterRoute) / median(connects), 2.0);
        }
        if (!afterKill.empty()) {
            // A kill's recovery is the exit noticed, the first try's spread
            // (up to half a second) and a connect; a try that failed would
            // add the 8-second pause before the next.
            ratio("slowest recovery after kill / 2 s",
                  *std::max_element(afterKill.begin(), afterKill.end()) / 2000.0, 1.0);
        }
        std::printf("ratio TCP small round trip NODELAY/Nagle %8.2f\n",
                    median(noDelayTrip) / median(nagleTrip));
        std::printf("ratio switch / (minimal work + stop)    %8.2f\n",
                    median(switches) / median(minimalSwitch));
        // The floor: the minimal work plus what no helper of this design
        // can skip (the client's exchange, the kill switch's loads, the
        // journal's records, the DNS scripts).
        ratio("connect / the design's floor", median(connects) / median(floorWork), 1.3);
        std::printf("ratio switch / (floor work + floor stop)%8.2f\n",
                    median(switches) / median(floorSwitch));
        std::printf("ratio connect / bare openvpn            %8.2f\n",
                    median(connects) / median(minimalOpenvpn));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_connect: " << e.what() << "\n";
        if (made) {
            try {
                if (const auto status = waitFor(made->helperPid(), 0ms)) {
                    std::cerr << "the helper ended with status " << *status << "\n";
                }
                std::cerr << "--- helper log\n" << readFile(made->helperLog());
            } catch (const std::exception&) {
            }
        }
        return 1;
    }
}
