#include "daemon/ssh/host_key.hpp"

#include <libssh/libssh.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/fs.hpp"

namespace qz::ssh {

namespace {

// Wipes a libssh string buffer over its whole length before freeing it.
void free_wiped(char* text) {
  if (text == nullptr) return;
  explicit_bzero(text, std::strlen(text));
  ssh_string_free_char(text);
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

Result<std::shared_ptr<const KeyText>> parse(const std::filesystem::path& path, std::string text) {
  auto wipe = [&text] { explicit_bzero(text.data(), text.capacity()); };
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos) {
    wipe();
    return Error("not an OpenSSH private key").context("reading " + path.string());
  }
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  KeyPtr owned(key);
  if (rc != SSH_OK || key == nullptr) {
    wipe();
    return Error("the key does not parse").context("reading " + path.string());
  }
  auto out = std::make_shared<const KeyText>(text);
  wipe();
  return out;
}

}  // namespace

KeyText::~KeyText() { explicit_bzero(text_.data(), text_.capacity()); }

Result<std::shared_ptr<const KeyText>> load_or_create_host_key(const std::filesystem::path& path) {
  auto read = sys::read_file(path);
  if (read.ok()) {
    struct stat st {};
    // A private key that others can read is no longer the machine's alone.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      std::string text = std::move(*read);
      explicit_bzero(text.data(), text.capacity());
      return Error(std::string("the file is open to other users (mode ") + mode + "); make it owner-only (chmod 600)")
          .context("reading " + path.string());
    }
    return parse(path, std::move(*read));
  }
  ssh_key made = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &made) != SSH_OK || made == nullptr)
    return Error("no system randomness");
  KeyPtr key(made);
  char* encoded = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &encoded) != SSH_OK || encoded == nullptr)
    return Error("the library refused the key").context("encoding the host key");
  std::string text(encoded);
  free_wiped(encoded);
  if (text.empty() || text.back() != '\n') text += '\n';
  auto written = sys::write_private(path, text);
  if (!written.ok()) {
    explicit_bzero(text.data(), text.capacity());
    const int err = written.error().os_error();
    std::string why = err != 0 ? std::string(std::strerror(err)) : written.error().to_string();
    return Error(why).context("writing " + path.string());
  }
  auto out = std::make_shared<const KeyText>(text);
  explicit_bzero(text.data(), text.capacity());
  return out;
}

}  // namespace qz::ssh
