#pragma once
// Persistent terminals: at most one per key (a chat, a folder, the machine), started by the first attach
// and kept when its client goes, so the next client finds the screen, the scrollback and the running
// programs as they were. One attachment at a time: a newer attach replaces the older one, whose stream
// then ends. The engine owns the one manager; a folder's or the machine's terminal ends after `idle`
// without an attachment, a chat's when the chat goes (end_chat).
//
// Attaches, lookups for end and removals by end_chat take one lock in turn; an attach holds it while it
// starts a shell and waits for the replay. write, resize and detaching never take it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "daemon/pty/persistent/session.hpp"
#include "daemon/pty/terminal.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::pty::persistent {

inline constexpr std::chrono::milliseconds kIdle = std::chrono::hours(24);
inline constexpr std::string_view kReplaced = "this terminal attachment has ended or was replaced";
inline constexpr std::string_view kShellEnded = "the shell ended";

struct Key {
  enum class Kind { home, folder, chat };
  Kind kind = Kind::home;
  std::filesystem::path folder;  // compared component by component
  std::string chat;

  static Key home() { return {}; }
  static Key of_folder(std::filesystem::path p) { return {Kind::folder, std::move(p), {}}; }
  static Key of_chat(std::string id) { return {Kind::chat, {}, std::move(id)}; }
  friend bool operator<(const Key& a, const Key& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.kind == Kind::folder) return a.folder.compare(b.folder) < 0;
    return a.chat < b.chat;
  }
};

class Manager;

// What one client holds while attached. Dropping it detaches (through a task of the manager's).
class Attachment {
 public:
  ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  const std::string& session_id() const { return session_id_; }
  const std::string& shell() const { return shell_; }
  std::uint64_t id() const { return id_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  bool is_current() const { return current_->load() == id_; }

  // Queues keyboard input, waiting for room; the refusal's text, or none.
  rt::awaitable<std::optional<std::string>> write(std::string bytes);
  // Asks the terminal for this size (it clamps); the refusal's text, or none.
  rt::awaitable<std::optional<std::string>> resize(std::uint16_t cols, std::uint16_t rows);

  // Taken once by serve.
  std::string take_replay() { return std::move(replay_); }
  rt::Receiver<Frame> take_frames() { return std::move(frames_); }
  rt::WatchReceiver<std::uint64_t> watch() const { return current_watch_; }

 private:
  friend class Manager;
  Attachment(std::string session_id, const Handles& handles, Attached attached, std::weak_ptr<Manager> manager);

  std::string session_id_;
  std::string shell_;
  std::string replay_;
  rt::Receiver<Frame> frames_;
  rt::WatchReceiver<std::uint64_t> current_watch_;
  Commands commands_;
  std::shared_ptr<InputQueue> input_;
  std::shared_ptr<std::atomic<std::uint64_t>> current_;
  std::uint64_t id_;
  std::uint16_t cols_, rows_;
  std::weak_ptr<Manager> manager_;
};

using Attaching = std::variant<std::unique_ptr<Attachment>, std::string>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(rt::Executor ex, std::chrono::milliseconds idle = kIdle, Timings timings = {});
  ~Manager();

  rt::awaitable<Attaching> attach_chat(std::filesystem::path dir, std::string chat, OpenParams params);
  rt::awaitable<Attaching> attach_folder(std::filesystem::path dir, OpenParams params);
  rt::awaitable<Attaching> attach_keyed(Key key, std::optional<std::filesystem::path> dir, OpenParams params);
  // Ends terminal `session_id` for its latest attachment `attachment`; returns once it has ended. The
  // refusal's text, or none.
  rt::awaitable<std::optional<std::string>> end(std::string session_id, std::uint64_t attachment);
  // Ends the chat's terminal, if any; never fails.
  rt::awaitable<void> end_chat(std::string chat);
  // Daemon exit: every terminal ends, then the manager's tasks are joined. Later attaches are refused.
  rt::awaitable<void> shutdown();

  // Terminals in the map, ended ones included (tests).
  std::size_t size() const;

 private:
  friend class Attachment;
  struct Entry {
    std::string id;
    Handles handles;
  };

  rt::Executor ex_;
  const std::chrono::milliseconds idle_;
  const Timings timings_;
  rt::Mutex lock_;
  std::map<Key, Entry> sessions_;  // under lock_
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> closed_{false};
  rt::TaskGroup tasks_;
};

}  // namespace qz::pty::persistent
