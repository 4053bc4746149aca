#include <set>

#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "adapters/checkpoint/store.hpp"
#include "support/log.hpp"

namespace qz::adapters::checkpoint {

namespace {

// Pass 0 lists the whole work tree; pass k lists only inside the directories seeded in pass k - 1.
constexpr int kLastPass = 32;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += quoted_text(item);
  }
  return out + "]";
}

}  // namespace

Result<std::string> Store::list_others(const std::vector<std::string>& pathspecs) const {
  sys::Command cmd = git(true);
  cmd.args.insert(cmd.args.end(), {"ls-files", "-z", "--others", "--exclude-standard", "--"});
  cmd.args.insert(cmd.args.end(), pathspecs.begin(), pathspecs.end());
  return run(cmd, std::nullopt, "ls-files --others");
}

// git reports a nested repository as one "dir/" entry and never looks inside. With an index entry under
// it (a seed) the directory counts as tracked, and the next listing names the files inside one by one,
// next-level nested repositories included.
Result<Untracked> Store::list_untracked(std::optional<Result<std::string>> first) const {
  Untracked out;
  std::set<std::string> seeded;
  std::vector<std::string> pathspecs;
  for (int pass = 0; pass <= kLastPass; ++pass) {
    Result<std::string> listing = pass == 0 && first ? std::move(*first) : list_others(pathspecs);
    QZ_TRY(auto listed, std::move(listing));
    std::vector<std::string> fresh;
    for (auto& entry : split_z(listed)) {
      if (!entry.ends_with('/')) out.files.push_back(std::move(entry));
      else if (seeded.contains(entry)) out.nested.push_back(std::move(entry));
      else fresh.push_back(std::move(entry));
    }
    if (fresh.empty()) break;
    if (pass == kLastPass) {
      out.nested.insert(out.nested.end(), fresh.begin(), fresh.end());
      break;
    }
    std::string records;
    for (const auto& dir : fresh) {
      std::string seed = dir + std::string(kNestedSeed);
      push_index_info(records, "100644 " + std::string(kEmptyBlob), seed);
      out.seeds.push_back(std::move(seed));
    }
    QZ_TRY_VOID(index_info(records));
    seeded.insert(fresh.begin(), fresh.end());
    pathspecs = std::move(fresh);
  }
  if (!out.nested.empty()) {
    const std::string dirs = quoted_list(out.nested);
    log::warn(kTarget, "checkpoint: nested repositories git won't index; not captured", {log::kv("dirs", dirs)});
  }
  return out;
}

}  // namespace qz::adapters::checkpoint
