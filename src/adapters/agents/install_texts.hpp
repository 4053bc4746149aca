#pragma once
// The shell texts of the install channels, built by the preprocessor so that every row stays a constant.
// Internal to the agent modules (and the tests that run these texts).

#include "adapters/setup/install.hpp"

// A vendor's installer script is fetched over HTTPS only (redirects included) into a temporary file, and run
// only once curl has fetched all of it: a script cut off mid-way is never run. The file is removed on exit.
#define QZ_HTTPS_ONLY "--proto =https --proto-redir =https"
#define QZ_FETCH_AND_RUN(fetch, run) \
  "(T=\"$(mktemp)\" || exit 1; trap 'rm -f \"$T\"' EXIT; " fetch " -o \"$T\" && " run " \"$T\")"
#define QZ_CURL_SCRIPT(url, run) QZ_FETCH_AND_RUN("curl -fsSL " QZ_HTTPS_ONLY " " url, run)

// The npm channel: the program on the search path is a link into that package of a global npm tree that has
// its own npm, and that npm removes it.
#define QZ_NPM_INSTALLER_AS(spec, pkg, cmd)                                            \
  ::qz::adapters::setup::Installer {                                                   \
    "npm", "npm install -g " spec,                                                     \
        "B=\"$(command -v " cmd ")\" && readlink \"$B\" | grep -q \"node_modules/" pkg \
        "/\" && [ -x \"$(dirname \"$B\")/npm\" ]",                                     \
        "PATH=\"$(dirname \"$(command -v " cmd ")\"):$PATH\" npm uninstall -g " pkg    \
  }
#define QZ_NPM_INSTALLER(pkg, cmd) QZ_NPM_INSTALLER_AS(pkg, pkg, cmd)

#define QZ_BREW_CASK(name)                                                                                       \
  ::qz::adapters::setup::Installer {                                                                             \
    "brew", "brew install --cask " name, "command -v brew >/dev/null 2>&1 && brew list --cask --versions " name, \
        "brew uninstall --cask " name                                                                            \
  }
#define QZ_BREW_FORMULA(name)                                                                      \
  ::qz::adapters::setup::Installer {                                                               \
    "brew", "brew install " name, "command -v brew >/dev/null 2>&1 && brew list --versions " name, \
        "brew uninstall " name                                                                     \
  }

// The end of every detection fragment: the row's line through the script's `emit`.
#define QZ_EMIT(id) "emit " id " 1 \"$VER\" \"$A\" \"$D$LOC\"\n"
