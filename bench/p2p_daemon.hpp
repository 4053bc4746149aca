#pragma once
// The P2P benchmarks' two sides of the daemon program: one `qz serve --p2p` of its own (its endpoint's key
// and port read from its log, its token from its data folder), and this process's dialling endpoint, whose
// streams come out authenticated with the token: as blocking descriptors (the stream's socket pair), or
// read and written in place by a minimal line client on the endpoint's strand.
#include <fcntl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "daemon/p2p/quic.hpp"
#include "daemon/server/serve_process.hpp"
#include "line_client.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/strand.hpp"

namespace qz::bench {

namespace fs = std::filesystem;
using qz::testing::ServeProcess;

// One `qz serve --p2p` for the whole run, with where its endpoint listens and its token.
struct Daemon {
  qz::testing::TempDir dir;
  std::unique_ptr<ServeProcess> process;
  qz::p2p::PeerKey key{};
  std::uint16_t port = 0;
  std::string token;

  Daemon() {
    process = std::make_unique<ServeProcess>(
        dir / "data", std::vector<std::string>{"--p2p", "--relay-url", "https://relay.test.invalid"});
    if (!process->wait_listening()) std::abort();
    const std::regex listening(R"(P2P transport listening.*endpoint=([0-9a-f]{64}).*port=([0-9]+))");
    std::smatch m;
    std::string out;
    for (int i = 0; i < 10000 && !std::regex_search(out = process->out(), m, listening); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m.empty()) std::abort();
    const std::string hex = m[1].str();
    for (std::size_t i = 0; i < 32; ++i)
      key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    port = static_cast<std::uint16_t>(std::stoi(m[2].str()));
    std::ifstream(dir / "data" / "qz.token") >> token;
    if (token.empty()) std::abort();
  }
  fs::path socket() const { return dir / "data" / "qz.sock"; }
  pid_t pid() const { return process->pid(); }
};

// Started on first use, stopped when the run ends.
inline Daemon& daemon_process() {
  static Daemon d;
  return d;
}

// The minimal client over a stream of the dialling endpoint read and written in place, as LineClient is
// over a descriptor: it writes the request, reads to the line feed (each byte looked at once, into one
// reused buffer) and checks the answer's id. Used on the stream's strand only, where the endpoint serves it.
class StreamLineClient {
 public:
  explicit StreamLineClient(qz::p2p::StreamHalves halves) : h_(std::move(halves)), buf_(1 << 16) {}
  qz::wire::ByteStream& stream() { return h_.reader.stream(); }

  // The answer line, valid until the next call; aborts when the stream ends or the id is not the request's.
  qz::rt::awaitable<std::string_view> call(std::string request, std::uint64_t id) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    const std::size_t now = stream().write_now(request, ec);
    if (ec) std::abort();
    if (now < request.size()) {
      auto op = asio::async_write(stream(), asio::buffer(request.data() + now, request.size() - now),
                                  asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      if (ec) std::abort();
    }
    if (start_ == end_) start_ = end_ = 0;
    for (std::size_t scanned = start_;;) {
      if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        const std::string_view line(buf_.data() + start_, at - start_);
        start_ = at + 1;
        if (!has_id(line, id)) std::abort();
        co_return line;
      }
      scanned = end_;
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      // What the stream holds now, else a wait for the next bytes.
      std::optional<std::size_t> got = stream().read_now(buf_.data() + end_, buf_.size() - end_, ec);
      if (!got) {
        auto op = stream().async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                           asio::redirect_error(asio::use_awaitable, ec));
        got = co_await std::move(op);
      }
      if (ec || *got == 0) std::abort();
      end_ += *got;
    }
  }

 private:
  qz::p2p::StreamHalves h_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

// The dialling side: this process's own endpoint on a small runtime.
struct Dialler {
  qz::rt::Runtime runtime{qz::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
  std::shared_ptr<qz::p2p::Endpoint> ep;

  Dialler() {
    qz::p2p::EndpointOptions o;
    o.key = qz::p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{42});
    o.host = "127.0.0.1";
    o.accept_incoming = false;
    auto bound = qz::p2p::Endpoint::bind(runtime.executor(), std::move(o));
    if (!bound.ok()) std::abort();
    ep = *bound;
  }
  ~Dialler() {
    qz::rt::block_on(runtime, [ep = ep]() -> qz::rt::awaitable<void> { co_await ep->close(); });
  }

  std::shared_ptr<qz::p2p::Connection> connect(const Daemon& d) {
    auto conn = qz::rt::block_on(
        runtime,
        [ep = ep, port = d.port, key = d.key]() -> qz::rt::awaitable<qz::Result<std::shared_ptr<qz::p2p::Connection>>> {
          co_return co_await ep->dial("127.0.0.1", port, key);
        });
    if (!conn.ok()) std::abort();
    return *conn;
  }
  // A stream of `conn` authenticated with the token; its descriptor, blocking.
  int stream(const std::shared_ptr<qz::p2p::Connection>& conn, const std::string& token) {
    auto s = qz::rt::block_on(runtime, [conn]() -> qz::rt::awaitable<qz::Result<qz::sys::UnixStream>> {
      co_return co_await conn->open_stream();
    });
    if (!s.ok()) std::abort();
    const int fd = s->release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    qz::bench::LineClient client(fd);
    if (client.call("{\"id\":0,\"method\":\"auth\",\"params\":{\"token\":\"" + token + "\"}}\n", 0)
            .find("\"ok\":true") == std::string_view::npos)
      std::abort();
    return fd;
  }
  // A stream of `conn` in place, authenticated with the token, for use on its strand.
  std::shared_ptr<StreamLineClient> stream_client(const std::shared_ptr<qz::p2p::Connection>& conn,
                                                  const std::string& token) {
    auto halves = qz::rt::block_on(runtime, [conn]() -> qz::rt::awaitable<qz::Result<qz::p2p::StreamHalves>> {
      co_return co_await conn->open_stream_end();
    });
    if (!halves.ok()) std::abort();
    auto client = std::make_shared<StreamLineClient>(std::move(*halves));
    on_strand_of(client, [client, token]() -> qz::rt::awaitable<void> {
      auto op = client->call("{\"id\":0,\"method\":\"auth\",\"params\":{\"token\":\"" + token + "\"}}\n", 0);
      const std::string_view line = co_await std::move(op);
      if (line.find("\"ok\":true") == std::string_view::npos) std::abort();
    });
    return client;
  }
  // Runs what `make` makes on the strand of `client`'s stream, until it ends.
  template <class Make>
  void on_strand_of(const std::shared_ptr<StreamLineClient>& client, Make make) {
    qz::rt::block_on(runtime, [strand = client->stream().get_executor(), make]() -> qz::rt::awaitable<void> {
      auto op = qz::rt::on_strand(strand, make());
      co_await std::move(op);
    });
  }
};

}  // namespace qz::bench
