// Review chats and the review-delivery state machine with its refusals.

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/db/fixture.hpp"
#include "protocol/session.hpp"

namespace qz::core::db {
namespace {

using testing::DbTest;

// Walks review deliveries through claim, accept, finish and release, checking after each step both
// the returned result and the rows read over the raw connection. The shared state is a draft's
// delivery_id: a claim sets it, a release clears it, and a finish deletes the drafts that carry
// it. Finish needs an accepted delivery, while release works only before acceptance. Each test
// starts with unclaimed drafts a, b and c in chat "s" and one named other in chat "s2".
class ReviewTest : public DbTest {
 protected:
  // The base set-up comes first because the lines below already use its sessions_ and raw_. Chat
  // "s" gets a session row since finishing a delivery writes the watermark there; "s2" gets none
  // here.
  void SetUp() override {
    DbTest::SetUp();
    protocol::session::SessionMeta m;
    m.id = "s";
    m.host_id = "local";
    m.workspace_path = "/r";
    ASSERT_TRUE(sessions_->upsert_session(m).ok());
    for (const char* d : {"a", "b", "c"}) draft(d, "s");
    draft("other", "s2");
  }
  // Inserts by plain SQL, so neither argument may contain a single quote. Leaving out delivery_id
  // makes the draft pending, and the fixed created_at of 1 means drafts made here are listed by id
  // among themselves.
  void draft(const std::string& id, const std::string& chat) {
    raw_->exec("INSERT INTO review_draft (id, session_id, checkout, line_start, line_end, side, excerpt, body, "
               "created_at) VALUES ('" +
               id + "', '" + chat + "', 'co', 1, 2, 'new', 'x', 'fix', 1)");
  }
  // Shows every draft of every chat in one string, with '-' for a NULL delivery_id: a claimed by
  // d1 beside a free c reads "a=d1,c=-". The inner query supplies the id order, and the outer
  // IFNULL turns an empty table into an empty string.
  std::string claimed() {
    return raw_->one("SELECT IFNULL(GROUP_CONCAT(id || '=' || IFNULL(delivery_id, '-')), '') FROM (SELECT * FROM "
                     "review_draft ORDER BY id)");
  }
  const qz::protocol::review::ReviewSendResult kResult{};
};

TEST_F(ReviewTest, ClaimIsAllOrNothing) {
  // With b gone, the claim below names one draft that exists and one that does not. The valid one
  // must stay free and no delivery row may remain.
  ASSERT_TRUE(reviews_->delete_review_draft("b").ok());
  auto r = reviews_->claim_review_delivery("s", "d1", 10, "msg", {"a", "b"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "review drafts changed while claiming the delivery; retry");
  EXPECT_EQ(claimed(), "a=-,c=-,other=-");
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM review_delivery"), "0");

  // Listed twice, or another chat's draft: refused the same way.
  EXPECT_FALSE(reviews_->claim_review_delivery("s", "d1", 10, "msg", {"a", "a"}).ok());
  EXPECT_FALSE(reviews_->claim_review_delivery("s", "d1", 10, "msg", {"other"}).ok());
  // A watermark beyond the signed range writes nothing.
  EXPECT_FALSE(reviews_->claim_review_delivery("s", "d1", ~std::uint64_t{0}, "msg", {"a"}).ok());
  // Draft a was listed in two of the three refused claims, so a partly applied claim would show up
  // here as a=d1.
  EXPECT_EQ(claimed(), "a=-,c=-,other=-");

  // Reusing d1 also proves that the refused claims left no delivery row behind, since that row
  // would now cause a key violation.
  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d1", 10, "msg", {"a"}).ok());
  EXPECT_EQ(claimed(), "a=d1,c=-,other=-");
  // The same id in the same chat is a key violation; in another chat it is fine.
  auto dup = reviews_->claim_review_delivery("s", "d1", 10, "msg", {"c"});
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().to_string();
  // The failure came from the delivery's key, yet c, which was free to claim, must not stay tied
  // to d1.
  EXPECT_EQ(claimed(), "a=d1,c=-,other=-");
  EXPECT_TRUE(reviews_->claim_review_delivery("s2", "d1", 10, "msg", {"other"}).ok());
  // An empty list makes a delivery that claims nothing.
  EXPECT_TRUE(reviews_->claim_review_delivery("s", "empty", 1, "m", {}).ok());
}

// Follows one delivery through its whole life and tries each step out of turn. The steps build on
// each other, so moving one changes what the later checks see.
TEST_F(ReviewTest, AcceptFinishAndReleaseRefusals) {
  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d1", 40, "msg", {"a", "b"}).ok());
  // Finishing before accepting: no row.
  auto early = reviews_->finish_review_delivery("s", "d1");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "Query returned no rows");
  EXPECT_EQ(claimed(), "a=d1,b=d1,c=-,other=-");

  ASSERT_TRUE(reviews_->accept_review_delivery("s", "d1", kResult).ok());
  // The second accept carries a different result, so the reads below can tell that the first one
  // was kept.
  auto again = reviews_->accept_review_delivery("s", "d1", qz::protocol::review::ReviewSendResult{"t", true});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "review delivery is absent or already accepted");
  EXPECT_EQ(*reviews_->review_delivery("s", "d1"), (std::optional<ReviewDelivery>(ReviewDelivery{40, "msg", kResult})));
  EXPECT_EQ(raw_->one("SELECT result FROM review_delivery WHERE id = 'd1'"), R"({"turn_id":null,"steered":false})");
  auto rel = reviews_->release_review_delivery("s", "d1");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().message(), "review delivery is absent or already accepted");
  // An accepted delivery stays on the unfinished list until it is finished; the refused release
  // did not take it off.
  EXPECT_EQ(*reviews_->unfinished_review_deliveries("s"), std::vector<std::string>{"d1"});

  // A claimed draft deleted by id goes; finishing removes the rest and raises the watermark.
  EXPECT_TRUE(*reviews_->delete_review_draft("b"));
  EXPECT_FALSE(*reviews_->delete_review_draft("b"));
  // The chat's watermark is put above the delivery's own 40. Finishing may only raise it, so the
  // larger of 55 and 40 is kept and returned.
  ASSERT_TRUE(sessions_->set_session_column(SessionColumn::reviewed_seq, "s", 55).ok());
  EXPECT_EQ(*reviews_->finish_review_delivery("s", "d1"), std::optional<std::int64_t>(55));
  EXPECT_EQ(claimed(), "c=-,other=-");
  EXPECT_TRUE(reviews_->unfinished_review_deliveries("s")->empty());
  // Finishing again changes nothing and reports the current value.
  draft("late", "s");
  // Ties a new draft to the finished delivery by hand. If a repeated finish deleted by delivery_id
  // again, this draft would be lost.
  raw_->exec("UPDATE review_draft SET delivery_id = 'd1' WHERE id = 'late'");
  EXPECT_EQ(*reviews_->finish_review_delivery("s", "d1"), std::optional<std::int64_t>(55));
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM review_draft WHERE id = 'late'"), "1");

  // Absent deliveries.
  EXPECT_FALSE(reviews_->accept_review_delivery("s", "nope", kResult).ok());
  EXPECT_FALSE(reviews_->release_review_delivery("s", "nope").ok());
  // Reading an absent delivery succeeds with no value, unlike accepting or releasing one, which
  // fails.
  EXPECT_EQ(*reviews_->review_delivery("s", "nope"), std::nullopt);
}

// The new session has no watermark yet, so the first finish stores the delivery's 40 as it is.
TEST_F(ReviewTest, FinishSetsANullWatermarkAndRefusesADeletedChat) {
  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d1", 40, "msg", {"a"}).ok());
  ASSERT_TRUE(reviews_->accept_review_delivery("s", "d1", kResult).ok());
  EXPECT_EQ(*reviews_->finish_review_delivery("s", "d1"), std::optional<std::int64_t>(40));

  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d2", 90, "msg", {"c"}).ok());
  ASSERT_TRUE(reviews_->accept_review_delivery("s", "d2", kResult).ok());
  // The session goes after acceptance, so finish finds a valid delivery but no row to hold the
  // watermark. Draft c must then survive, still claimed by d2.
  raw_->exec("DELETE FROM session");
  auto r = reviews_->finish_review_delivery("s", "d2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reviewed session was deleted");
  EXPECT_EQ(claimed(), "b=-,c=d2,other=-");  // rolled back
}

TEST_F(ReviewTest, ReleaseMakesDraftsPendingAgain) {
  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d1", 40, "msg", {"a", "c"}).ok());
  ASSERT_TRUE(reviews_->release_review_delivery("s", "d1").ok());
  EXPECT_EQ(claimed(), "a=-,b=-,c=-,other=-");
  EXPECT_EQ(*reviews_->review_delivery("s", "d1"), std::nullopt);
}

// Claims run z, y, x and accepts run y, z. The expected z, y is therefore claim order, neither
// accept order nor id order, and x is left out because it was never accepted.
TEST_F(ReviewTest, UnfinishedListsAcceptedInRowOrder) {
  for (const char* id : {"z", "y", "x"}) ASSERT_TRUE(reviews_->claim_review_delivery("s", id, 1, "m", {}).ok());
  ASSERT_TRUE(reviews_->accept_review_delivery("s", "y", kResult).ok());
  ASSERT_TRUE(reviews_->accept_review_delivery("s", "z", kResult).ok());
  EXPECT_EQ(*reviews_->unfinished_review_deliveries("s"), (std::vector<std::string>{"z", "y"}));
}

TEST_F(ReviewTest, DraftsAddAndListWithThePendingOnlyFlag) {
  protocol::review::ReviewComment n{"n", "s", "wt-1", "src/a.cpp", 7, 4000000000u, "old", "int x;", "why?", 0};
  ASSERT_TRUE(reviews_->add_review_draft(n).ok());
  protocol::review::ReviewComment later = n;
  // By id alone "0" would sort first; its creation time of 5 must put it last. It also covers a
  // draft without a path.
  later.id = "0";
  later.path.reset();
  later.created_at_ms = 5;
  ASSERT_TRUE(reviews_->add_review_draft(later).ok());
  EXPECT_EQ(raw_->one("SELECT IFNULL(delivery_id, 'pending') FROM review_draft WHERE id = 'n'"), "pending");

  auto ids = [&](bool pending_only) {
    auto r = reviews_->review_drafts("s", pending_only);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    std::string out;
    for (const auto& c : *r) out += c.id + " ";
    return out;
  };
  // By creation time, then id; other chats' drafts are not listed.
  EXPECT_EQ(ids(false), "n a b c 0 ");
  auto all = reviews_->review_drafts("s", false);
  EXPECT_EQ(all->front(), n);
  EXPECT_EQ(all->back(), later);

  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d1", 10, "msg", {"a", "n"}).ok());
  EXPECT_EQ(ids(true), "b c 0 ");
  EXPECT_EQ(ids(false), "n a b c 0 ");

  // An id in use is refused and changes nothing.
  n.body = "changed";
  auto dup = reviews_->add_review_draft(n);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().to_string().find("adding review draft"), std::string::npos) << dup.error().to_string();
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().to_string();
  // Joins two columns to check both at once: the old body "why?" and the claim by d1 have survived
  // the refused insert.
  EXPECT_EQ(raw_->one("SELECT body || delivery_id FROM review_draft WHERE id = 'n'"), "why?d1");

  // Line numbers stored wider than 32 bits read back as their low 32 bits.
  raw_->exec("UPDATE review_draft SET line_start = 4294967297 WHERE id = '0'");
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. The altered draft is still the last pending
  // one, hence back().
  EXPECT_EQ(reviews_->review_drafts("s", true)->back().line_start, 1u);
  EXPECT_TRUE(reviews_->review_drafts("none", false)->empty());
}

TEST_F(ReviewTest, ReviewChatsLinkAndRelink) {
  ASSERT_TRUE(reviews_->add_review_chat("r1", "s", 20).ok());
  ASSERT_TRUE(reviews_->add_review_chat("r2", "s", 10).ok());
  EXPECT_EQ(*reviews_->review_chats_of("s"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"r2", 10}, {"r1", 20}}));
  // Adding r1 again moves its link from "s" to "other" instead of making a second one, which
  // leaves only r2 under "s".
  ASSERT_TRUE(reviews_->add_review_chat("r1", "other", 30).ok());
  EXPECT_EQ(*reviews_->review_origin_of("r1"), (std::optional<std::pair<std::string, std::int64_t>>({"other", 30})));
  EXPECT_EQ(*reviews_->review_origin_of("none"), std::nullopt);
  EXPECT_EQ(reviews_->review_chats_of("s")->size(), 1u);
}

TEST_F(ReviewTest, RowReadFailuresCarryOnlyTheirOwnPhrase) {
  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d1", 40, "msg", {}).ok());
  // Only accepted deliveries are listed as unfinished, so without this step the last check would
  // have no bad row to read.
  ASSERT_TRUE(reviews_->accept_review_delivery("s", "d1", kResult).ok());
  ASSERT_TRUE(reviews_->add_review_chat("r1", "s", 20).ok());
  // A BLOB where text or an integer belongs fails the row read.
  raw_->exec("UPDATE review_draft SET side = x'01' WHERE id = 'a';"
             "UPDATE review_chat SET created_at = x'01';"
             "UPDATE review_delivery SET id = x'01', reviewed_seq = x'01'");
  // Returns the first context of the error, or an empty string if it has none. A call that
  // succeeds also gives an empty string, but the EXPECT_FALSE has by then failed the test.
  auto phrase = [](const auto& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() || r.error().contexts().empty() ? std::string() : r.error().contexts().front();
  };
  EXPECT_EQ(phrase(reviews_->review_drafts("s", false)), "listing review drafts");
  EXPECT_EQ(phrase(reviews_->review_chats_of("s")), "listing review chats");
  EXPECT_EQ(phrase(reviews_->review_origin_of("r1")), "querying review origin");
  EXPECT_EQ(phrase(reviews_->unfinished_review_deliveries("s")), "");
}

TEST_F(ReviewTest, StoredResultsReadByTheirReader) {
  ASSERT_TRUE(reviews_->claim_review_delivery("s", "d1", 40, "msg", {}).ok());
  // An array is read by position, turn_id then steered. In an object turn_id may be missing and
  // unknown keys are skipped, but steered must appear exactly once. Columns count from 1: in the
  // last case the comma after true is character 11, where the array should have closed.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["t-1",true])", "ok"},
      {R"({"steered":true,"extra":1} )", "ok"},
      {R"({"turn_id":"t"})", "missing field `steered` at line 1 column 15"},
      {R"({"steered":true,"steered":false})", "duplicate field `steered` at line 1 column 25"},
      {R"([null,true,1])", "trailing characters at line 1 column 11"},
  };
  for (const auto& [stored, expected] : cases) {
    raw_->exec(std::string("UPDATE review_delivery SET result = '") + stored + "' WHERE id = 'd1'");
    auto r = reviews_->review_delivery("s", "d1");
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), expected) << stored;
  }
}

}  // namespace
}  // namespace qz::core::db
