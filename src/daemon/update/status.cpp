#include "daemon/update/status.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/paths.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::update_status {

namespace fsys = std::filesystem;

std::optional<Record> read(const fsys::path& data_dir) {
  auto text = sys::read_file(data_dir / std::string(kFile));
  if (!text.ok()) return std::nullopt;
  auto record = json::from_text<Record>(*text);
  if (!record.ok()) return std::nullopt;
  return std::move(*record);
}

Result<void> write(const fsys::path& data_dir, const Record& record) {
  std::string text;
  try {
    text = json::to_text(record, json::Layout::pretty);
  } catch (const std::exception& e) { return Error(ErrorKind::io, e.what()); }
  auto temp = data_dir / (".update-status.json." + std::to_string(::getpid()));
  QZ_TRY_VOID(sys::write_private(temp, text));
  std::error_code ec;
  fsys::rename(temp, data_dir / std::string(kFile), ec);
  if (ec) {
    std::error_code ignored;
    fsys::remove(temp, ignored);
    return Error::from_errno("renaming " + text::lossy_utf8(temp.native()), ec.value());
  }
  return ok();
}

void finish(const fsys::path& data_dir, bool success, const std::string& message) {
  auto record = read(data_dir);
  if (!record) return;
  record->state = success ? State::succeeded : State::failed;
  record->message = message;
  record->finished_at_ms = core::now_ms();
  (void)write(data_dir, *record);
}

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > 2147483647u) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<Record> current(const fsys::path& data_dir, std::uint64_t now) {
  auto record = read(data_dir);
  if (!record || record->state != State::running) return record;
  std::string why;
  if (record->pid) {
    if (process_alive(*record->pid)) return record;
    why = "the updater (pid " + std::to_string(*record->pid) + ") exited without reporting a result";
  } else {
    std::uint64_t age = now > record->started_at_ms ? now - record->started_at_ms : 0;
    if (age <= kUnclaimedMs) return record;
    why = "the updater never started";
  }
  record->message = why + " — see " + text::lossy_utf8((data_dir / "logs" / "update.log").native());
  record->state = State::failed;
  record->finished_at_ms = now;
  (void)write(data_dir, *record);
  return record;
}

std::optional<Record> current(const fsys::path& data_dir) { return current(data_dir, core::now_ms()); }

bool running(const fsys::path& data_dir) {
  auto r = current(data_dir);
  return r && r->state == State::running;
}

}  // namespace qz::update_status
#include "daemon/update/vocab.hpp"

namespace qz::update {

Result<sys::Fd> open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return Error::from_errno(text::lossy_utf8(path.native()), errno)
        .context("opening " + text::lossy_utf8(path.native()));
  return sys::Fd(fd);
}

bool lock_held(const std::filesystem::path& data_dir) {
  auto path = data_dir / "bin" / ".update.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  sys::Fd owned(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

}  // namespace qz::update
