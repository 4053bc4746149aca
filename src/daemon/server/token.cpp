/*
 * Keeps the transport token in a file under the data dir and waits for a shutdown signal. Loading
 * narrows the permissions first, then reads the file, and mints a new token only when that yields
 * nothing.
 */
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

Result<void> make_data_dir_private(const fsys::path& data_dir) {
  auto created = sys::create_private_dirs(data_dir);
  if (!created.ok()) return std::move(created).context("creating data dir " + data_dir.string()).error();
  // Creating does not settle the mode of a directory that was already there, so it is set
  // separately.
  auto narrowed = sys::set_private_dir(data_dir);
  if (!narrowed.ok()) return std::move(narrowed).context("restricting " + data_dir.string() + " to this user").error();
  const fsys::path token = data_dir / token_file;
  auto token_narrowed = sys::restrict_if_present(token);
  if (!token_narrowed.ok())
    return std::move(token_narrowed).context("restricting " + token.string() + " to this user").error();
  return {};
}

Result<std::string> load_or_create_token(const fsys::path& data_dir) {
  // A failure here ends the call before the token is read or written.
  QZ_TRY_VOID(make_data_dir_private(data_dir));
  auto path = data_dir / token_file;
  auto content = sys::read_file(path);
  if (content.ok()) {
    auto trimmed = text::trim(*content);
    // A file holding "abc" and a newline gives "abc"; one holding just a newline falls through to
    // mint_token, as a failed read does.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return mint_token(path);
}

rt::awaitable<void> shutdown_signal() {
  auto ex = co_await boost::asio::this_coro::executor;
  // The set is local, so its registrations end with this coroutine.
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace qz::server
