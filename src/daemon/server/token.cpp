#include "daemon/server/token.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::server {

namespace fsys = std::filesystem;

Result<std::string> mint_token(const fsys::path& path) {
  std::string token = text::uuid_v4_simple() + text::uuid_v4_simple();
  auto written = sys::write_private(path, token);
  if (!written.ok()) return std::move(written).context("writing " + path.string()).error();
  return token;
}

Result<std::string> load_or_create_token(const fsys::path& data_dir) {
  auto created = sys::create_private_dirs(data_dir);
  if (!created.ok()) return std::move(created).context("creating data dir " + data_dir.string()).error();
  auto path = data_dir / token_file;
  auto content = sys::read_file(path);
  if (content.ok()) {
    auto trimmed = text::trim(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return mint_token(path);
}

rt::awaitable<void> shutdown_signal() {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace qz::server
