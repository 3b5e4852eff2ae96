// The line listener on a loopback port: the token as the first line, a line
// over the limit dropped while the connection goes on, replies that pile up
// at a client that does not read, lines held while a handler waits.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_listener.h"

using namespace qvx::remote;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What the handlers were shown of the lines held.
struct Shown {
    // Guards `lines`, which the handlers fill on the listener's thread and the test reads on its
    // own.
    std::mutex m;
    std::vector<std::string> lines;
};

// Answers every line with "got <length>" and counts overlong lines; the
// line "big" answers 1 MiB; "hold" holds the lines until a held "go".
class Echo : public LineHandler {
public:
    // Each handler the factory makes refers to the same counter and list, which belong to the
    // fixture and so can be read after a connection has ended.
    Echo(std::atomic<int> &overlong, Shown &shown) : overlong_(overlong), shown_(shown) {}
    void on_line(std::string_view line, LineConnection &c) override
    {
        if (line == "big") {
            c.send(std::string(1 << 20, 'b') + "\n");
        } else if (line == "hold") {
            c.hold();
            c.send("holding\n");
        } else {
            c.send("got " + std::to_string(line.size()) + "\n");
        }
    }
    void on_held_line(std::string_view line, LineConnection &c) override
    {
        {
            // The lock covers only the list and is given up before the connection is called.
            std::lock_guard lk(shown_.m);
            shown_.lines.emplace_back(line);
        }
        // Releasing does not use the line up: "go" runs again through on_line afterwards and is
        // answered "got 2".
        if (line == "go") {
            c.send("released\n");
            c.release();
        }
    }
    void on_overlong(LineConnection &c) override
    {
        ++overlong_;
        c.send("overlong\n");
    }

private:
    std::atomic<int> &overlong_;
    Shown &shown_;
};

class Listener : public ::testing::Test {
protected:
    void start(const std::string &token)
    {
        listener_ = std::make_unique<LineListener>(
            io_, [this] { return std::make_unique<Echo>(overlong_, shown_); }, token);
        std::string why;
        // Port 0 lets the system choose a free port, which connect() then asks the listener for.
        // Listening comes before the thread starts because run() returns once the io_context has
        // no work.
        ASSERT_TRUE(listener_->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), why)) << why;
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override
    {
        // The listener is closed on the thread that runs it, so no handler works on it at the same
        // moment. The join that follows keeps the members alive until that thread is done.
        asio::post(io_, [this] {
            listener_->close();
            io_.stop();
        });
        // There is no thread to join when start() failed before creating it.
        if (thread_.joinable())
            thread_.join();
    }
    tcp::socket connect()
    {
        // Client sockets use an io_context that nobody runs: the test calls them synchronously
        // only.
        tcp::socket s(client_io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener_->port()));
        return s;
    }
    static std::string line(tcp::socket &s, asio::streambuf &buf)
    {
        boost::system::error_code ec;
        // read_until may take in more than one line. The rest stays in `buf`, so one connection
        // needs the same buffer for all its reads.
        asio::read_until(s, buf, '\n', ec);
        // An error comes back as text in angle brackets, which a test can tell from a reply by its
        // first character.
        if (ec)
            return "<" + ec.message() + ">";
        std::istream in(&buf);
        std::string l;
        std::getline(in, l);
        return l;
    }

    // Declared before the listener, and so destroyed after it, as the listener works on `io_`.
    asio::io_context io_, client_io_;
    std::unique_ptr<LineListener> listener_;
    std::thread thread_;
    std::atomic<int> overlong_{0};
    Shown shown_;
};

TEST_F(Listener, TokenFirstLine)
{
    start("s3cret");
    {
        auto s = connect();
        asio::streambuf buf;
        // Both lines go out in one write, so "hello" has probably arrived when the token is
        // refused; it must still get no answer.
        asio::write(s, asio::buffer(std::string("guess\nhello\n")));
        EXPECT_EQ(line(s, buf).rfind("access denied", 0), 0u);
        EXPECT_EQ(line(s, buf).front(), '<') << "closed after the refusal";
    }
    auto s = connect();
    asio::streambuf buf;
    // The token is matched without its "\r", and the token line gets no reply of its own: the
    // first answer belongs to "hello".
    asio::write(s, asio::buffer(std::string("s3cret\r\nhello\n")));
    EXPECT_EQ(line(s, buf), "got 5");
}

TEST_F(Listener, OverlongLinesAreDroppedAndTheConnectionGoesOn)
{
    start("");
    auto s = connect();
    asio::streambuf buf;
    // Exactly the limit is a line; one byte more is not, in one piece or many.
    asio::write(s, asio::buffer(std::string(LineConnection::kMaxLine, 'a') + "\n"));
    EXPECT_EQ(line(s, buf), "got " + std::to_string(LineConnection::kMaxLine));
    asio::write(s, asio::buffer(std::string(LineConnection::kMaxLine + 1, 'a') + "\nnext\n"));
    EXPECT_EQ(line(s, buf), "overlong");
    EXPECT_EQ(line(s, buf), "got 4");
    // Forty chunks make 4,000,000 bytes without a line end. They count as a single overlong line,
    // reported once, and the newline sent after them brings the connection back to normal.
    const std::string chunk(100000, 'z');
    for (int i = 0; i < 40; ++i)
        asio::write(s, asio::buffer(chunk));
    asio::write(s, asio::buffer(std::string("\nafter\n")));
    EXPECT_EQ(line(s, buf), "overlong");
    EXPECT_EQ(line(s, buf), "got 5");
    EXPECT_EQ(overlong_, 2);
}

TEST_F(Listener, AClientThatDoesNotReadStallsOnlyItself)
{
    start("");
    auto lazy = connect();
    // 64 MiB of replies asked for and none read.
    std::string asks;
    for (int i = 0; i < 64; ++i)
        asks += "big\n";
    // The requests are only 256 bytes, so this write does not wait for the replies to be read.
    asio::write(lazy, asio::buffer(asks));
    auto good = connect();
    asio::streambuf buf;
    for (int i = 0; i < 20; ++i) {
        asio::write(good, asio::buffer(std::string("ping\n")));
        // Each ping waits for its answer, so a listener blocked on the lazy client would hang the
        // test here.
        ASSERT_EQ(line(good, buf), "got 4");
    }
    // The lazy client gets all its replies once it reads.
    asio::streambuf lazy_buf;
    // getline drops the newline, which leaves exactly the 1 MiB of the reply.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(line(lazy, lazy_buf).size(), std::size_t(1 << 20)) << i;
}

TEST_F(Listener, HeldLinesAreShownOnceAndRunInOrderAfterTheRelease)
{
    start("");
    auto s = connect();
    asio::streambuf buf;
    // "a" may arrive together with "hold" and must be held all the same. Its "\r" is not counted,
    // hence "got 1" later.
    asio::write(s, asio::buffer(std::string("hold\na\r\n")));
    EXPECT_EQ(line(s, buf), "holding");
    // Nothing is answered while held, however the lines arrive.
    asio::write(s, asio::buffer(std::string("bb\n")));
    asio::write(s, asio::buffer(std::string("go\nccc\n")));
    // After the release the held lines run in order of arrival: "a", "bb", "go" and then "ccc",
    // with lengths 1, 2, 2 and 3.
    EXPECT_EQ(line(s, buf), "released");
    EXPECT_EQ(line(s, buf), "got 1");
    EXPECT_EQ(line(s, buf), "got 2");
    EXPECT_EQ(line(s, buf), "got 2");
    EXPECT_EQ(line(s, buf), "got 3");
    // Held again: lines read before are shown, each once.
    asio::write(s, asio::buffer(std::string("hold\nd\ngo\n")));
    EXPECT_EQ(line(s, buf), "holding");
    EXPECT_EQ(line(s, buf), "released");
    EXPECT_EQ(line(s, buf), "got 1");
    EXPECT_EQ(line(s, buf), "got 2");
    std::lock_guard lk(shown_.m);
    // "ccc" is absent because it follows the "go" that ended the first hold, so it was run without
    // being shown.
    EXPECT_EQ(shown_.lines, (std::vector<std::string>{"a", "bb", "go", "d", "go"}));
}

TEST(Endpoint, Parsing)
{
    struct Case {
        const char *text;
        bool ok;
        const char *address;
        unsigned short port;
    };
    // Ports run from 0 to 65535 and must be digits to the end. "localhost" is the one name
    // accepted; another host name is refused like a missing address.
    static const Case kCases[] = {
        {"127.0.0.1:5025", true, "127.0.0.1", 5025},
        {"[::1]:0", true, "::1", 0},
        {"localhost:80", true, "127.0.0.1", 80},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"example.com:1", false, "", 0},
        {"127.0.0.1:5x", false, "", 0},
        {":5025", false, "", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        tcp::endpoint ep;
        std::string why;
        EXPECT_EQ(parse_endpoint(c.text, ep, why), c.ok) << why;
        if (c.ok) {
            // The brackets around an IPv6 address belong to the text form only, so "[::1]:0" gives
            // "::1".
            EXPECT_EQ(ep.address().to_string(), c.address);
            EXPECT_EQ(ep.port(), c.port);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    // Keeps the address as written, brackets included, and puts in the port actually in use: port
    // 0 becomes 4242.
    EXPECT_EQ(endpoint_text("0.0.0.0:0", 4242), "0.0.0.0:4242");
    EXPECT_EQ(endpoint_text("[::1]:0", 7), "[::1]:7");
}

}  // namespace
