#pragma once

// The real Controller and the real APIClient on one io_context, driven by a
// ManualClock, against the recording fakes. A fresh fixture holds an
// activated device and a service that answers every route well.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/controller/controller.hpp"
#include "tests/controller/fakes.hpp"

namespace quorvane::testing {

using namespace std::chrono_literals;

// The outcome of a spawned operation, filled in when it ends.
template <class T>
struct Pending {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct Pending<void> {
    bool done = false;
    std::exception_ptr error;
};

Json deviceJson(const std::string& name = "Work laptop");
Json nodeJson(const std::string& id, bool available = true, bool hasAddress = true,
              std::optional<bool> ipv6 = true);
Json accountJson(bool active = true, const std::string& deviceName = "Work laptop");
Json grantJson(const std::string& state, const std::string& connectionId,
               const std::string& nodeId = "de-1", bool credential = true,
               std::optional<std::int64_t> expiresAt = std::nullopt);

// Names the instances of a table of cases after their `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

Command op(const std::string& operation);
Command connectTo(const std::string& node);

// Members are public so that tables of cases can arrange them.
class ControllerTest : public ::testing::Test {
public:
    ControllerTest();
    ~ControllerTest() override;

    // Stores an activated identity (tokens valid for a day); `withDevice`
    // decides whether the tokens name the device.
    void activateStore(bool withDevice = true);

    void poll();
    // Moves the clock forward deadline by deadline, running what wakes.
    void advance(Duration d);

    template <class T>
    std::shared_ptr<Pending<T>> spawn(Task<T> task) {
        auto pending = std::make_shared<Pending<T>>();
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(io, std::move(task), [pending](std::exception_ptr error) {
                pending->error = error;
                pending->done = true;
            });
        } else {
            asio::co_spawn(io, std::move(task), [pending](std::exception_ptr error, T value) {
                pending->error = error;
                pending->value = std::move(value);
                pending->done = true;
            });
        }
        poll();
        return pending;
    }

    // Advances the clock in one-second steps until `pending` ended, at most
    // `limit`; returns whether it ended.
    template <class T>
    bool finish(const std::shared_ptr<Pending<T>>& pending, Duration limit = 10min) {
        Duration waited{};
        while (!pending->done && waited < limit) {
            advance(1s);
            waited += 1s;
        }
        return pending->done;
    }

    // Runs a command to its end (on the test clock) and returns its reply.
    Reply run(Command command, Duration limit = 10min);
    // Hands `error` to the controller's failure mapping and returns its reply.
    Reply failure(std::exception_ptr error);
    // Runs one maintenance tick to its end.
    void tick(Duration limit = 10min);

    // Brings a tunnel to `node` up through a "connect" command.
    Reply connectedTo(const std::string& node = "de-1");

    std::string state() const { return controller.status().state; }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    ManualClock clock;
    FakeTransport transport{clock};
    MemoryStore store;
    APIClient api{store, transport, clock, io.get_executor()};
    FakeEngine engine{clock};
    RecordingGuard guard{engine};
    Controller controller{io.get_executor(), api, store, engine, clock, &guard};
};

}  // namespace quorvane::testing
