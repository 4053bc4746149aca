#pragma once
// The last wait cursor handed to the agent: continued by the next `wait` that names none. Outside mode
// also keeps it in a file, so the same `--as` name continues where it stopped.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qz::mcp {

class WaitCursor {
 public:
  // Reads the file when there is one; an unreadable or blank file gives no cursor.
  explicit WaitCursor(std::optional<std::filesystem::path> file);

  std::optional<std::string> get() const;
  // Keeps `cursor` and writes it to the file; the file's error text when writing failed.
  std::optional<std::string> replace(const std::string& cursor);
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::optional<std::filesystem::path> file_;
  mutable std::mutex mu_;
  std::optional<std::string> cursor_;
};

}  // namespace qz::mcp
