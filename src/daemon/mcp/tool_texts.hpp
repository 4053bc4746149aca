#pragma once
// The texts `qz mcp` shows agents: each tool's description in the two contract sets, the endings that set 1
// adds for chats and for outside agents, and the instructions of the initialize answer.

namespace qz::mcp::tool_texts {

extern const char* const kAgentsList2;
extern const char* const kAgentsList1;
extern const char* const kChatsList;
extern const char* const kDispatch2;
extern const char* const kDispatch1;
extern const char* const kDispatch1External;
extern const char* const kDispatch1Woken;
extern const char* const kSend2;
extern const char* const kSend1;
extern const char* const kWait1;
extern const char* const kWait1External;
extern const char* const kWait1Woken;
extern const char* const kWait2;
extern const char* const kRead2;
extern const char* const kRead1;
extern const char* const kCancel2;
extern const char* const kCancel1;
extern const char* const kInstructions1;
extern const char* const kInstructions2;
extern const char* const kInstructions3;
extern const char* const kInstructions4;
extern const char* const kInstructions5;

}  // namespace qz::mcp::tool_texts
