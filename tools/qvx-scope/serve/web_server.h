// The HTTP and WebSocket listener of `qvx-scope serve`: the page, /ws, the
// state and the downloads, on the session's io_context.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "access.h"
#include "decode_service.h"
#include "recent_frames.h"
#include "scope_session.h"
#include "server_limits.h"

namespace qvx::serve {

class WsClient;
class HttpConnection;

// A download of the last capture: content type and body, or an HTTP status
// and reason when it cannot be made.
struct Download {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};
using DownloadMaker = std::function<Download(const Frame &)>;

class WebServer : public Observer, public std::enable_shared_from_this<WebServer> {
public:
    // The values live in server_limits.h; tests shorten some.
    struct Limits {
        std::size_t pre_auth = limits::kWebPreAuth;                  // before a request passed the access rules
        std::uint32_t handshake_ms = limits::kWebHandshakeMs;        // time for that first request
        std::size_t http_connections = limits::kWebHttpConnections;  // keep-alive HTTP after it
        std::size_t websockets = limits::kWebSockets;
        std::size_t per_address = limits::kPerAddress;  // off loopback, all kinds together
        std::size_t max_request_bytes = limits::kMaxRequestBytes;
        std::size_t max_message_bytes = limits::kMaxMessageBytes;
        std::size_t max_queued_texts =
            limits::kMaxQueuedTexts;  // replies and records for one client (states and frames: one slot each)
        double messages_per_second = limits::kMessagesPerSecond;  // per client, bursts of twice that
        double records_per_second = limits::kRecordsPerSecond;    // full-record requests per client (their own budget)
        std::uint32_t stall_ms = limits::kStallMs;                // a client whose write does not finish is dropped
        std::uint32_t idle_ms = limits::kHttpIdleMs;  // a keep-alive connection with no next request is closed
    };

    WebServer(ScopeSession &session, AccessConfig access, Limits limits);

    // Binds and starts accepting; false with a reason when the address
    // cannot be used.
    bool listen(const boost::asio::ip::tcp::endpoint &endpoint, std::string &why);
    std::uint16_t port() const;

    // Handlers of download paths ("/api/capture.csv"); a path without one
    // answers 503 until a writer is added.
    void add_download(const std::string &path, DownloadMaker maker);
    // Pages made on request, without a capture ("/lxi/identification"),
    // from the Host header's name the client reached the server by.
    using PageMaker = std::function<Download(std::string_view host)>;
    void add_page(const std::string &path, PageMaker maker) { pages_[path] = std::move(maker); }
    const std::map<std::string, PageMaker> &pages() const { return pages_; }

    // Protocol decoding: the page's "decode" messages configure its slots,
    // /api/decoders lists the installed decoders, and each outcome goes to
    // every client.
    void set_decoding(std::shared_ptr<DecodeService> decoding) { decoding_ = std::move(decoding); }
    DecodeService *decoding() const { return decoding_.get(); }
    void broadcast_text(const std::shared_ptr<const std::string> &message);

    // Observer (loop thread): frames and states go to every client.
    void on_frame(const std::shared_ptr<const Frame> &frame) override;
    void on_state(const ScopeState &state) override;

    // Used by the connections (loop thread).
    const AccessConfig &access() const { return access_; }
    const Limits &limits() const { return limits_; }
    ScopeSession &session() { return session_; }
    // A new connection from `peer`: false when it gets no slot (after the
    // oldest waiting connection of its kind or its address gave way, if any).
    bool admit(const std::shared_ptr<HttpConnection> &connection);
    // A connection's request passed the access rules: it takes a keep-alive
    // slot (the one idle longest gives way when they are full).
    bool promote(HttpConnection *connection);
    // An upgrade takes a WebSocket slot; false when they are all in use.
    bool admit_websocket();
    void release_websocket();  // a WebSocket client ended
    void join(const std::shared_ptr<WsClient> &client);
    void leave(WsClient *client);
    const std::map<std::string, DownloadMaker> &downloads() const { return downloads_; }
    const std::shared_ptr<const std::string> &last_frame_message() const { return last_message_; }
    RecentFrames &recent() { return recent_; }

private:
    void accept();

    ScopeSession &session_;
    AccessConfig access_;
    Limits limits_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::weak_ptr<HttpConnection>> http_;
    std::size_t websockets_ = 0;
    std::map<WsClient *, std::weak_ptr<WsClient>> clients_;
    std::map<std::string, DownloadMaker> downloads_;
    std::map<std::string, PageMaker> pages_;
    std::shared_ptr<const std::string> last_message_;
    RecentFrames recent_;
    std::shared_ptr<DecodeService> decoding_;
    std::chrono::steady_clock::time_point history_sent_{};  // the last history message to every client
};

}  // namespace qvx::serve
