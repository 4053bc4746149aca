#include "daemon/cli/help.hpp"

#include <CLI/CLI.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace qz::cli {
namespace {

using Row = std::pair<std::string, std::string>;  // left column, description

// Display width of UTF-8 text: one column per code point (the help texts hold no wide characters).
std::size_t columns(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// `text` as words laid out from column `at` on, each further line indented by `indent`.
void wrap(std::string& out, std::string_view text, std::size_t at, std::size_t indent, std::size_t width) {
  std::size_t col = at;
  bool line_has_words = false;
  while (!text.empty()) {
    auto space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (word.empty()) continue;
    std::size_t w = columns(word);
    if (line_has_words && col + 1 + w > width) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
      line_has_words = false;
    }
    if (line_has_words) {
      out += ' ';
      ++col;
    }
    out += word;
    col += w;
    line_has_words = true;
  }
}

void paragraph(std::string& out, std::string_view text, std::size_t width) {
  wrap(out, text, 0, 0, width);
  out += "\n";
}

// Rows of a section: names in a column, descriptions beside them; on a narrow page the descriptions go
// under their names.
void section(std::string& out, std::string_view title, const std::vector<Row>& rows, std::size_t width) {
  if (rows.empty()) return;
  out += "\n";
  out += title;
  out += ":\n";
  std::size_t left = 0;
  for (const auto& [name, _] : rows) left = std::max(left, columns(name));
  const std::size_t text_at = 2 + left + 2;
  const bool beside = text_at + 30 <= width;
  for (const auto& [name, desc] : rows) {
    out += "  " + name;
    if (desc.empty()) {
      out += "\n";
    } else if (beside) {
      out += std::string(text_at - 2 - columns(name), ' ');
      wrap(out, desc, text_at, text_at, width);
      out += "\n";
    } else {
      out += "\n" + std::string(10, ' ');
      wrap(out, desc, 10, 10, width);
      out += "\n";
    }
  }
}

std::string value_of(const CLI::Option& o) { return "<" + o.get_type_name() + ">"; }

}  // namespace

std::string option_name(const CLI::Option& o) {
  if (o.get_positional()) {
    std::string name = "<" + o.get_name(true, false) + ">";
    if (!o.get_required()) name = "[" + o.get_name(true, false) + "]";
    if (o.get_expected_max() > 1) name += "...";
    return name;
  }
  std::string name;
  for (const auto& s : o.get_snames()) name += "-" + s + ", ";
  for (const auto& l : o.get_lnames()) name += "--" + l + ", ";
  name.resize(name.size() - 2);
  if (o.get_type_size_max() > 0 && !o.get_type_name().empty()) name += " " + value_of(o);
  return name;
}

namespace {

bool generated(const CLI::App& app, const CLI::Option* o) {
  return o == app.get_help_ptr() || o == app.get_help_all_ptr() || o == app.get_version_ptr();
}

std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const auto* a = app.get_parent(); a != nullptr; a = a->get_parent()) path = a->get_name() + " " + path;
  return path;
}

}  // namespace

std::string usage_line(const CLI::App& app) {
  std::string line = "Usage: " + command_path(app) + " [OPTIONS]";
  for (const auto* o : app.get_options()) {
    if (o->get_required() && !o->get_positional()) line += " " + option_name(*o);
  }
  for (const auto* o : app.get_options()) {
    if (o->get_positional()) line += " " + option_name(*o);
  }
  if (!app.get_subcommands({}).empty()) line += " <COMMAND>";
  return line;
}

std::string help_page(const CLI::App& app, std::size_t width) {
  std::string out;
  paragraph(out, app.get_description(), width);
  out += "\n" + usage_line(app) + "\n";

  // Subcommands by group, in the order the groups first appear.
  std::vector<std::pair<std::string, std::vector<Row>>> groups;
  for (const auto* sub : app.get_subcommands({})) {
    std::string title = sub->get_group() == "Subcommands" ? "Commands" : sub->get_group();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == title; });
    if (it == groups.end()) it = groups.insert(groups.end(), {title, {}});
    it->second.emplace_back(sub->get_name(), sub->get_description());
  }
  for (const auto& [title, rows] : groups) section(out, title, rows, width);

  std::vector<Row> arguments, options;
  for (const auto* o : app.get_options()) {
    if (generated(app, o)) continue;
    (o->get_positional() ? arguments : options).emplace_back(option_name(*o), o->get_description());
  }
  if (const auto* h = app.get_help_ptr()) options.emplace_back(option_name(*h), "Print help");
  if (const auto* v = app.get_version_ptr()) options.emplace_back(option_name(*v), "Print version");
  section(out, "Arguments", arguments, width);
  section(out, "Options", options, width);
  return out;
}

std::size_t help_width(int fd) {
  winsize ws{};
  if (::isatty(fd) == 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return std::max<std::size_t>(ws.ws_col, 40);
}

}  // namespace qz::cli
