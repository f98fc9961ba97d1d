// LiveTransport on libcurl.
//
// Why a thread and curl's multi interface rather than curl_easy_perform:
// a blocking easy transfer only notices a cancel at its next progress tick
// (up to a second), and the helper's loop must never block. Each request
// therefore runs a private multi handle on a pool thread, polling with
// curl_multi_poll; a cancel wakes that poll at once with curl_multi_wakeup,
// so the connection and the thread are released immediately, and the
// awaiting coroutine is resumed at once without waiting for the thread.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>

#include "core/api/transport.hpp"
#include "core/records/errors.hpp"
#include "core/records/product.hpp"
#include "core/system/own_mark.hpp"

namespace quorvane {

// What calls share, and only this: TLS sessions to resume and the answers
// of the name lookups, so a request after the first skips a full handshake
// and a lookup. No connection, cookie or credential is shared; each request
// still opens and closes its own connection.
class CurlShare {
public:
    CurlShare() : handle_{curl_share_init()} {
        if (handle_ == nullptr) {
            return;
        }
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~CurlShare() {
        if (handle_ != nullptr) {
            curl_share_cleanup(handle_);
        }
    }
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;

    CURLSH* handle() const { return handle_; }

private:
    // Requests run on several pool threads at once: one lock per kind of
    // shared data.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlShare*>(self)->mutexOf(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlShare*>(self)->mutexOf(data).unlock();
    }
    std::mutex& mutexOf(curl_lock_data data) {
        return mutexes_[static_cast<std::size_t>(data) % mutexes_.size()];
    }

    CURLSH* handle_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound of one poll, so the silence and exchange limits are checked
// often enough even while curl has nothing to say.
constexpr milliseconds pollSlice{50};

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// How a finished transfer is reported, from curl's result code.
enum class Verdict { answer, invalid, cancelled, notConnected, timedOut, other };

struct CurlVerdict {
    CURLcode code;
    Verdict verdict;
};

constexpr std::array curlVerdicts{
    CurlVerdict{CURLE_OK, Verdict::answer},
    CurlVerdict{CURLE_COULDNT_RESOLVE_PROXY, Verdict::notConnected},
    CurlVerdict{CURLE_COULDNT_RESOLVE_HOST, Verdict::notConnected},
    CurlVerdict{CURLE_COULDNT_CONNECT, Verdict::notConnected},
    CurlVerdict{CURLE_OPERATION_TIMEDOUT, Verdict::timedOut},
    CurlVerdict{CURLE_WEIRD_SERVER_REPLY, Verdict::invalid},
    CurlVerdict{CURLE_FILESIZE_EXCEEDED, Verdict::invalid},
};

Verdict verdictOf(CURLcode code) {
    for (const auto& entry : curlVerdicts) {
        if (entry.code == code) {
            return entry.verdict;
        }
    }
    return Verdict::other;
}

struct Request {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> bearer;
};

struct Outcome {
    std::exception_ptr error;
    HTTPResponse response;
};

Outcome failure(TransportErrorCode code, const std::string& detail) {
    return {std::make_exception_ptr(TransportError(code, detail)), {}};
}

Outcome invalidAnswer() {
    return {std::make_exception_ptr(ClientError::invalid(invalidResponseMessage)), {}};
}

bool unsafeInHeader(const std::string& value) {
    return value.find_first_of(std::string_view{"\r\n\0", 3}) != std::string::npos;
}

// One request from start to end, on one pool thread; only `abort` is
// called from elsewhere.
class Exchange {
public:
    Exchange(Request request, const TransportOptions& options, std::shared_ptr<CurlShare> share)
        : request_(std::move(request)),
          caFile_(options.caFile),
          limits_(options.limits),
          names_(options.names),
          share_(std::move(share)) {}

    Outcome run();

    // Any thread. Ends the transfer at its next step; the poll is woken so
    // that step comes at once.
    void abort() {
        aborted_ = true;
        std::lock_guard lock{mutex_};
        if (multi_ != nullptr) {
            curl_multi_wakeup(multi_);
        }
    }

private:
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Exchange*>(self)->receiveBody(data, size * count);
    }
    static std::size_t onHeader(char*, std::size_t size, std::size_t count, void* self) {
        static_cast<Exchange*>(self)->lastActivity_ = SteadyClock::now();
        return size * count;
    }

    std::size_t receiveBody(const char* data, std::size_t length) {
        lastActivity_ = SteadyClock::now();
        // Refuse before appending, so no more than the largest accepted
        // body is ever held.
        if (body_.size() + length >= limits_.maxBody) {
            tooLarge_ = true;
            return 0;
        }
        body_.append(data, length);
        return length;
    }

    static int onSocket(void*, curl_socket_t fd, curlsocktype) {
        (void)markAsOwn(fd);  // unmarked, the block drops it: safe
        return CURL_SOCKOPT_OK;
    }

    HeaderList headers() const;
    std::optional<Outcome> pinAddresses(CURL* easy);
    void configure(CURL* easy, curl_slist* headerList);
    std::optional<Outcome> transfer(CURLM* multi, CURL* easy);
    Outcome finish(CURL* easy, CURLcode code);

    Request request_;
    std::optional<std::string> caFile_;
    TransportLimits limits_;
    std::shared_ptr<ServiceNames> names_;
    HeaderList resolved_;
    // Kept by the exchange, which may outlive its transport after a cancel.
    std::shared_ptr<CurlShare> share_;

    std::atomic<bool> aborted_{false};
    std::mutex mutex_;
    CURLM* multi_ = nullptr;  // guarded by mutex_, set while transferring

    std::string body_;
    bool tooLarge_ = false;
    std::array<char, CURL_ERROR_SIZE> errorText_{};
    SteadyClock::time_point lastActivity_;
};

HeaderList Exchange::headers() const {
    // In this order, and nothing else of ours: curl adds only Host (and
    // Content-Length for a body). "Accept:" and "Expect:" remove curl's own.
    std::vector<std::string> lines{"Connection: close",
                                   "User-Agent: " + LiveTransport::userAgent()};
    if (request_.body) {
        lines.emplace_back("Content-Type: application/json");
    }
    if (request_.bearer) {
        lines.push_back("Authorization: Bearer " + *request_.bearer);
    }
    lines.emplace_back("Accept:");
    lines.emplace_back("Expect:");
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = grown;
    }
    return HeaderList{list};
}

long millisecondsOf(Duration d) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

void Exchange::configure(CURL* easy, curl_slist* headerList) {
    curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // libcurl's default, said here: a request is a few small writes.
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    if (share_ && share_->handle() != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle());
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (caFile_) {
        // Debian's curl also trusts /etc/ssl/certs unless the path is unset.
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_->c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     millisecondsOf(std::min(limits_.exchange, limits_.request)));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBody) - 1);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_.data());
    if (request_.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request_.body->c_str());
    }
    if (request_.method != "GET" || request_.body) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
}

// Drives the transfer until curl is done (nullopt) or one of our own ends
// comes first: a cancel, a silence or the exchange deadline.
std::optional<Outcome> Exchange::transfer(CURLM* multi, CURL* easy) {
    const auto start = SteadyClock::now();
    const auto deadline = start + std::min(limits_.exchange, limits_.request);
    lastActivity_ = start;
    curl_off_t uploaded = 0;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            return failure(TransportErrorCode::other, "The transfer could not be driven.");
        }
        if (running == 0) {
            return std::nullopt;
        }
        if (aborted_) {
            return failure(TransportErrorCode::cancelled, "The request was cancelled.");
        }
        curl_off_t sent = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        const auto now = SteadyClock::now();
        if (sent != uploaded) {
            uploaded = sent;
            lastActivity_ = now;
        }
        if (now >= deadline) {
            return failure(TransportErrorCode::timedOut,
                           "The account service took too long to answer.");
        }
        if (now - lastActivity_ >= limits_.stall) {
            return failure(TransportErrorCode::timedOut,
                           "The account service stopped sending data.");
        }
        const auto left = std::min({deadline - now, lastActivity_ + limits_.stall - now,
                                    SteadyClock::duration{pollSlice}});
        const auto wait = std::max<long>(1, millisecondsOf(left));
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
}

Outcome Exchange::finish(CURL* easy, CURLcode code) {
    if (tooLarge_) {
        return invalidAnswer();
    }
    const std::string detail = errorText_[0] != '\0' ? errorText_.data() : curl_easy_strerror(code);
    switch (verdictOf(code)) {
        case Verdict::answer:
            break;
        case Verdict::invalid:
            return invalidAnswer();
        case Verdict::cancelled:
            return failure(TransportErrorCode::cancelled, detail);
        case Verdict::notConnected:
            return failure(TransportErrorCode::notConnected, detail);
        case Verdict::timedOut:
            return failure(TransportErrorCode::timedOut, detail);
        case Verdict::other:
            // curl calls an HTTP/0.9 answer (a server that speaks no HTTP) an
            // unsupported protocol; before a connection that code means our own
            // https-only rule refused the URL.
            if (code == CURLE_UNSUPPORTED_PROTOCOL) {
                char* address = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address);
                if (address != nullptr && address[0] != '\0') {
                    return invalidAnswer();
                }
            }
            return failure(TransportErrorCode::other, detail);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100) {
        return invalidAnswer();
    }
    HTTPResponse response{std::move(body_), status};
    // curl reads both forms of the header (seconds, or an HTTP date).
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
        response.retryAfter = std::chrono::seconds{retryAfter};
    }
    return {nullptr, std::move(response)};
}

// The service's addresses as the helper found them, for curl to connect to
// instead of resolving the name itself; the name still goes into the TLS
// check and the Host header.
std::optional<Outcome> Exchange::pinAddresses(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Exchange::onSocket);
    struct URLFree {
        void operator()(CURLU* url) const { curl_url_cleanup(url); }
    };
    const std::unique_ptr<CURLU, URLFree> url{curl_url()};
    char* host = nullptr;
    char* port = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request_.url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        curl_free(host);
        return failure(TransportErrorCode::other, "The account service's address is not a URL.");
    }
    std::string name{host};
    const std::string service = name + ":" + port;
    curl_free(host);
    curl_free(port);
    if (name.starts_with('[')) {
        return std::nullopt;  // a numeric IPv6 host: nothing to look up
    }
    const auto addresses = names_->resolve(name);
    if (addresses.empty()) {
        return failure(TransportErrorCode::notConnected,
                       "The account service's name did not resolve.");
    }
    std::string pinned = service + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool v6 = addresses[i].find(':') != std::string::npos;
        pinned += (i > 0 ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
    }
    // The removal first: an entry an earlier call left in the shared cache
    // gives way to today's addresses.
    curl_slist* list = curl_slist_append(nullptr, ("-" + service).c_str());
    curl_slist* grown = list != nullptr ? curl_slist_append(list, pinned.c_str()) : nullptr;
    if (grown == nullptr) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
    }
    resolved_.reset(grown);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolved_.get());
    return std::nullopt;
}

Outcome Exchange::run() {
    if (aborted_) {
        return failure(TransportErrorCode::cancelled, "The request was cancelled.");
    }
    if (request_.bearer && unsafeInHeader(*request_.bearer)) {
        return failure(TransportErrorCode::other, "The stored access token cannot be sent.");
    }
    Easy easy{curl_easy_init()};
    Multi multi{curl_multi_init()};
    if (!easy || !multi) {
        return failure(TransportErrorCode::other, "The HTTP client could not be set up.");
    }
    HeaderList headerList = headers();
    configure(easy.get(), headerList.get());
    if (names_) {
        if (auto refused = pinAddresses(easy.get())) {
            return std::move(*refused);
        }
    }
    curl_multi_add_handle(multi.get(), easy.get());
    {
        std::lock_guard lock{mutex_};
        multi_ = multi.get();
    }
    std::optional<Outcome> ended = transfer(multi.get(), easy.get());
    {
        std::lock_guard lock{mutex_};
        multi_ = nullptr;
    }
    if (!ended) {
        CURLcode code = CURLE_OK;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                code = message->data.result;
            }
        }
        ended = finish(easy.get(), code);
    }
    curl_multi_remove_handle(multi.get(), easy.get());
    return std::move(*ended);
}

// Runs `exchange` on `pool` and completes on the caller's executor with its
// outcome, or at once with `cancelled` when the caller is cancelled; the
// exchange is then told to abort and its late outcome is dropped.
template <class Token>
auto asyncRun(Executor pool, std::shared_ptr<Exchange> exchange, Token&& token) {
    return asio::async_initiate<Token, void(Outcome)>(
        [](auto handler, Executor workPool, std::shared_ptr<Exchange> work) {
            using Handler = decltype(handler);
            using CallerExecutor = asio::associated_executor_t<Handler, Executor>;
            using Guard = asio::executor_work_guard<CallerExecutor>;
            CallerExecutor callerExecutor = asio::get_associated_executor(handler, workPool);
            struct Pending {
                Pending(Handler h, asio::cancellation_slot s, Guard g)
                    : handler(std::move(h)), slot(s), guard(std::move(g)) {}
                std::optional<Handler> handler;
                asio::cancellation_slot slot;
                Guard guard;
                std::atomic<bool> claimed{false};
            };
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto pending = std::make_shared<Pending>(std::move(handler), slot,
                                                     asio::make_work_guard(callerExecutor));
            auto complete = [pending](Outcome outcome) {
                if (pending->claimed.exchange(true)) {
                    return;
                }
                if (pending->slot.is_connected()) {
                    pending->slot.clear();
                }
                Handler done = std::move(*pending->handler);
                pending->handler.reset();
                std::move(done)(std::move(outcome));
            };
            if (slot.is_connected()) {
                slot.assign([work, callerExecutor, complete](asio::cancellation_type) {
                    work->abort();
                    asio::post(callerExecutor, [complete] {
                        complete(
                            failure(TransportErrorCode::cancelled, "The request was cancelled."));
                    });
                });
            }
            // The caller's executor keeps work until the exchange itself has
            // ended, also after an abandon, so the late outcome always has a
            // live executor to be dropped on.
            asio::post(workPool, [work = std::move(work), callerExecutor, complete,
                                  pending]() mutable {
                Outcome outcome;
                try {
                    outcome = work->run();
                } catch (...) {
                    outcome = Outcome{std::current_exception(), {}};
                }
                // Everything of the caller's moves into the completion, so
                // this thread keeps nothing of it once the caller's loop runs
                // the completion and may end.
                const auto target = std::move(callerExecutor);
                asio::post(target, [complete = std::move(complete), pending = std::move(pending),
                                    outcome = std::move(outcome)]() mutable {
                    complete(std::move(outcome));
                    pending->guard.reset();
                });
            });
        },
        token, std::move(pool), std::move(exchange));
}

}  // namespace

const char* toString(TransportErrorCode code) {
    switch (code) {
        case TransportErrorCode::cancelled:
            return "cancelled";
        case TransportErrorCode::notConnected:
            return "not connected";
        case TransportErrorCode::timedOut:
            return "timed out";
        case TransportErrorCode::other:
            break;
    }
    return "other";
}

TransportError::TransportError(TransportErrorCode code, const std::string& detail)
    : std::runtime_error(detail), code_(code) {}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const TransportError& transportError) {
        return transportError.code() == TransportErrorCode::cancelled;
    } catch (const boost::system::system_error& systemError) {
        return systemError.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

LiveTransport::LiveTransport(Executor pool, TransportOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {
    initCurlOnce();
    share_ = std::make_shared<CurlShare>();
}

LiveTransport::~LiveTransport() = default;

std::string LiveTransport::userAgent() {
    return "Quorvane-macOS/" + std::string(Product::version);
}

Task<HTTPResponse> LiveTransport::send(std::string path, std::string method,
                                       std::optional<std::string> body,
                                       std::optional<std::string> bearer) {
    auto exchange = std::make_shared<Exchange>(
        Request{options_.baseURL + path, std::move(method), std::move(body), std::move(bearer)},
        options_, share_);
    Outcome outcome = co_await asyncRun(pool_, exchange, asio::use_awaitable);
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    co_return std::move(outcome.response);
}

}  // namespace quorvane
