#include "adapters/checkpoint/loose.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::checkpoint {

namespace {

// git's own level for loose objects (core.looseCompression's default).
constexpr int kLooseLevel = Z_BEST_SPEED;

// SHA-1 looked up once: given EVP_sha1(), OpenSSL 3 fetches the implementation from its providers on every
// digest, which costs more than hashing a commit. Kept for the life of the process.
const EVP_MD* sha1_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
  }();
  return md;
}

std::optional<std::string> sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha1_md(), nullptr) != 1 || size != 20) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::filesystem::path object_path(const std::filesystem::path& git_dir, const std::string& id) {
  return git_dir / "objects" / id.substr(0, 2) / id.substr(2);
}

// The names our stores use; git judges any other.
bool is_plain_ref(std::string_view ref) {
  return ref.starts_with("refs/") && !ref.ends_with("/") && !ref.ends_with(".lock") &&
         ref.find("..") == std::string_view::npos && ref.find("/.") == std::string_view::npos &&
         ref.find("//") == std::string_view::npos;
}

// A new file at `path`, whole at once; its missing folders are made (owner-only) once the first try finds
// them missing, which is rare: objects and refs mostly go into folders that exist.
Result<sys::Placed> place_in_folders(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto placed = sys::place_new_file(path, bytes, mode);
  if (placed.ok() || placed.error().os_error() != ENOENT) return placed;
  QZ_TRY_VOID(sys::create_private_dirs(path.parent_path()));
  return sys::place_new_file(path, bytes, mode);
}

// The object as one zlib stream. Its window is no larger than the object: a commit of a few hundred bytes
// would otherwise have zlib set up and clear some 256 KiB of state, which costs more than the rest of
// writing it. Any window reads back the same (the stream's header names it).
bool deflate_object(const std::string& framed, std::vector<unsigned char>& packed) {
  // One call takes the whole object: its sizes must fit zlib's counters (an object of gigabytes is git's).
  if (framed.size() > std::numeric_limits<uInt>::max() / 2) return false;
  int window_bits = 9;  // the smallest window zlib deflates with (it takes 8 as 9)
  while (window_bits < MAX_WBITS && (std::size_t{1} << window_bits) < framed.size()) ++window_bits;
  const int mem_level = std::max(1, window_bits - 7);  // 8, zlib's default, for the largest window
  z_stream z{};
  if (deflateInit2(&z, kLooseLevel, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  packed.resize(deflateBound(&z, static_cast<uLong>(framed.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(framed.data()));
  z.avail_in = static_cast<uInt>(framed.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  packed.resize(z.total_out);
  deflateEnd(&z);
  return done;
}

// The compressed object in a new file of its folder, linked in as `final`.
bool place(const std::filesystem::path& final, const std::string& framed) {
  std::vector<unsigned char> packed;
  if (!deflate_object(framed, packed)) return false;
  // Made unnamed and named once whole: no temporary name to add and take away again. Another writer may
  // have put the same object there meanwhile: its bytes are the same.
  const std::string_view bytes(reinterpret_cast<const char*>(packed.data()), packed.size());
  auto placed = place_in_folders(final, bytes, 0400);
  if (!placed.ok()) return false;
  if (*placed != sys::Placed::unsupported) return true;
  // Without unnamed files: a temporary name, made where the platform may not have looked for the folder.
  const std::filesystem::path dir = final.parent_path();
  if (!sys::create_private_dirs(dir).ok()) return false;
  std::string name = (dir / "tmp_obj_XXXXXX").native();
  sys::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return false;
  const bool written = ::fchmod(fd.get(), 0400) == 0 && sys::write_all(fd.get(), bytes).ok();
  const bool closed = ::close(fd.release()) == 0;
  // Another writer may have put the same object there meanwhile: its bytes are the same.
  const bool linked = written && closed && (::link(name.c_str(), final.c_str()) == 0 || errno == EEXIST);
  ::unlink(name.c_str());
  return linked;
}

}  // namespace

bool is_object_id(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> write_loose_object(const std::filesystem::path& git_dir, const ConfigFile& config,
                                              std::string_view type, std::string_view body) {
  // A store made for another object format says so in its configuration (extensions.objectFormat).
  if (config.mentions({"objectformat"})) return std::nullopt;
  std::string framed = std::string(type) + " " + std::to_string(body.size());
  framed.push_back('\0');
  framed.append(body);
  auto id = sha1_hex(framed);
  if (!id) return std::nullopt;
  const std::filesystem::path final = object_path(git_dir, *id);
  // As git does for an object it finds: its time is renewed, so that no pruning takes it for an old one.
  if (::utimensat(AT_FDCWD, final.c_str(), nullptr, 0) == 0) return id;
  // The folder is made only when it turns out to be missing: most objects go into one that exists.
  if (!place(final, framed)) return std::nullopt;
  return id;
}

bool write_loose_refs(const std::filesystem::path& git_dir, const ConfigFile& config,
                      const std::vector<std::pair<std::string, std::string>>& refs) {
  // Reflogs and other ref storage are git's to keep; so are ids we can't see as loose objects.
  if (refs.empty() || config.mentions({"logallrefupdates", "refstorage", "objectformat"})) return false;
  bool all_new = true;
  for (const auto& [ref, id] : refs) {
    struct stat st {};
    if (!is_plain_ref(ref) || !is_object_id(id) || ::stat(object_path(git_dir, id).c_str(), &st) != 0) return false;
    if (::lstat((git_dir / "logs" / ref).c_str(), &st) == 0) return false;
    if (::lstat((git_dir / ref).c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return false;
      all_new = false;
    } else if (errno != ENOENT) {
      all_new = false;
    }
    // A lock present is honoured below, as git would.
    if (all_new && ::lstat((git_dir / (ref + ".lock")).c_str(), &st) == 0) all_new = false;
  }
  // The refs of a label's first snapshot are new: each is named whole at once, in the order the renames
  // below go, with no lock file to make and rename. Where that can't be done, the rest take locks.
  std::size_t left = refs.size();
  while (all_new && left > 0) {
    const std::filesystem::path path = git_dir / refs[left - 1].first;
    const std::string line = refs[left - 1].second + "\n";
    auto placed = place_in_folders(path, line, 0600);
    // One made meanwhile is git's to update.
    if (!placed.ok() || *placed == sys::Placed::exists) return false;
    if (*placed == sys::Placed::unsupported) break;
    --left;
  }
  std::vector<std::filesystem::path> locks;
  auto drop_locks = [&locks] {
    for (const auto& lock : locks) ::unlink(lock.c_str());
    return false;
  };
  for (std::size_t i = 0; i < left; ++i) {
    const auto& [ref, id] = refs[i];
    const std::filesystem::path path = git_dir / ref;
    if (!sys::create_private_dirs(path.parent_path()).ok()) return drop_locks();
    std::filesystem::path lock = path;
    lock += ".lock";
    sys::Fd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return drop_locks();
    locks.push_back(lock);
    const std::string line = id + "\n";
    const bool written = ::fchmod(fd.get(), 0600) == 0 && sys::write_all(fd.get(), line).ok();
    if (::close(fd.release()) != 0 || !written) return drop_locks();
  }
  for (std::size_t i = left; i-- > 0;) {
    if (::rename(locks[i].c_str(), (git_dir / refs[i].first).c_str()) != 0) {
      locks.resize(i + 1);
      return drop_locks();
    }
  }
  return true;
}

}  // namespace qz::adapters::checkpoint
