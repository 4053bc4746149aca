// Where a test program finds the programs and files it starts. Each test program gets the values in one
// generated source of its own (cmake/qz.cmake), not in every source's compile flags, so its other sources
// compile the same in any checkout and compiler caches share them. Force-included into every test source.
#pragma once

namespace qz::test_paths {
// Each is defined only in the programs whose build names it.
const char* source_dir();
const char* binary_dir();
const char* executable();
const char* fake_harness();
const char* serve_attached();
const char* next_executable();
const char* next_version();
const char* claude_cli();
const char* codex_cli();
const char* codex_mcp_server();
const char* opencode_cli();
const char* mcp_sdk();
const char* mcp_client();
const char* acp_sdk();
const char* acp_agent();
const char* quic_peer();
const char* quic_client();
}  // namespace qz::test_paths

#define QZ_SOURCE_DIR (::qz::test_paths::source_dir())
#define QZ_BINARY_DIR (::qz::test_paths::binary_dir())
#define QZ_EXECUTABLE (::qz::test_paths::executable())
#define QZ_FAKE_HARNESS (::qz::test_paths::fake_harness())
#define QZ_SERVE_ATTACHED (::qz::test_paths::serve_attached())
#define QZ_NEXT_EXECUTABLE (::qz::test_paths::next_executable())
#define QZ_NEXT_VERSION (::qz::test_paths::next_version())
#define QZ_CLAUDE_CLI (::qz::test_paths::claude_cli())
#define QZ_CODEX_CLI (::qz::test_paths::codex_cli())
#define QZ_CODEX_MCP_SERVER (::qz::test_paths::codex_mcp_server())
#define QZ_OPENCODE_CLI (::qz::test_paths::opencode_cli())
#define QZ_MCP_SDK (::qz::test_paths::mcp_sdk())
#define QZ_MCP_CLIENT (::qz::test_paths::mcp_client())
#define QZ_ACP_SDK (::qz::test_paths::acp_sdk())
#define QZ_ACP_AGENT (::qz::test_paths::acp_agent())
#define QZ_QUIC_PEER (::qz::test_paths::quic_peer())
#define QZ_QUIC_CLIENT (::qz::test_paths::quic_client())
