#pragma once

// The helper's one endpoint: a Unix stream socket, one request and one reply
// per connection, each a 4-byte big-endian length and that many bytes. The
// peer is checked before anything is read; a request announcing 16,384 bytes
// or more gets the empty reply without its body being read. Every request
// runs as its own task, so a slow command, a stalled client or garbage never
// holds up another connection.

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

#include "core/async/task.hpp"
#include "core/records/protocol.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/daemon/peer.hpp"
#include "helper/daemon/service.hpp"

namespace quorvane::helper {

class Connection;

struct ListenerOptions {
    std::filesystem::path socket;      // "/run/quorvane/helper.sock"
    std::filesystem::path installBin;  // "/opt/quorvane/bin"
    // How long a client may take to send its request, and to take the reply.
    std::chrono::milliseconds deadline{std::chrono::seconds{10}};
    // Connections held open at once, per uid and in all: past either, the
    // oldest one waiting on its client is closed to make room. A waiting
    // connection holds one descriptor, one being answered two (its pidfd),
    // and the unit's LimitNOFILE leaves room for that and the rest.
    std::size_t maxPerUser = 256;
    std::size_t maxConnections = 512;
};

class Listener {
public:
    Listener(uid_t owner, const std::string& team, HelperProtocol& controller,
             ListenerOptions options);
    ~Listener();

    // Makes the socket's folder (root's, 0755) if needed, removes a stale
    // socket, refuses to replace a live one, and binds the socket with its
    // final mode. Throws ClientError.
    void open(const Executor& executor);

    // Accepts connections until `close`, which also removes the socket file
    // (a crash leaves it behind, and the next open removes it).
    Task<void> run();
    void close();

    const PeerPolicy& policy() const { return policy_; }

    // See Service::answerWithPeer.
    void answerWithPeer(std::string operation, Service::PeerOperation answer) {
        service_.answerWithPeer(std::move(operation), std::move(answer));
    }

    // Connections open now (for tests).
    std::size_t connections() const { return open_->size(); }

    struct Open {
        uid_t uid;
        Connection* connection;
    };

private:
    Task<void> serve(UniqueFd fd, Peer peer);
    // Makes room for one more connection of `uid`, closing the oldest
    // waiting ones past the caps; false when there is none to close.
    bool makeRoom(uid_t uid);
    bool closeOldestWaiting(bool (*counts)(const Open&, uid_t), uid_t uid);

    PeerPolicy policy_;
    Service service_;
    ListenerOptions options_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    // Every connection being served, oldest first. The listener runs on one
    // thread, so it needs no lock; shared with the connections' tasks, which
    // may be destroyed after the listener when the process ends.
    std::shared_ptr<std::list<Open>> open_ = std::make_shared<std::list<Open>>();
};

}  // namespace quorvane::helper
