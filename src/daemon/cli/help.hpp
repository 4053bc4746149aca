#pragma once
// The help pages and usage lines of the command tree, written from the parser's definition and wrapped to
// the width they are shown at.

#include <cstddef>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace qz::cli {

// How help and messages name an option: "--data-dir <DATA_DIR>", "-h, --help", "<HOST_ID>", "[COMMAND]...".
std::string option_name(const CLI::Option& option);

// "Usage: qz serve [OPTIONS]": the full command path, then its required options and arguments.
std::string usage_line(const CLI::App& app);

// The whole help page of `app`, lines at most `width` columns where the words allow.
std::string help_page(const CLI::App& app, std::size_t width);

// The width of the terminal on `fd`; 80 when it is not a terminal.
std::size_t help_width(int fd);

}  // namespace qz::cli
