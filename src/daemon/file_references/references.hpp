#pragma once
// file_references/: files named in prompts, checked and lowered for harnesses, and their search.
//
// File references of prompts and steers: checked against the chat's workspace and lowered to "@" mentions
// of the file's canonical path, the only form harnesses take. Refusals are plain texts the caller returns
// to the client as invalid parameters.
//
// Blocking: every call that takes a path resolves it on the file system; call them where blocking is allowed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/items.hpp"
#include "support/error.hpp"

namespace qz::file_references {

// The canonical path of an existing directory: "{path}: {error}" when it cannot be resolved,
// "{canonical path}: not a directory" when it is something else.
Result<std::filesystem::path> canonical_dir(std::string_view path);

// The directories a chat's file references are checked against, both canonical. A reference may name
// `alternate` as its workspace; its file is still looked up under `root`.
struct ResolvedWorkspace {
  std::filesystem::path root;
  std::optional<std::filesystem::path> alternate;  // never equal to root

  static Result<ResolvedWorkspace> make(std::string_view root, std::optional<std::string_view> alternate);
};

// The canonical path of the regular file `path` (relative, no traversal) under the workspace, after the
// reference's `workspace_path` was found to be the chat's.
Result<std::filesystem::path> validate_reference(const ResolvedWorkspace& workspace, std::string_view workspace_path,
                                                 std::string_view path);

// "@/a/b", or "@\"/a b\"" (backslashes and quotes escaped) when the path holds white space, '"' or '\'.
std::string format_reference(std::string_view path_bytes);

struct LoweredSteer {
  std::string text;                                   // what the harness is sent
  std::vector<protocol::items::ContentBlock> blocks;  // what the chat logs: the text, then the references
};

// Lowers a steer's text and reference blocks; the first refusal refuses the whole steer.
Result<LoweredSteer> lower_steer(const std::optional<ResolvedWorkspace>& workspace, const std::string& text,
                                 const std::vector<protocol::items::ContentBlock>& references);

}  // namespace qz::file_references
