#pragma once
// Parser failures told the way a person would say them, with a tip when a word looks like a typo.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace qz::cli {

struct ParseFailure {
  std::string message;  // "--data-dir given twice"
  std::string tip;      // "a similar subcommand exists: 'serve'", or empty
};

// `failed` is the deepest command the parse reached; `root` the whole tree (what was left unmatched is
// collected from it).
ParseFailure describe_parse_error(const CLI::ParseError& error, const CLI::App& root, const CLI::App& failed);

// A word that names no subcommand of `app`.
ParseFailure unknown_subcommand(const CLI::App& app, std::string_view word);

// The candidate nearest to `word` when it is near enough to be a likely typo (a letter or two off, or
// `word` the start of it).
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace qz::cli
