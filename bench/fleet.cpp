// bench_fleet: what a fleet of helpers asks of the account service, in
// simulated time. Every device is the real Controller and the real
// APIClient driven by the daemon's own maintenance loop; only the seams
// are stand-ins: a transport that records when each request reaches the
// service (and refuses or times out while the service is down), a tunnel
// engine whose gateway can die, an identity store in memory (what it keeps
// for the next helper survives a restart, as the disk does), and one
// simulated clock for the whole fleet.
//
// For each scenario it prints the service's requests per second at the
// peak against the steady state measured in the same run, how long the
// devices that wanted a tunnel took to have one again, and the longest a
// device waited for its first answer once the service was back.
//
//   bench_fleet [--devices N] [--seed S] [--check]
//
// --check: exit 1 when the spread schedule misses a goal. The run is
// deterministic for its seed.

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/identity_store.hpp"
#include "core/api/transport.hpp"
#include "core/async/clock.hpp"
#include "core/controller/controller.hpp"
#include "core/controller/schedule.hpp"
#include "core/controller/tunnel_engine.hpp"
#include "core/records/errors.hpp"
#include "core/records/json.hpp"
#include "helper/daemon/daemon.hpp"

namespace quorvane::bench {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// A clock for many sleepers: a heap of deadlines instead of a list, and
// deadlines rounded up to 10 ms so that a fleet's wake-ups coalesce into
// instants (each instant costs a poll of the event loop; the figures are
// counted in whole seconds). A cancelled sleeper's entry stays in the heap
// until its deadline and is skipped then.
class SimClock final : public Clock {
public:
    explicit SimClock(SystemTime start) : now_{start} {}
    ~SimClock() override {  // NOLINT(bugprone-exception-escape): cancel clears its error code
        while (!queue_.empty()) {
            queue_.top().waiter->timer.cancel();
            queue_.pop();
        }
    }
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    SystemTime now() const override { return now_; }

    Task<void> sleep(Duration d) override {
        auto executor = co_await asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(Waiter{asio::steady_timer{executor}, false});
        if (d <= Duration::zero()) {
            waiter->timer.expires_after(Duration::zero());
            co_await waiter->timer.async_wait(asio::use_awaitable);
            co_return;
        }
        waiter->timer.expires_at(asio::steady_timer::time_point::max());
        const auto deadline = std::chrono::ceil<Instant>(now_ + d);
        queue_.push(Entry{deadline, sequence_++, waiter});
        // The fleet's sleepers are woken by a cancel of their timer; an
        // exception for each of them would cost more than the rest of the
        // simulation. Only a sleeper cancelled before its deadline throws.
        boost::system::error_code woken;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        if (!waiter->due) {
            throw boost::system::system_error{woken ? woken : asio::error::operation_aborted};
        }
    }

    // Moves time to `until`, one instant at a time, running `poll` after
    // the sleepers of each instant were woken.
    void runUntil(SystemTime until, const std::function<void()>& poll) {
        poll();
        while (!queue_.empty() && queue_.top().deadline <= until) {
            now_ = std::max(now_, queue_.top().deadline);
            while (!queue_.empty() && queue_.top().deadline <= now_) {
                auto waiter = queue_.top().waiter;
                queue_.pop();
                waiter->due = true;
                waiter->timer.cancel();
            }
            poll();
        }
        now_ = std::max(now_, until);
        poll();
    }

private:
    using Instant = std::chrono::duration<std::int64_t, std::centi>;
    struct Waiter {
        asio::steady_timer timer;
        bool due = false;
    };
    struct Entry {
        SystemTime deadline;
        std::uint64_t sequence = 0;
        std::shared_ptr<Waiter> waiter;
        bool operator>(const Entry& other) const {
            return deadline != other.deadline ? deadline > other.deadline
                                              : sequence > other.sequence;
        }
    };
    SystemTime now_;
    std::uint64_t sequence_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

constexpr int gatewayCount = 10;
constexpr Duration steadyWindow = 90s;

// The account service: counts what arrives, second by second.
struct Service {
    SystemTime origin;
    std::vector<std::uint32_t> perSecond;
    // While down, a request gets no answer for `silence`, then times out.
    SystemTime downFrom = SystemTime::max();
    SystemTime downUntil = SystemTime::max();
    Duration silence = 10s;
    // Instead of silence, an overloaded service answers 503 at once and asks
    // for this much peace.
    std::optional<std::chrono::seconds> retryAfter;
    Duration latency = 40ms;

    bool down(SystemTime t) const { return t >= downFrom && t < downUntil; }

    void arrived(SystemTime t) {
        const auto second = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(t - origin).count());
        if (perSecond.size() <= second) {
            perSecond.resize(second + 1, 0);
        }
        ++perSecond[second];
    }
};

struct Gateways {
    std::vector<SystemTime> downFrom = std::vector<SystemTime>(gatewayCount, SystemTime::max());
    std::vector<SystemTime> downUntil = std::vector<SystemTime>(gatewayCount, SystemTime::max());
    bool down(int gateway, SystemTime t) const {
        const auto g = static_cast<std::size_t>(gateway);
        return t >= downFrom[g] && t < downUntil[g];
    }
};

Json nodeJson(int gateway) {
    const std::string id = "gw-" + std::to_string(gateway);
    return Json{{"id", id},
                {"locationId", "loc-" + id},
                {"name", "Node " + id},
                {"country", "Germany"},
                {"countryCode", "DE"},
                {"region", "Hesse"},
                {"hostname", id + ".gw.example.net"},
                {"address", "198.51.100.7"},
                {"port", 1194},
                {"protocol", "udp"},
                {"available", true},
                {"testing", false}};
}

// What the service tells the devices of each gateway. The service lists
// every location to every device; a device here sees its own gateway only,
// which asks the same of the service and spares the fleet most of the JSON
// it would decode.
std::vector<std::string> locationBodies() {
    std::vector<std::string> bodies;
    for (int g = 0; g < gatewayCount; ++g) {
        bodies.push_back(Json{{"locations", Json::array({nodeJson(g)})}}.dump());
    }
    return bodies;
}

const std::string& accountBody() {
    static const std::string body = Json{
        {"device", Json{{"id", "dev-1"}, {"name", "Laptop"}, {"platform", "macOS"}}},
        {"active", true}}.dump();
    return body;
}

// One device's view of the service. A dead device (its helper gone) no
// longer reaches the service at all.
class FleetTransport final : public HTTPTransport {
public:
    FleetTransport(Service& service, Clock& clock, const std::string& locations)
        : service_{service}, clock_{clock}, locations_{locations} {}

    bool dead = false;
    // The first answer since it was last cleared, for the wait figure.
    std::optional<SystemTime> answeredAt;

    Task<HTTPResponse> send(std::string path, std::string method, std::optional<std::string> body,
                            std::optional<std::string> /*bearer*/) override {
        if (dead) {
            throw TransportError(TransportErrorCode::cancelled, "the helper is gone");
        }
        const SystemTime sent = clock_.now();
        service_.arrived(sent);
        const bool down = service_.down(sent);
        const bool silent = down && !service_.retryAfter;
        try {
            co_await clock_.sleep(silent ? service_.silence : service_.latency);
        } catch (const boost::system::system_error&) {
            throw TransportError(TransportErrorCode::cancelled, "request abandoned");
        }
        if (silent) {
            throw TransportError(TransportErrorCode::timedOut, "no answer");
        }
        if (down) {
            co_return HTTPResponse{R"({"error":"Overloaded."})", 503, service_.retryAfter};
        }
        if (!answeredAt) {
            answeredAt = clock_.now();
        }
        co_return HTTPResponse{answer(method + " " + path, body), 200};
    }

private:
    std::string answer(const std::string& route, const std::optional<std::string>& body) {
        if (route == "GET /client/account") {
            return accountBody();
        }
        if (route == "GET /client/locations") {
            return locations_;
        }
        if (route == "POST /client/connect" || route == "GET /client/connection" ||
            route == "POST /client/renew") {
            if (route == "POST /client/connect") {
                ++grants_;
                node_ = Json::parse(body.value_or("{}")).value("nodeId", "gw-0");
            }
            return Json{{"state", "ready"},
                        {"connectionId", "c-" + std::to_string(grants_)},
                        {"nodeId", node_},
                        {"username", "u-1"},
                        {"credential", "secret"}}
                .dump();
        }
        return "{}";
    }

    Service& service_;
    Clock& clock_;
    const std::string& locations_;
    int grants_ = 0;
    std::string node_ = "gw-0";
};

class MemoryStore final : public IdentityStore {
public:
    explicit MemoryStore(SystemTime now) {
        Tokens tokens;
        tokens.accessToken = "access-1";
        tokens.refreshToken = "refresh-1";
        tokens.expiresIn = 86'400 * 365;
        tokens.expiresAt = now + std::chrono::hours{24 * 365};
        tokens.device = Device{"dev-1", "Laptop", "macOS"};
        identity_.tokens = tokens;
    }
    Task<Identity> read() override { co_return identity_; }
    Task<void> save(Identity changed) override {
        identity_ = std::move(changed);
        co_return;
    }
    Task<KeptState> readKept() override { co_return kept; }
    Task<void> keep(KeptState state) override {
        kept = std::move(state);
        co_return;
    }

    // What the computer's disk holds for the next helper.
    KeptState kept;

private:
    Identity identity_;
};

// A tunnel to one gateway: up 40 ms after the start while the gateway
// lives; a dead gateway is silent, and the start fails after the engine's
// 10 s connect wait unless the gateway came back within it.
class FleetEngine final : public TunnelEngine {
public:
    FleetEngine(const Gateways& gateways, Clock& clock, int gateway)
        : gateways_{gateways}, clock_{clock}, gateway_{gateway} {}

    bool up() const { return running_; }
    // The gateway went away under a running tunnel.
    void drop() {
        if (running_) {
            running_ = false;
            if (callback_) {
                callback_(EngineEvent::exited());
            }
        }
    }

    Task<void> start(VPNConnection /*grant*/, std::function<void(EngineEvent)> callback) override {
        callback_ = std::move(callback);
        // The runtime sends its first packet again every 2 s of its 10 s
        // wait; a gateway back meanwhile answers the next one.
        const SystemTime deadline = clock_.now() + 10s;
        while (gateways_.down(gateway_, clock_.now())) {
            if (clock_.now() >= deadline) {
                throw ClientError::unreachable("The gateway did not answer.");
            }
            co_await clock_.sleep(2s);
        }
        co_await clock_.sleep(40ms);
        running_ = true;
        callback_(EngineEvent::connected());
    }

    Task<void> stop() override {
        running_ = false;
        callback_ = nullptr;
        co_return;
    }

private:
    const Gateways& gateways_;
    Clock& clock_;
    int gateway_;
    bool running_ = false;
    std::function<void(EngineEvent)> callback_;
};

void ignoreOutcome(std::exception_ptr /*unused*/) {}

// One computer: its helper's controller and the daemon's maintenance loop.
struct Device {
    Device(asio::io_context& io, Service& service, const Gateways& gateways, SimClock& clock,
           const std::string& locations, int serving, std::unique_ptr<Schedule> schedule)
        : gateway{serving},
          transport{service, clock, locations},
          store{clock.now()},
          api{store, transport, clock, io.get_executor()},
          engine{gateways, clock, serving},
          controller{io.get_executor(), api, store, engine, clock},
          protocol{controller} {
        controller.scheduleWith(std::move(schedule));
    }

    // `resumeTo`: the node of the tunnel the user wanted when the helper
    // before this one ended, as its journal tells the daemon.
    void start(asio::io_context& io, SimClock& clock,
               std::optional<std::string> resumeTo = std::nullopt) {
        helper::ControllerHooks hooks{protocol, [this] { return controller.tick(); },
                                      [this] { return controller.shutdown(); },
                                      [this] { return controller.maintenanceRequested(); }};
        if (resumeTo) {
            hooks.resume = [this, node = *resumeTo] { return controller.resume(node); };
        }
        asio::co_spawn(io, helper::maintain(hooks, clock),
                       asio::bind_cancellation_slot(stopMaintenance.slot(), ignoreOutcome));
    }
    void connect(asio::io_context& io) {
        Command command{.operation = std::string{operations::connect}};
        command.nodeId = "gw-" + std::to_string(gateway);
        asio::co_spawn(io, controller.execute(std::move(command)),
                       [](std::exception_ptr, Reply) {});
    }
    // The process is gone: no shutdown, nothing given back.
    void kill() {
        transport.dead = true;
        stopMaintenance.emit(asio::cancellation_type::all);
    }
    bool hasTunnel() const { return engine.up() && controller.status().state == states::connected; }

    int gateway;
    FleetTransport transport;
    MemoryStore store;
    APIClient api;
    FleetEngine engine;
    Controller controller;
    ControllerProtocol protocol;
    asio::cancellation_signal stopMaintenance;
};

struct Figures {
    double steady = 0;  // requests per second, mean over the steady window
    std::uint32_t peak = 0;
    std::optional<Seconds> recovered;  // 99 % of the devices that wanted one have a tunnel
    std::optional<Seconds>
        longestWait;  // the last device's first answer after the service's return
    double simulated = 0;
    double wall = 0;
};

enum class Scenario { steady, gatewayOutage, serviceOutage, serviceOverloaded, powerCut, upgrade };

std::string_view name(Scenario scenario) {
    switch (scenario) {
        case Scenario::steady:
            return "steady state";
        case Scenario::gatewayOutage:
            return "gateway down 60 s under 10 %";
        case Scenario::serviceOutage:
            return "account service down 5 min";
        case Scenario::serviceOverloaded:
            return "service 503, Retry-After 60 s, 5 min";
        case Scenario::powerCut:
            return "every helper restarted at once";
        case Scenario::upgrade:
            return "every helper restarted within 10 min";
    }
    return "?";
}

class Fleet {
public:
    Fleet(int devices, std::uint32_t seed, bool spread)
        : count_{devices}, spread_{spread}, random_{seed} {
        service_.origin = clock_.now();
    }
    ~Fleet() {
        for (auto& device : devices_) {
            device->kill();
        }
        work_.reset();
        io_.restart();
        io_.poll();
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    Figures run(Scenario scenario) {
        const auto wallStart = std::chrono::steady_clock::now();
        // Helpers start over half a minute, each connecting a moment later.
        std::uniform_int_distribution<int> phase{0, 30'000};
        // Each helper starts, and its user connects once the first refresh
        // has shown the locations: events in time order, `second` telling
        // the start (false) from the connect (true).
        struct Step {
            Duration at;
            bool connect = false;
            std::size_t device = 0;
            bool operator<(const Step& other) const { return at < other.at; }
        };
        std::vector<Step> steps;
        for (int i = 0; i < count_; ++i) {
            devices_.push_back(
                std::make_unique<Device>(io_, service_, gateways_, clock_,
                                         locations_[static_cast<std::size_t>(i % gatewayCount)],
                                         i % gatewayCount, schedule()));
            const Duration at = std::chrono::milliseconds{phase(random_)};
            steps.push_back({at, false, static_cast<std::size_t>(i)});
            steps.push_back({at + 5s, true, static_cast<std::size_t>(i)});
        }
        std::stable_sort(steps.begin(), steps.end());
        for (const Step& step : steps) {
            advanceTo(service_.origin + step.at);
            if (step.connect) {
                devices_[step.device]->connect(io_);
            } else {
                devices_[step.device]->start(io_, clock_);
            }
        }
        // Three refresh periods of steady state once the last helper is up
        // and its user connected.
        const SystemTime steadyFrom = service_.origin + 60s;
        const SystemTime eventAt = steadyFrom + steadyWindow;
        advanceTo(eventAt);
        std::vector<bool> wanted;
        for (const auto& device : devices_) {
            wanted.push_back(device->hasTunnel());
        }

        SystemTime calm = eventAt;  // when whatever went wrong is over
        switch (scenario) {
            case Scenario::steady:
                break;
            case Scenario::gatewayOutage:
                gateways_.downFrom[0] = eventAt;
                gateways_.downUntil[0] = eventAt + 60s;
                for (auto& device : devices_) {
                    if (device->gateway == 0) {
                        device->engine.drop();
                    }
                }
                calm = eventAt + 60s;
                break;
            case Scenario::serviceOverloaded:
                service_.retryAfter = 60s;
                [[fallthrough]];
            case Scenario::serviceOutage:
                service_.downFrom = eventAt;
                service_.downUntil = eventAt + 5min;
                calm = eventAt + 5min;
                break;
            case Scenario::powerCut:
                restartAll(eventAt, 0s);
                break;
            case Scenario::upgrade:
                restartAll(eventAt, 10min);
                calm = eventAt + 10min;
                break;
        }
        Figures figures;
        // Long enough to see a device that waits past the two-minute goal.
        const SystemTime end = calm + 150s;
        advanceTo(calm);
        for (auto& device : devices_) {
            device->transport.answeredAt.reset();
        }
        figures.recovered = waitForTunnels(wanted, calm, end);
        advanceTo(end);
        figures.longestWait = longestWait(calm);
        const auto second = [&](SystemTime t) {
            return static_cast<std::size_t>(
                std::chrono::duration_cast<std::chrono::seconds>(t - service_.origin).count());
        };
        double total = 0;
        for (std::size_t s = second(steadyFrom); s < second(eventAt); ++s) {
            total += s < service_.perSecond.size() ? service_.perSecond[s] : 0;
        }
        figures.steady = total / Seconds{steadyWindow}.count();
        for (std::size_t s = second(eventAt); s < service_.perSecond.size(); ++s) {
            figures.peak = std::max(figures.peak, service_.perSecond[s]);
        }
        if (std::getenv("FLEET_DUMP") != nullptr) {
            for (std::size_t s = 0; s < service_.perSecond.size(); ++s) {
                std::fprintf(stderr, "%zu %u\n", s, service_.perSecond[s]);
            }
        }
        figures.simulated = Seconds{end - service_.origin}.count();
        figures.wall = Seconds{std::chrono::steady_clock::now() - wallStart}.count();
        return figures;
    }

private:
    // Each device draws from its own seed, as each installed helper does.
    std::unique_ptr<Schedule> schedule() {
        if (!spread_) {
            return std::make_unique<FixedSchedule>();
        }
        return std::make_unique<SpreadSchedule>(random_());
    }

    void advanceTo(SystemTime t) {
        clock_.runUntil(t, [this] {
            io_.restart();
            io_.poll();
        });
    }

    // Each helper's process ends and a new one starts from the same files,
    // `within` spreading the restarts evenly.
    void restartAll(SystemTime from, Duration within) {
        const auto n = devices_.size();
        for (std::size_t i = 0; i < n; ++i) {
            advanceTo(from + within * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(n));
            const bool wanted = devices_[i]->hasTunnel();
            devices_[i]->kill();
            devices_[i]->engine.drop();
            retired_.push_back(std::move(devices_[i]));
            const int gateway = static_cast<int>(i) % gatewayCount;
            devices_[i] = std::make_unique<Device>(io_, service_, gateways_, clock_,
                                                   locations_[static_cast<std::size_t>(gateway)],
                                                   gateway, schedule());
            devices_[i]->store.kept = retired_.back()->store.kept;
            std::optional<std::string> resumeTo;
            if (wanted) {
                resumeTo = "gw-" + std::to_string(gateway);
            }
            devices_[i]->start(io_, clock_, resumeTo);
        }
    }

    std::optional<Seconds> waitForTunnels(const std::vector<bool>& wanted, SystemTime from,
                                          SystemTime until) {
        const auto want = static_cast<std::size_t>(std::count(wanted.begin(), wanted.end(), true));
        for (SystemTime t = from; t <= until; t += 1s) {
            advanceTo(t);
            std::size_t up = 0;
            for (std::size_t i = 0; i < devices_.size(); ++i) {
                up += wanted[i] && devices_[i]->hasTunnel() ? 1U : 0U;
            }
            if (want == 0 || up * 100 >= want * 99) {
                return Seconds{t - from};
            }
        }
        return std::nullopt;
    }

    std::optional<Seconds> longestWait(SystemTime from) const {
        Seconds longest{};
        for (const auto& device : devices_) {
            if (!device->transport.answeredAt) {
                return std::nullopt;
            }
            longest = std::max(longest, Seconds{*device->transport.answeredAt - from});
        }
        return longest;
    }

    int count_;
    bool spread_;
    std::mt19937 random_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    SimClock clock_{SystemTime{std::chrono::seconds{1'800'000'000}}};
    Service service_;
    Gateways gateways_;
    std::vector<std::string> locations_ = locationBodies();
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Device>> retired_;
};

std::string seconds(const std::optional<Seconds>& value) {
    if (!value) {
        return "never";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.0f s", value->count());
    return text;
}

}  // namespace
}  // namespace quorvane::bench

int main(int argc, char** argv) {
    using namespace quorvane::bench;
    int devices = 10'000;
    std::uint32_t seed = 1;
    bool check = false;
    const auto usage = [] {
        std::fprintf(stderr, "usage: bench_fleet [--devices N] [--seed S] [--check]\n");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--check") {
            check = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(argv[i + 1], &end, 10);
        if (end == argv[i + 1] || *end != '\0') {
            return usage();
        }
        ++i;
        if (flag == "--devices" && value >= 1 && value <= 1'000'000) {
            devices = static_cast<int>(value);
        } else if (flag == "--seed") {
            seed = static_cast<std::uint32_t>(value);
        } else {
            return usage();
        }
    }
    std::printf("bench_fleet: %d devices, seed %u, simulated time\n\n", devices, seed);
    std::printf("%-38s %-6s %9s %6s %6s %11s %11s %7s\n", "scenario", "plan", "steady/s", "peak/s",
                "ratio", "99% tunnels", "last answer", "wall");
    struct Row {
        Scenario scenario;
        Figures fixed;
        Figures spread;
    };
    std::vector<Row> rows;
    const auto ratio = [](const Figures& f) { return f.steady > 0 ? f.peak / f.steady : 0; };
    for (Scenario scenario : {Scenario::steady, Scenario::gatewayOutage, Scenario::serviceOutage,
                              Scenario::serviceOverloaded, Scenario::powerCut, Scenario::upgrade}) {
        Row row{scenario, {}, {}};
        for (bool spread : {false, true}) {
            Fleet fleet{devices, seed, spread};
            const Figures f = fleet.run(scenario);
            std::printf("%-38s %-6s %9.1f %6u %6.2f %11s %11s %6.1fs\n",
                        std::string{name(scenario)}.c_str(), spread ? "spread" : "fixed", f.steady,
                        f.peak, ratio(f), seconds(f.recovered).c_str(),
                        seconds(f.longestWait).c_str(), f.wall);
            std::fflush(stdout);
            (spread ? row.spread : row.fixed) = f;
        }
        rows.push_back(row);
    }
    std::printf("\n");
    // The goals, for the spread schedule: the peak after each event at most
    // 3x steady state, 99 % of the tunnels back within 10 s of their
    // gateway's return, no device waiting over 2 minutes for an answer once
    // the service is back.
    int missed = 0;
    for (const Row& row : rows) {
        const Figures& f = row.spread;
        std::printf("fleet: %s: peak / steady = %.2f (goal <= 3; fixed timings %.2f)\n",
                    std::string{name(row.scenario)}.c_str(), ratio(f), ratio(row.fixed));
        missed += ratio(f) > 3 ? 1 : 0;
        missed += !f.recovered || *f.recovered > Seconds{10} ? 1 : 0;
        missed += !f.longestWait || *f.longestWait > Seconds{120} ? 1 : 0;
    }
    if (check && missed > 0) {
        std::printf("fleet: %d goal(s) missed\n", missed);
        return 1;
    }
    return 0;
}
