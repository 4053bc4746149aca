/*
 * Checks how a collaboration error becomes the code and message an RPC client sees. Each error is
 * built by a CollabError factory, passed to to_rpc and compared on both parts, so a changed number
 * or wording fails here. Errors from the engine take the same path, with the code chosen by their
 * kind.
 */
#include "daemon/rpc/collab/error.hpp"

#include <gtest/gtest.h>

namespace qz::rpc::collab {
namespace {

using qz::collab::CollabError;

using K = engine::EngineError::Kind;

TEST(CollabErrorTest, EveryKindTurnsIntoItsCodeAndText) {
  struct Case {
    CollabError error;
    std::int64_t code;
    std::string message;
  };
  // Different factories can share a code: `unknown` and an engine NotFound both give -32001, while
  // `internal` and an engine Internal both give -32000. `carried` keeps the number it was handed,
  // here -32099.
  const Case cases[] = {
      {CollabError::disabled(), -32030, "collaboration is off in Options"},
      {CollabError::hop_limit("too many hops"), -32033, "too many hops"},
      {CollabError::forbidden("you can't read `m/s`"), -32034, "you can't read `m/s`"},
      {CollabError::limit_reached("60 messages an hour"), -32035, "60 messages an hour"},
      {CollabError::wait_busy(), -32036,
       "another wait is already receiving this caller's messages; read and send still work"},
      {CollabError::archived("chat archived"), -32037, "chat archived"},
      {CollabError::request_conflict("reused"), -32038, "reused"},
      {CollabError::unknown("unknown session s-1"), -32001, "unknown session s-1"},
      {CollabError::invalid_params("bad"), -32602, "bad"},
      {CollabError::engine(engine::EngineError{K::NotFound, "nf"}), -32001, "nf"},
      {CollabError::engine(engine::EngineError{K::InvalidParams, "ip"}), -32602, "ip"},
      {CollabError::engine(engine::EngineError{K::NoLiveProcess, "nl"}), -32002, "nl"},
      {CollabError::engine(engine::EngineError{K::Orphaned, "or"}), -32003, "or"},
      {CollabError::engine(engine::EngineError{K::Unsupported, "un"}), -32004, "un"},
      {CollabError::engine(engine::EngineError{K::Internal, "in"}), -32000, "in"},
      {CollabError::carried(-32099, "peer said no"), -32099, "peer said no"},
      {CollabError::internal("boom"), -32000, "boom"},
  };
  for (const auto& c : cases) {
    const auto rpc = to_rpc(c.error);
    EXPECT_EQ(rpc.code, c.code) << c.error.debug();
    EXPECT_EQ(rpc.message, c.message) << c.error.debug();
  }
}

TEST(CollabErrorTest, EngineErrorsKeepTheirKindThroughAQzError) {
  // The helper sets the kind here instead of the test naming it. The code -32003 proves that
  // Orphaned survived, since Internal would have given -32000.
  const auto e = CollabError::engine(engine::orphaned("the chat's folder is gone"));
  EXPECT_EQ(to_rpc(e), (wire::RpcError{-32003, "the chat's folder is gone"}));
}

}  // namespace
}  // namespace qz::rpc::collab
