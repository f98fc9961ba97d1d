#include "app/service_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/info_plist.hpp"
#include "core/records/frame.hpp"

namespace quorvane::app {

namespace {

std::size_t announcedLength(const QByteArray& buffer) {
    FrameHeader header{};
    std::copy_n(buffer.constData(), header.size(), reinterpret_cast<char*>(header.data()));
    return decodeFrameHeader(header);
}

ServiceError error(ServiceError::Kind kind, std::string_view message) {
    return ServiceError{kind, std::string(message)};
}

}  // namespace

// The file is read again only when its inode, size or modification time
// moved, so a poll costs one stat instead of a plist parse.
std::optional<std::string> TeamIdentifierCache::read(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        key_.reset();
        return std::nullopt;
    }
    const Key key{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                  info.st_mtim.tv_nsec};
    if (key_ != key || path_ != path) {
        value_ = readPlistString(path, "QRVTeamIdentifier");
        key_ = key;
        path_ = path;
    }
    return value_;
}

Reply ReplyDecoder::decode(std::string_view body) {
    if (reply_ && body == body_)
        return *reply_;
    ++parses_;
    auto reply = quorvane::decode<Reply>(body);
    body_.assign(body);
    reply_ = reply;
    return reply;
}

namespace {

// One request on its own connection. It deletes itself once finished; the
// time-out is part of it, so a late reply finds nothing left to answer.
class HelperRequest final : public QObject {
public:
    HelperRequest(HelperEndpoint endpoint, std::shared_ptr<TeamIdentifierCache> team,
                  std::shared_ptr<ReplyDecoder> decoder, Command command, ServiceCallback done)
        : endpoint_(std::move(endpoint)),
          team_(std::move(team)),
          decoder_(std::move(decoder)),
          command_(std::move(command)),
          completion_(std::move(done)) {}

    void start() {
        const auto team = team_->read(endpoint_.infoPlistPath);
        if (!team || !validTeamIdentifier(*team)) {
            return finish(error(ServiceError::Kind::configuration, noSigningMessage));
        }
        if (untrustedSocketFolder(endpoint_.socketPath, endpoint_.identity)) {
            return finish(error(ServiceError::Kind::connection, enableServiceMessage));
        }
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this,
                [this] { finish(error(ServiceError::Kind::timeout, noReplyMessage)); });
        timer_.start(endpoint_.timeouts.forOperation(command_.operation));

        connect(&socket_, &QLocalSocket::readyRead, this, &HelperRequest::onReadyRead);
        connect(&socket_, &QLocalSocket::disconnected, this, &HelperRequest::onLost);
        connect(&socket_, &QLocalSocket::errorOccurred, this, &HelperRequest::onLost);
        retry_.setSingleShot(true);
        connect(&retry_, &QTimer::timeout, this, &HelperRequest::tryConnect);
        tryConnect();
    }

private:
    // The connect is made here rather than by QLocalSocket so that a full
    // backlog (EAGAIN: the helper busy, or other users flooding it) is tried
    // again, with a growing pause, until the request's time-out ends it.
    void tryConnect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto& path = endpoint_.socketPath;
        if (path.size() >= sizeof address.sun_path) {
            return finish(error(ServiceError::Kind::connection, enableServiceMessage));
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return finish(error(ServiceError::Kind::connection, enableServiceMessage));
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int problem = errno;
            ::close(fd);
            if (problem == EAGAIN || problem == EINTR) {
                retry_.start(pause_);
                pause_ = std::min(pause_ * 2, 50);
                return;
            }
            return finish(error(ServiceError::Kind::connection, enableServiceMessage));
        }
        if (!socket_.setSocketDescriptor(fd, QLocalSocket::ConnectedState)) {
            ::close(fd);
            return finish(error(ServiceError::Kind::connection, enableServiceMessage));
        }
        onConnected();
    }

    void onConnected() {
        if (untrustedPeer(static_cast<int>(socket_.socketDescriptor()), endpoint_.identity)) {
            return finish(error(ServiceError::Kind::connection, enableServiceMessage));
        }
        const auto bytes = encodeFrame(encode(command_));
        socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
        // On the wire now rather than on the next turn of the event loop:
        // a request fits the socket's buffer, and each poll turns the loop
        // once less.
        socket_.flush();
    }

    void onReadyRead() {
        buffer_.append(socket_.readAll());
        if (static_cast<std::size_t>(buffer_.size()) < frameHeaderBytes)
            return;
        const auto length = announcedLength(buffer_);
        if (length > maxReplyBytes) {
            return finish(error(ServiceError::Kind::decoding,
                                "reply of " + std::to_string(length) + " bytes is too large"));
        }
        if (static_cast<std::size_t>(buffer_.size()) < frameHeaderBytes + length)
            return;
        const std::string_view body(buffer_.constData() + frameHeaderBytes, length);
        ServiceOutcome outcome = error(ServiceError::Kind::decoding, "");
        try {
            outcome = decoder_->decode(body);
        } catch (const std::exception& problem) {
            outcome = error(ServiceError::Kind::decoding, problem.what());
        }
        finish(std::move(outcome));
    }

    // Refused, absent, closed before a whole reply, or failed: all read as
    // a helper that is not there.
    void onLost() {
        if (completion_.done())
            return;
        // A reply may still sit in the buffer when the helper closed right
        // after writing it.
        if (socket_.bytesAvailable() > 0)
            onReadyRead();
        finish(error(ServiceError::Kind::connection, enableServiceMessage));
    }

    void finish(ServiceOutcome outcome) {
        if (!completion_.finish(std::move(outcome)))
            return;
        timer_.stop();
        retry_.stop();
        socket_.disconnect(this);
        socket_.abort();
        deleteLater();
    }

    HelperEndpoint endpoint_;
    std::shared_ptr<TeamIdentifierCache> team_;
    std::shared_ptr<ReplyDecoder> decoder_;
    Command command_;
    Completion completion_;
    QLocalSocket socket_;
    QTimer timer_;
    QTimer retry_;
    int pause_ = 1;  // milliseconds before the next try
    QByteArray buffer_;
};

}  // namespace

std::string ServiceError::details() const {
    switch (kind) {
        case Kind::configuration:
        case Kind::connection:
        case Kind::timeout:
            return "ClientError.invalid: " + message;
        case Kind::decoding:
            return "DecodingError: " + message;
    }
    return message;
}

bool Completion::finish(ServiceOutcome outcome) {
    if (done_.exchange(true))
        return false;
    // Outside any lock: the callback may well start the next request.
    callback_(std::move(outcome));
    return true;
}

void ServiceClient::send(const Command& command, ServiceCallback done) const {
    auto* request = new HelperRequest(endpoint_, team_, decoder_, command, std::move(done));
    // Started from the event loop, so that no outcome is ever delivered
    // inside `send` itself.
    QTimer::singleShot(0, request, [request] { request->start(); });
}

}  // namespace quorvane::app
