#pragma once
// The quick file picker behind file references: lists a directory's files (through git inside a work tree,
// else by walking it), keeps each list for a short time, and ranks it against a few typed letters.
//
// `search_with` is async and runs its work on the blocking pool; the other functions block and may be called
// from any thread that may block.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::file_references {

inline constexpr std::size_t kMaxQueryBytes = 512;
inline constexpr std::size_t kMaxResults = 30;
inline constexpr std::size_t kMaxListedPaths = 100'000;
inline constexpr std::size_t kMaxListedBytes = 16'777'216;
inline constexpr std::size_t kMaxWalkedEntries = 200'000;
inline constexpr std::size_t kMaxWalkDepth = 64;
inline constexpr std::size_t kMaxCachedDirs = 8;

struct FileSearchFile {
  std::string path;  // relative to the searched directory, in its own letter case
  bool operator==(const FileSearchFile&) const = default;
};

struct FileSearchResult {
  std::string workspace_path;  // the canonical directory searched
  std::vector<FileSearchFile> files;
  bool truncated = false;  // the list hit a limit, or more than 30 files matched
};

// Relative "/"-separated paths sorted by bytes, without duplicates; shared immutably.
struct FileList {
  std::shared_ptr<const std::vector<std::string>> files;
  bool truncated = false;
};

// The byte offset in `text` where the last character of `query` matched, each query character taking the
// first equal character after the previous match; none when the query is not a subsequence.
std::optional<std::size_t> fuzzy_penalty(std::string_view text, std::string_view query);

// The best 30 files for the query, best first, and whether more than 30 matched.
std::pair<std::vector<FileSearchFile>, bool> ranked_files(const std::vector<std::string>& files,
                                                          std::string_view query);

// Tracked and untracked-but-not-ignored files through git; none when `root` is not inside a work tree.
Result<std::optional<FileList>> enumerate_git(const std::filesystem::path& root);
// Walks `root`, leaving out version-control, dependency and build folders.
Result<FileList> enumerate_fallback(const std::filesystem::path& root);

class FileSearch {
 public:
  // Answers the directory to search, or the error text to answer with. May block.
  using RootResolver = std::function<Result<std::filesystem::path>()>;

  explicit FileSearch(std::chrono::steady_clock::duration ttl = std::chrono::seconds(1));

  // One search at a time; a burst of searches of one directory within `ttl` reuses its list.
  rt::awaitable<Result<FileSearchResult>> search_with(std::string query, RootResolver resolve) const;

  // The search itself, on the calling thread and without the permit; `search_with` runs it on the pool.
  Result<FileSearchResult> search_now(std::string_view query, const RootResolver& resolve) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qz::file_references
