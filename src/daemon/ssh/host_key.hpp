#pragma once
// The machine's SSH host key, `ssh_host_ed25519_key` in the data dir: read in full at every `ssh.open`,
// made once (Ed25519, OpenSSH's unencrypted key format, owner-only) when it cannot be read. A file that
// reads but does not hold one OpenSSH private key is reported and left alone. Blocks on the file.

#include <filesystem>
#include <memory>

#include "daemon/ssh/server.hpp"
#include "support/error.hpp"

namespace qz::ssh {

// The key text; the error chain reads "reading {path}: ...", "writing {path}: ..." or "encoding the host
// key: ...".
Result<std::shared_ptr<const KeyText>> load_or_create_host_key(const std::filesystem::path& path);

}  // namespace qz::ssh
