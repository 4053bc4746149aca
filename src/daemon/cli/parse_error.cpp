#include "daemon/cli/parse_error.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <regex>

#include "daemon/cli/help.hpp"

namespace qz::cli {
namespace {

// Edit distance counting a swap of two neighbouring letters as one edit.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const auto* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const auto* o : app.get_options()) {
    for (const auto& l : o->get_lnames()) names.push_back("--" + l);
  }
  return names;
}

std::string times(std::size_t n) { return n == 2 ? "twice" : std::to_string(n) + " times"; }

// The first option of `app` that `pick` accepts, with the option `pick` pairs it with.
template <class Pick>
std::optional<std::pair<const CLI::Option*, const CLI::Option*>> find_pair(const CLI::App& app, Pick pick) {
  for (const auto* o : app.get_options()) {
    if (auto other = pick(o)) return std::make_pair(o, other);
  }
  return std::nullopt;
}

std::string long_name(const CLI::Option* o) { return o->get_name(false, false); }

ParseFailure unexpected(const CLI::App& failed, const std::string& word) {
  ParseFailure out{"unexpected argument '" + word + "'", ""};
  if (word.starts_with("-")) {
    auto eq = word.find('=');
    if (auto near = closest(word.substr(0, eq), option_names(failed)))
      out.tip = "a similar option exists: '" + *near + "'";
    return out;
  }
  if (!failed.get_subcommands({}).empty()) return unknown_subcommand(failed, word);
  return out;
}

}  // namespace

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  const std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 2);
  for (const auto& c : candidates) {
    std::size_t d = distance(word, c);
    bool near = d <= allowed || (word.size() >= 3 && c.starts_with(word));
    if (near && (!best || d < best_distance)) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

ParseFailure unknown_subcommand(const CLI::App& app, std::string_view word) {
  ParseFailure out{"unrecognized subcommand '" + std::string(word) + "'", ""};
  auto names = subcommand_names(app);
  std::erase(names, "help");
  if (auto near = closest(word, names)) out.tip = "a similar subcommand exists: '" + *near + "'";
  return out;
}

ParseFailure describe_parse_error(const CLI::ParseError& error, const CLI::App& root, const CLI::App& failed) {
  const std::string what = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    auto left = root.remaining(true);
    if (!left.empty()) return unexpected(failed, left.front());
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    for (const auto* o : failed.get_options()) {
      if (o->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw && o->count() > 1)
        return {long_name(o) + " given " + times(o->count()), ""};
    }
    static const std::regex missing(R"(^(\S+): \d+ required \S+ missing$)");
    std::smatch m;
    if (std::regex_match(what, m, missing)) {
      if (const auto* o = failed.get_option_no_throw(m[1].str())) return {option_name(*o) + " needs a value", ""};
    }
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    for (const auto* o : failed.get_options()) {
      if (o->get_required() && o->count() == 0) return {option_name(*o) + " is required", ""};
    }
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    auto pair = find_pair(failed, [](const CLI::Option* o) -> const CLI::Option* {
      if (o->count() == 0) return nullptr;
      for (const auto* other : o->get_excludes()) {
        if (other->count() > 0) return other;
      }
      return nullptr;
    });
    if (pair) return {long_name(pair->first) + " cannot be used with " + long_name(pair->second), ""};
  }
  if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
    auto pair = find_pair(failed, [](const CLI::Option* o) -> const CLI::Option* {
      if (o->count() == 0) return nullptr;
      for (const auto* other : o->get_needs()) {
        if (other->count() == 0) return other;
      }
      return nullptr;
    });
    if (pair) return {long_name(pair->first) + " can only be used with " + long_name(pair->second), ""};
  }
  return {what, ""};
}

}  // namespace qz::cli
