/*
 * Runs a row's detection script and turns its output into a HarnessStatus. detect_def runs the
 * script and hands the text to from_output, which finds the row's line, starts from base and
 * applies the minimum-version rules last, since they may overrule the script's "found". A run
 * without a usable line ends in undetected, so callers get a record instead of an error.
 */
#include "daemon/harness/status/status.hpp"

#include <utility>
#include <vector>

#include "adapters/agents/def.hpp"
#include "daemon/harness/status/script.hpp"
#include "daemon/harness/status/version.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"

namespace qz::harness_status {
namespace {

bool can_uninstall(const adapters::HarnessDef& def) {
  for (const auto& i : def.installers)
    if (!i.owns.empty()) return true;
  return false;
}

// Fills in what the table alone knows; the detected fields keep their defaults for the caller to
// set. def is a borrowed pointer, so the row must outlive the status.
HarnessStatus base(const adapters::HarnessDef& def) {
  HarnessStatus s;
  s.harness = std::string(def.id);
  if (def.subscription_url) s.subscription_url = std::string(*def.subscription_url);
  s.label = std::string(def.display_name);
  s.can_uninstall = can_uninstall(def);
  s.def = &def;
  return s;
}

// The lowest-version rules: a build too old for ACP sessions counts as not installed.
void apply_min_versions(const adapters::HarnessDef& def, HarnessStatus& s, const std::string& bin) {
  if (!s.installed || def.min_versions.empty()) return;
  const std::string version = s.version.value_or("");
  const adapters::setup::MinVersion* rule = nullptr;
  // The first rule whose prefix starts the version decides, so the order of min_versions matters:
  // a rule with an empty prefix matches any version and hides those after it.
  for (const auto& r : def.min_versions)
    if (version.rfind(std::string(r.prefix), 0) == 0) {
      rule = &r;
      break;
    }
  if (rule == nullptr) return;
  const std::string program(def.program);
  const std::string minimum(rule->min);
  // Only a rule with an empty prefix gets here, because an empty version starts with no other.
  if (version.empty()) {
    s.installed = false;
    s.detail = "found " + bin + " but `" + program +
               " --version` printed nothing (it fails to run here); ACP sessions need " + minimum +
               " or newer — install a current build (" + s.detail + ")";
    return;
  }
  auto have = version_key(version);
  auto need = version_key(minimum);
  // An unreadable version isn't held against the program: installed stays as it was and detail
  // says the check wasn't made.
  if (!have || !need) {
    s.detail +=
        "; could not read a version from `" + program + " --version` to check the ACP minimum (" + minimum + ")";
    return;
  }
  if (compare(*have, *need) < 0) {
    s.installed = false;
    const std::string middle = rule->reason ? " — " + std::string(*rule->reason) + " —" : "";
    // The old detail is read before the assignment replaces it, which keeps the script's own text
    // in the closing brackets.
    s.detail = "found " + bin + " (" + version + ")" + middle + " but ACP sessions need " + minimum +
               " or newer — install a current build (if an older copy stays earlier on PATH, sessions still get it) (" +
               s.detail + ")";
    return;
  }
  if (rule->reason) s.detail += "; " + bin + " is " + std::string(*rule->reason);
}

}  // namespace

std::vector<SignInMethod> sign_in_methods(const HarnessStatus& s) {
  std::vector<SignInMethod> out;
  if (s.def == nullptr) return out;
  for (const auto& m : s.def->auth_methods) {
    SignInMethod one{std::string(m.id), m.login, std::string(m.label), std::string(m.hint), std::nullopt, std::nullopt};
    if (m.secret_label) one.secret_label = std::string(*m.secret_label);
    if (m.command) one.command = std::string(*m.command);
    out.push_back(std::move(one));
  }
  return out;
}

HarnessStatus undetected(std::string_view id, std::string detail) {
  HarnessStatus s;
  if (const auto* def = adapters::agents::find(id)) s = base(*def);
  else s.harness = std::string(id);
  s.installed = false;
  s.undetermined = true;
  s.auth = "unknown";
  s.detail = std::move(detail);
  return s;
}

HarnessStatus from_output(const adapters::HarnessDef& def, std::string_view out) {
  const std::string decoded = text::lossy_utf8(out);
  // A login profile may print text of its own; lines without six fields or with another id are
  // passed over, and the first match wins.
  for (std::string_view line : ::qz::text::split(decoded, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = ::qz::text::split(line, '\t');
    if (fields.size() != 6 || fields[0] != def.id) continue;
    HarnessStatus s = base(def);
    s.installed = fields[1] == "1";
    const std::string version(text::trim(fields[2]));
    if (!version.empty()) s.version = version;
    // Any other word becomes "unknown", which keeps auth to its three values.
    s.auth = (fields[3] == "yes" || fields[3] == "no" || fields[3] == "unknown") ? std::string(fields[3]) : "unknown";
    s.detail = std::string(fields[4]);
    apply_min_versions(def, s, std::string(fields[5]));
    return s;
  }
  return undetected(def.id, "detection produced no output for this harness");
}

HarnessStatus detect_def(const adapters::HarnessDef& def, std::chrono::milliseconds limit) {
  sys::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-lc", std::string(detect_script(def))};
  cmd.new_session = true;
  sys::RunLimits limits;
  limits.deadline = limit;
  auto ran = sys::run_command(cmd, std::nullopt, limits);
  if (!ran.ok()) return undetected(def.id, "could not run harness detection: " + ran.error().message());
  if (ran->timed_out)
    return undetected(def.id, "detection timed out after " + std::to_string(limit.count() / 1000) +
                                  "s (the login shell or `" + std::string(def.program) + " --version` was too slow)");
  // The script's exit status isn't looked at: a usable row counts even if the shell ended with an
  // error.
  return from_output(def, ran->out);
}

}  // namespace qz::harness_status
