// `qz serve`'s own start-up and shutdown on a data dir, with one outside participant attached as soon as
// the chats are loaded: its token is written (owner-only, replaced whole) to the file named second, so a
// test can wait as that participant across restarts of a daemon it kills.
//
//   serve_attached <data dir> <token file> <participant name>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "daemon/app/daemon.hpp"
#include "daemon/app/serve.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/hooks/engine_hooks.hpp"
#include "support/rt/rt.hpp"

namespace {

bool write_whole(const std::filesystem::path& file, const std::string& text) {
  const auto tmp = file.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return written && std::rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: serve_attached <data dir> <token file> <participant name>\n");
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const std::filesystem::path token_file = argv[2];
  const std::string name = argv[3];
  auto parts = qz::app::built_parts();
  parts.rehydrate = [loaded = parts.rehydrate, token_file, name](qz::app::Daemon& daemon) -> qz::Result<void> {
    if (auto done = loaded(daemon); !done.ok()) return done;
    if (!daemon.collab) return qz::Error("no collaboration state in this build");
    auto collab = daemon.collab->collab();
    const auto token = collab->attach_external("ext-" + name, name);
    if (!write_whole(token_file, token)) return qz::Error("writing the token file failed");
    return qz::ok();
  };
  qz::rt::Runtime runtime;
  auto outcome = qz::rt::block_on(runtime, qz::app::run_with(data_dir, std::nullopt, std::move(parts)));
  if (!outcome.ok()) {
    std::fprintf(stderr, "serve_attached: %s\n", outcome.error().to_string().c_str());
    return 1;
  }
  return 0;
}
