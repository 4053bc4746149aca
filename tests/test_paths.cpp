// Copied into each test program's build as its own source, compiled with the paths that program's build
// names (QZ_PATH_...): the one source whose flags hold them (tests/test_paths.hpp).
#include "test_paths.hpp"

namespace qz::test_paths {
#ifdef QZ_PATH_SOURCE_DIR
const char* source_dir() { return QZ_PATH_SOURCE_DIR; }
#endif
#ifdef QZ_PATH_BINARY_DIR
const char* binary_dir() { return QZ_PATH_BINARY_DIR; }
#endif
#ifdef QZ_PATH_EXECUTABLE
const char* executable() { return QZ_PATH_EXECUTABLE; }
#endif
#ifdef QZ_PATH_FAKE_HARNESS
const char* fake_harness() { return QZ_PATH_FAKE_HARNESS; }
#endif
#ifdef QZ_PATH_SERVE_ATTACHED
const char* serve_attached() { return QZ_PATH_SERVE_ATTACHED; }
#endif
#ifdef QZ_PATH_NEXT_EXECUTABLE
const char* next_executable() { return QZ_PATH_NEXT_EXECUTABLE; }
#endif
#ifdef QZ_PATH_NEXT_VERSION
const char* next_version() { return QZ_PATH_NEXT_VERSION; }
#endif
#ifdef QZ_PATH_CLAUDE_CLI
const char* claude_cli() { return QZ_PATH_CLAUDE_CLI; }
#endif
#ifdef QZ_PATH_CODEX_CLI
const char* codex_cli() { return QZ_PATH_CODEX_CLI; }
#endif
#ifdef QZ_PATH_CODEX_MCP_SERVER
const char* codex_mcp_server() { return QZ_PATH_CODEX_MCP_SERVER; }
#endif
#ifdef QZ_PATH_OPENCODE_CLI
const char* opencode_cli() { return QZ_PATH_OPENCODE_CLI; }
#endif
#ifdef QZ_PATH_MCP_SDK
const char* mcp_sdk() { return QZ_PATH_MCP_SDK; }
#endif
#ifdef QZ_PATH_MCP_CLIENT
const char* mcp_client() { return QZ_PATH_MCP_CLIENT; }
#endif
#ifdef QZ_PATH_ACP_SDK
const char* acp_sdk() { return QZ_PATH_ACP_SDK; }
#endif
#ifdef QZ_PATH_ACP_AGENT
const char* acp_agent() { return QZ_PATH_ACP_AGENT; }
#endif
#ifdef QZ_PATH_QUIC_PEER
const char* quic_peer() { return QZ_PATH_QUIC_PEER; }
#endif
#ifdef QZ_PATH_QUIC_CLIENT
const char* quic_client() { return QZ_PATH_QUIC_CLIENT; }
#endif
}  // namespace qz::test_paths
