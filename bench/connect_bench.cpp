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
// - switch: a connect to the other gateway while connected, against the
//   minimal work plus the old tunnel's minimal stop (its openvpn ended,
//   the grant given back), and against the design's floor and stop;
// - recovery: from a SIGKILL of the tunnel's process, and from a change of
//   the client's default route, until the helper shows the tunnel up again.
//
// Targets: connect <= 1.3x the minimal work; switch <= 1.5x the minimal
// work plus the stop. The ratios to the design's floor are printed too.
// Rounds alternate helper, minimal and floor runs, so that the load of a
// shared machine falls on all of them alike. Needs root.
//
//   bench_connect [ROUNDS]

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
    const json login = lab.control("POST", "/control/grant", {{"nodeId", node}});
    const fs::path dir = lab.directory() / ((floor != nullptr ? "floor-" : "bare-") + node + "-" +
                                            std::to_string(round));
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
    options.netns = lab.clientNetns();
    const auto start = Clock::now();
    const pid_t pid = spawn(options);
    for (;;) {
        std::string log;
        try {
            log = readFile(dir / "openvpn.log");
        } catch (const std::exception&) {
        }
        if (log.find("Initialization Sequence Completed") != std::string::npos) {
            break;
        }
        if (Clock::now() - start > 30s || waitFor(pid, 0ms)) {
            terminate(pid);
            throw std::runtime_error("the bare openvpn did not connect: " + log);
        }
        std::this_thread::sleep_for(1ms);
    }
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
std::optional<double> recovery(Lab& lab, const std::function<void()>& cause) {
    // The snapshot's times are whole milliseconds.
    const auto began =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const auto start = Clock::now();
    cause();
    while (Clock::now() - start < 60s) {
        const CommandResult result = lab.ctl({"status", "--json"});
        const json snapshot = json::parse(result.output, nullptr, false);
        if (!snapshot.is_discarded() && snapshot.value("state", "") == "connected") {
            if (const auto at = connectedAt(snapshot); at && *at >= began) {
                return millis(Clock::now() - start);
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

const std::vector<std::string> breakdown{
    "old-tunnel-stop", "firewall-hold",       "account+locations", "connect-request",
    "release-polls",   "runtime-verify-copy", "profile-files",     "spawn-to-up-noticed",
    "tunnel-journal",  "up-line-notice-lag",  "last-node-saved",
};

// Phases that lie inside others: the journal's tunnel start inside
// profile-files, its record of the runtime's pid and the notice lag inside
// spawn-to-up-noticed.
bool nested(const std::string& name) {
    return name == "up-line-notice-lag" || name == "tunnel-journal";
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

            start = Clock::now();
            must(lab.ownerCommand({"connect", "fra-1"}), "switch");
            switches.push_back(millis(Clock::now() - start));
            phases = phasesSince(lab.helperLog(), offset);
            printBreakdown("swit", phases, switches.back());
            for (const auto& [name, ms] : phases) {
                switchPhases[name].push_back(ms);
            }
            must(lab.ownerCommand({"disconnect"}), "disconnect");
            (void)phasesSince(lab.helperLog(), offset);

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
        for (int i = 0; i < rounds; ++i) {
            must(lab.ownerCommand({"connect", "ams-1"}), "connect");
            const auto pids = lab.clientOpenvpn();
            if (pids.size() != 1) {
                throw std::runtime_error("expected one openvpn in the client namespace");
            }
            if (auto took = recovery(lab, [&] { ::kill(pids[0], SIGKILL); })) {
                afterKill.push_back(*took);
            }
            must(lab.ownerCommand({"connect", "ams-1"}), "connect");
            // The default route goes and comes back through another router,
            // as when the computer moves to another network (the same one
            // back is no move, and the tunnel stays as it is).
            if (auto took = recovery(lab, [&] {
                    ip({"route", "del", "default"}, lab.clientNetns());
                    ip({"route", "add", "default", "via", routers[static_cast<std::size_t>(i % 2)]},
                       lab.clientNetns());
                })) {
                afterRoute.push_back(*took);
            }
        }
        must(lab.ownerCommand({"disconnect"}), "disconnect");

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
        std::printf("ratio connect / minimal work            %8.2f  (target <= 1.30)\n",
                    median(connects) / median(minimal));
        std::printf("ratio switch / (minimal work + stop)    %8.2f  (target <= 1.50)\n",
                    median(switches) / median(minimalSwitch));
        std::printf("ratio connect / the design's floor      %8.2f\n",
                    median(connects) / median(floorWork));
        std::printf("ratio switch / (floor work + floor stop)%8.2f\n",
                    median(switches) / median(floorSwitch));
        std::printf("ratio connect / bare openvpn            %8.2f\n",
                    median(connects) / median(minimalOpenvpn));
        if (!afterKill.empty()) {
            std::printf("ratio recovery after kill / connect     %8.2f\n",
                        median(afterKill) / median(connects));
        }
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
