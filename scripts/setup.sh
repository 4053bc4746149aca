#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running qz needs. Idempotent; run as root
# (or with sudo available). Later areas add their packages to PACKAGES below.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates python3
  libboost1.81-dev libboost-url1.81-dev libboost-regex1.81-dev libicu-dev
  nlohmann-json3-dev libsqlite3-dev libsodium-dev libssl-dev libcurl4-openssl-dev libssh-dev
  libcli11-dev libfmt-dev libspdlog-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  clang-14 libclang-rt-14-dev
  nodejs libsystemd0
  zsh ccache curl lld
  json-schema-test-suite
  libdtl-dev patch
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
done
# npm packs and installs small local packages in the tests. Some node builds bundle it; Debian's nodejs
# does not, and Debian's npm package would conflict with a bundling one.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# valijson is header-only, but its Debian package depends on every adapter's library (Qt, Poco, MariaDB...):
# take only its headers out of the downloaded package.
VALIJSON_DIR=/opt/qz-deps/valijson
if [ ! -f "$VALIJSON_DIR/include/valijson/validator.hpp" ]; then
  echo "setup: extracting valijson headers into $VALIJSON_DIR"
  tmp="$(mktemp -d)"
  chmod 755 "$tmp"
  (cd "$tmp" && $SUDO apt-get download -q libvalijson-dev && dpkg -x libvalijson-dev_*.deb x)
  $SUDO mkdir -p "$VALIJSON_DIR/include"
  $SUDO cp -r "$tmp/x/usr/include/valijson" "$VALIJSON_DIR/include/"
  rm -rf "$tmp"
fi

# The Claude Code CLI at the version the adapter's tests are written against, in a folder of its own (its
# bin folder is what the tests run; nothing is put on the system PATH). It pulls its native package.
CLAUDE_CODE_VERSION=2.1.328
CLAUDE_CODE_DIR=/opt/qz-deps/claude-code
if [ "$("$CLAUDE_CODE_DIR/node_modules/.bin/claude" --version 2>/dev/null | cut -d' ' -f1)" != "$CLAUDE_CODE_VERSION" ]; then
  echo "setup: installing @anthropic-ai/claude-code@$CLAUDE_CODE_VERSION into $CLAUDE_CODE_DIR"
  $SUDO mkdir -p "$CLAUDE_CODE_DIR"
  # Only its tests need it: without the registry (offline, a proxy this machine does not trust) the build
  # goes on and those tests say they were skipped.
  if ! $SUDO npm install --prefix "$CLAUDE_CODE_DIR" --no-audit --no-fund --loglevel=error \
    "@anthropic-ai/claude-code@$CLAUDE_CODE_VERSION"; then
    echo "setup: warning: could not install the Claude Code CLI; its tests (label claude_cli) will be skipped" >&2
  fi
fi

# The Codex CLI at the version the adapter's tests are written against (`codex app-server`), in a folder of
# its own (its bin folder is what the tests run; nothing is put on the system PATH). It pulls its native package.
CODEX_VERSION=0.171.0
CODEX_DIR=/opt/qz-deps/codex
if [ "$("$CODEX_DIR/node_modules/.bin/codex" --version 2>/dev/null | cut -d' ' -f2)" != "$CODEX_VERSION" ]; then
  echo "setup: installing @openai/codex@$CODEX_VERSION into $CODEX_DIR"
  $SUDO mkdir -p "$CODEX_DIR"
  if ! $SUDO npm install --prefix "$CODEX_DIR" --no-audit --no-fund --loglevel=error \
    "@openai/codex@$CODEX_VERSION"; then
    echo "setup: warning: could not install the Codex CLI; its tests (label codex_cli) will be skipped" >&2
  fi
fi

# OpenCode at the version the adapter's tests are written against, in a folder of its own (its bin folder
# is what the tests run; nothing is put on the system PATH). The package links its native binary.
OPENCODE_VERSION=1.19.5
OPENCODE_DIR=/opt/qz-deps/opencode
if [ "$("$OPENCODE_DIR/node_modules/.bin/opencode" --version 2>/dev/null)" != "$OPENCODE_VERSION" ]; then
  echo "setup: installing opencode-ai@$OPENCODE_VERSION into $OPENCODE_DIR"
  $SUDO mkdir -p "$OPENCODE_DIR"
  if ! $SUDO npm install --prefix "$OPENCODE_DIR" --no-audit --no-fund --loglevel=error \
    "opencode-ai@$OPENCODE_VERSION"; then
    echo "setup: warning: could not install opencode; its tests (label opencode_cli) will be skipped" >&2
  fi
fi

# The ACP SDK at the version the ACP adapter's tests are written against: their peers are small node agents
# built on its agent side (tests/acp_sdk). In a folder of its own; nothing goes on the system PATH.
ACP_SDK_VERSION=2.12.1
ACP_SDK_DIR=/opt/qz-deps/acp-sdk
if [ "$(node -p "require('$ACP_SDK_DIR/node_modules/@agentclientprotocol/sdk/package.json').version" 2>/dev/null)" != "$ACP_SDK_VERSION" ]; then
  echo "setup: installing @agentclientprotocol/sdk@$ACP_SDK_VERSION into $ACP_SDK_DIR"
  $SUDO mkdir -p "$ACP_SDK_DIR"
  if ! $SUDO npm install --prefix "$ACP_SDK_DIR" --no-audit --no-fund --loglevel=error \
    "@agentclientprotocol/sdk@$ACP_SDK_VERSION"; then
    echo "setup: warning: could not install the ACP SDK; the ACP adapter's tests (label acp_sdk) will be skipped" >&2
  fi
fi

# Boost 1.74's meta packages own /usr/include/boost too; both cannot be installed with 1.81.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: libboost-dev (1.74) is installed and clashes with Boost 1.81; remove it" >&2
  exit 1
fi
# The outside programs that the daemon and the tests run and a minimal Debian lacks (coreutils, grep and
# util-linux are always there): the installers' ownership checks run curl and npm; the daemon and the tests
# run git, node, npm, python3 (its tomllib) and the user's shell, zsh or bash.
absent=()
for prog in sh bash zsh curl git node npm python3; do
  command -v "$prog" >/dev/null 2>&1 || absent+=("$prog")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "setup: programs still missing after installing: ${absent[*]}" >&2
  exit 1
fi
echo "setup: all packages present"
