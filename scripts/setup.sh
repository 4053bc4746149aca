#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running qz needs. Idempotent; run as root
# (or with sudo available). Later areas add their packages to PACKAGES below.
#   setup.sh            everything
#   setup.sh packages   the Debian packages that building and running the daemon need
#   setup.sh harnesses  npm and the harness programs the tests run (after the packages)
set -euo pipefail

what="${1:-all}"
case "$what" in
  all | packages | harnesses) ;;
  *) echo "setup: unknown step '$what' (all, packages or harnesses)" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages() {
  PACKAGES=(
    build-essential g++ cmake ninja-build pkg-config git ca-certificates python3
    libboost1.81-dev libboost-url1.81-dev libboost-regex1.81-dev libicu-dev
    nlohmann-json3-dev libsqlite3-dev libsodium-dev libssl-dev libcurl4-openssl-dev
    libcli11-dev libfmt-dev libspdlog-dev libjemalloc-dev
    libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
    clang-14 libclang-rt-14-dev
    nodejs libsystemd0
    zsh ccache curl lld
    json-schema-test-suite
    libdtl-dev patch
    libvterm-dev less vim
    libfuse3-dev
    zlib1g-dev xz-utils openssl minisign systemd
    libssh-dev openssh-client openssh-sftp-server openssh-server
    gh python3-cryptography
    libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  )

  missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
  done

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

  # Boost 1.74's meta packages own /usr/include/boost too; both cannot be installed with 1.81.
  if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q "install ok installed"; then
    echo "setup: libboost-dev (1.74) is installed and clashes with Boost 1.81; remove it" >&2
    exit 1
  fi
  # The outside programs that the daemon and the tests run and a minimal Debian lacks (coreutils, grep and
  # util-linux are always there): the installers' ownership checks run curl; the daemon and the tests run git,
  # node, python3 (its tomllib) and the user's shell, zsh or bash. npm comes with the harness programs.
  absent=()
  for prog in sh bash zsh curl git node python3; do
    command -v "$prog" >/dev/null 2>&1 || absent+=("$prog")
  done
  if [ ${#absent[@]} -gt 0 ]; then
    echo "setup: programs still missing after installing: ${absent[*]}" >&2
    exit 1
  fi
}

harnesses() {
  # npm installs the harness programs, and the tests pack and install small local packages with it. Some node
  # builds bundle it; Debian's nodejs does not, and Debian's npm package (some 370 small packages, minutes to
  # unpack) would conflict with a bundling one.
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing npm"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends npm
  fi
  # The harness programs (and the ACP SDK) at the versions the adapters' tests are written against, each in a
  # folder of its own under /opt/qz-deps (their bin folders are what the tests run; nothing is put on the
  # system PATH). Only those tests need them: without the registry (offline, a proxy this machine does not
  # trust) the build goes on and those tests say they were skipped.
  # pin_npm PACKAGE VERSION DIR INSTALLED_VERSION LABEL
  pin_npm() {
    [ "$4" = "$2" ] && return 0
    echo "setup: installing $1@$2 into $3"
    $SUDO mkdir -p "$3"
    if ! $SUDO npm install --prefix "$3" --no-audit --no-fund --loglevel=error "$1@$2"; then
      echo "setup: warning: could not install $1; its tests (label $5) will be skipped" >&2
    fi
  }
  DEPS=/opt/qz-deps
  # Each package goes to a folder of its own, so the installs run side by side: the downloads (over 500 MB) and
  # the many small metadata requests overlap instead of queueing. npm's cache takes concurrent writers.
  pins=()
  pin_bg() { pin_npm "$@" & pins+=($!); }
  pin_bg @anthropic-ai/claude-code 2.1.328 "$DEPS/claude-code" \
    "$("$DEPS/claude-code/node_modules/.bin/claude" --version 2>/dev/null | cut -d' ' -f1)" claude_cli
  # `codex app-server`; it pulls its native package (about 315 MB).
  pin_bg @openai/codex 0.171.0 "$DEPS/codex" \
    "$("$DEPS/codex/node_modules/.bin/codex" --version 2>/dev/null | cut -d' ' -f2)" codex_cli
  # `opencode serve`; the package links its native binary.
  pin_bg opencode-ai 1.19.5 "$DEPS/opencode" \
    "$("$DEPS/opencode/node_modules/.bin/opencode" --version 2>/dev/null)" opencode_cli
  # The ACP adapter's test peers are small node agents built on the SDK's agent side (tests/acp_sdk).
  pin_bg @agentclientprotocol/sdk 2.12.1 "$DEPS/acp-sdk" \
    "$(node -p "require('$DEPS/acp-sdk/node_modules/@agentclientprotocol/sdk/package.json').version" 2>/dev/null)" acp_sdk
  # `qz mcp`'s tests drive it with the MCP SDK's own client (tests/mcp_sdk).
  pin_bg @modelcontextprotocol/sdk 1.32.2 "$DEPS/mcp-sdk" \
    "$(node -p "require('$DEPS/mcp-sdk/node_modules/@modelcontextprotocol/sdk/package.json').version" 2>/dev/null)" mcp_sdk

  # A QUIC client on another stack (quiche and BoringSSL, prebuilt for Linux x64) proves the P2P endpoint
  # (tests/quic_peer); 2.0.9 has no engines limit and its native part loads on Debian's Node.js 20.
  pin_bg @matrixai/quic 2.0.9 "$DEPS/matrixai-quic" \
    "$(node -p "require('$DEPS/matrixai-quic/node_modules/@matrixai/quic/package.json').version" 2>/dev/null)" quic_peer

  # The install tests' local npm registry, serving their test packages on 127.0.0.1 (releases from 6.9 on
  # ask for Node.js 22; Debian's nodejs is 20).
  pin_bg verdaccio 6.8.0 "$DEPS/verdaccio" \
    "$(node -p "require('$DEPS/verdaccio/node_modules/verdaccio/package.json').version" 2>/dev/null)" verdaccio

  for pid in "${pins[@]}"; do wait "$pid"; done
}

if [ "$what" != harnesses ]; then packages; fi
if [ "$what" != packages ]; then harnesses; fi
echo "setup: $what done"
