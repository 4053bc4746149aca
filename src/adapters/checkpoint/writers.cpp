#include "adapters/checkpoint/writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/loose.hpp"
#include "adapters/checkpoint/store.hpp"
#include "sys/fd.hpp"

namespace qz::adapters::checkpoint {

namespace {

// A new file each time: ext4 flushes a file truncated and written again to the disk when it is closed.
bool write_whole(const std::filesystem::path& path, const std::string& bytes) {
  ::unlink(path.c_str());
  const sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t w = ::write(fd.get(), rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// The child, started when there is none; none when it can't be.
sys::PipedChild* child(std::optional<sys::PipedChild>& slot, sys::Command cmd) {
  if (!slot) {
    auto started = sys::PipedChild::start(cmd);
    if (!started.ok()) return nullptr;
    slot.emplace(std::move(started).value());
  }
  return &*slot;
}

}  // namespace

std::string commit_object(const std::string& tree, const std::string& message, const std::optional<std::string>& parent,
                          std::time_t when) {
  // As git dates an identity: seconds since the epoch and the local offset from UTC as +hhmm.
  std::tm local{};
  ::localtime_r(&when, &local);
  const long offset = local.tm_gmtoff / 60;
  char date[64];
  std::snprintf(date, sizeof date, "%lld %c%02ld%02ld", static_cast<long long>(when), offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  const std::string ident = std::string(kAuthorName) + " <" + std::string(kAuthorEmail) + "> " + date;
  std::string out = "tree " + tree + "\n";
  if (parent) out += "parent " + *parent + "\n";
  out += "author " + ident + "\ncommitter " + ident + "\n\n" + message;
  if (out.back() != '\n') out += '\n';
  return out;
}

std::optional<std::string> Writers::commit(const Store& store, const std::string& tree, const std::string& message,
                                           const std::optional<std::string>& parent) {
  std::lock_guard l(m_);
  const std::string object = commit_object(tree, message, parent, std::time(nullptr));
  // Written here, a commit costs no round trip to a git child (the larger part of an untouched workspace's
  // snapshot); the child is for what this can't write.
  if (auto id = write_loose_object(store.git_dir, store.config_file(), "commit", object)) return id;
  if (!write_whole(store.git_dir / kCommitFile, object)) return std::nullopt;
  sys::Command cmd = store.git(false);
  cmd.args.insert(cmd.args.end(), {"hash-object", "-w", "-t", "commit", "--no-filters", "--stdin-paths"});
  // Named relative to git_dir: a path on its input is one line, which git_dir itself might not be.
  cmd.cwd = store.git_dir;
  sys::PipedChild* hash = child(hash_, std::move(cmd));
  if (hash == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (hash->write(std::string(kCommitFile) + "\n").ok())
    if (auto id = hash->read_line(); id.ok() && is_object_id(*id)) out = std::move(*id);
  if (!out) hash_.reset();
  ::unlink((store.git_dir / kCommitFile).c_str());
  return out;
}

bool Writers::update_refs(const Store& store, const std::vector<std::pair<std::string, std::string>>& refs) {
  std::lock_guard l(m_);
  if (write_loose_refs(store.git_dir, store.config_file(), refs)) return true;
  sys::Command cmd = store.git(false);
  // An id is taken as an id without looking for refs of that name first (only to warn about them).
  cmd.args.insert(cmd.args.end(), {"-c", "core.warnAmbiguousRefs=false", "update-ref", "--no-deref", "--stdin"});
  sys::PipedChild* update = child(refs_, std::move(cmd));
  if (update == nullptr) return false;
  std::string lines = "start\n";
  for (const auto& [ref, id] : refs) lines += "update " + ref + " " + id + "\n";
  lines += "commit\n";
  if (update->write(lines).ok()) {
    auto started = update->read_line();
    if (started.ok() && *started == "start: ok") {
      auto committed = update->read_line();
      if (committed.ok() && *committed == "commit: ok") return true;
    }
  }
  // A failed transaction ends git's session; whatever went wrong, the next call starts afresh.
  refs_.reset();
  return false;
}

}  // namespace qz::adapters::checkpoint
