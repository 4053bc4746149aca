#pragma once
// Releases: where they are published, the latest one, downloading an archive, its checksum and signature,
// unpacking it, and the whole road from a version to install_inner. Blocking calls: the network steps run
// on a small runtime of their own and are waited for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/update/context.hpp"
#include "daemon/update/semver.hpp"
#include "daemon/update/vocab.hpp"
#include "support/error.hpp"

namespace qz::rt {
class Runtime;
}

namespace qz::update {

inline constexpr std::uint64_t kTextLimit = 65536;
inline constexpr std::uint64_t kArchiveLimit = 536870912;

// QZ_UPDATE_BASE when set and not blank, else the default server; trimmed, trailing "/" dropped.
std::string download_base();
// The build's target triple, as release archives are named.
std::string_view target_triple();

class Client {
 public:
  // Refuses a base that is not https.
  static Result<Client> build(const Context& ctx);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) = delete;

  const std::string& base() const { return base_; }
  // The body as text (at most 64 KiB), none for a 404.
  Result<std::optional<std::string>> fetch_text(const std::string& url);
  // Streams the body into the new file `dest` (mode 0600); false for a 404 (nothing created).
  Result<void> download_file(const std::string& url, const std::filesystem::path& dest);

 private:
  Client() = default;
  std::string base_;
  std::string ca_file_;
  milliseconds text_limit_{0};
  milliseconds download_limit_{0};
  std::unique_ptr<rt::Runtime> runtime_;
};

Result<SemVer> resolve_latest(Client& client);
// Unpacks the archive into `folder` with tar and answers the path of its `qz`.
Result<std::filesystem::path> unpack(const std::filesystem::path& archive, const std::filesystem::path& folder);
// Checks a file's SHA-256 against the first word of a checksum asset.
Result<void> verify_checksum(const std::filesystem::path& file, const std::string& checksum_text);

// The latest (or the requested) release downloaded, verified and installed.
Result<Outcome> download_and_install(const Context& ctx, const std::optional<SemVer>& requested, bool when_idle);

}  // namespace qz::update
