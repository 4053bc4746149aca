// The ring behind the channels: order across wrap-around and growth, every value destroyed once, and the
// block given back once a large ring drains, and grown back at once when it fills again.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <deque>
#include <random>
#include <string>

#include "support/rt/detail/ring.hpp"

namespace qz::rt::testing {
namespace {

// Counts live instances, so a value destroyed twice or never shows.
struct Counted {
  static inline int live = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted(const Counted&) = delete;
  ~Counted() { --live; }
};

TEST(RtRing, KeepsOrderAcrossWrapAndGrowthAndDestroysEachValueOnce) {
  Counted::live = 0;
  {
    detail::Ring<Counted> ring;
    std::deque<std::string> model;
    std::mt19937 rng(7);
    int next = 0;
    // Pushes and pops interleaved so the head wraps while the ring is part full, then grows while wrapped.
    for (int step = 0; step < 5000; ++step) {
      const bool push = model.empty() || rng() % 3 != 0;
      if (push) {
        std::string v = "value " + std::to_string(next++) + " long enough to live outside the string";
        ring.push_back(Counted(v));
        model.push_back(v);
      } else {
        ASSERT_EQ(ring.front().text, model.front());
        ring.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size());
      ASSERT_EQ(Counted::live, static_cast<int>(model.size()));
    }
    ASSERT_FALSE(ring.empty());
    detail::Ring<Counted> other;
    other.swap(ring);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(other.front().text, model.front());
  }
  // Values still queued when the ring goes are destroyed with it.
  EXPECT_EQ(Counted::live, 0);
}

TEST(RtRing, GivesItsBlockBackOnceALargeRingDrains) {
  struct Big {
    std::array<char, 1024> bytes{};
  };
  detail::Ring<Big> small;
  for (int i = 0; i < 8; ++i) small.push_back(Big{});
  while (!small.empty()) small.pop_front();
  EXPECT_EQ(small.capacity(), 8u) << "a small ring keeps its slots for the next burst";

  detail::Ring<Big> large;
  const std::size_t over = detail::Ring<Big>::kKeepBytes / sizeof(Big) + 1;
  for (std::size_t i = 0; i < over; ++i) large.push_back(Big{});
  EXPECT_GT(large.capacity() * sizeof(Big), detail::Ring<Big>::kKeepBytes);
  large.pop_front();
  EXPECT_GT(large.capacity(), 0u) << "kept while values remain";
  while (!large.empty()) large.pop_front();
  EXPECT_EQ(large.capacity(), 0u);
  large.push_back(Big{});
  EXPECT_EQ(large.size(), 1u);
}

// `n` values made in their slots, then every one taken out again.
template <class T>
void fill_and_drain(detail::Ring<T>& ring, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ring.emplace_back();
  while (!ring.empty()) ring.pop_front();
}

TEST(RtRing, KeepsItsBlockForBurstAfterBurstAndGivesItBackAfterASmallFill) {
  struct Big {
    std::array<char, 1024> bytes{};
  };
  const std::size_t over = detail::Ring<Big>::kKeepBytes / sizeof(Big) + 1;
  detail::Ring<Big> ring;
  fill_and_drain(ring, over);
  EXPECT_EQ(ring.capacity(), 0u) << "one burst is given back";
  fill_and_drain(ring, over);
  const std::size_t kept = ring.capacity();
  EXPECT_GT(kept * sizeof(Big), detail::Ring<Big>::kKeepBytes) << "the second burst in a row keeps its block";
  fill_and_drain(ring, over);
  EXPECT_EQ(ring.capacity(), kept);
  fill_and_drain(ring, 1);
  EXPECT_EQ(ring.capacity(), 0u) << "a small fill gives the block back";

  // The history travels with the block when rings swap, as a channel's queue does with its receiver's.
  detail::Ring<Big> other;
  fill_and_drain(ring, over);
  fill_and_drain(ring, over);
  other.swap(ring);
  EXPECT_EQ(ring.capacity(), 0u);
  fill_and_drain(other, over);
  EXPECT_GT(other.capacity(), 0u);
}

// A large value that counts the moves growth makes: values made in their slots are not moved otherwise.
struct Moved {
  static inline int moves = 0;
  std::array<char, 1024> bytes{};
  Moved() = default;
  Moved(Moved&& o) noexcept : bytes(o.bytes) { ++moves; }
};

TEST(RtRing, GrowsAGivenBackBlockAtOnceToWhatTheRecentFillsHeld) {
  const std::size_t over = detail::Ring<Moved>::kKeepBytes / sizeof(Moved) + 1;
  detail::Ring<Moved> ring;
  fill_and_drain(ring, over);
  ASSERT_EQ(ring.capacity(), 0u) << "one burst is given back";
  Moved::moves = 0;
  ring.emplace_back();
  EXPECT_EQ(ring.capacity(), std::bit_ceil(over)) << "the next fill gets the burst's room at once";
  for (std::size_t i = 1; i < over; ++i) ring.emplace_back();
  EXPECT_EQ(Moved::moves, 0) << "so no value is moved to grow";
  while (!ring.empty()) ring.pop_front();

  // A smaller fill halves what the next one gets: bursts that stop give their room back in a few fills.
  fill_and_drain(ring, 1);
  ASSERT_EQ(ring.capacity(), 0u) << "a small fill gives the block back";
  ring.emplace_back();
  EXPECT_EQ(ring.capacity(), std::bit_ceil(over / 2));
}

}  // namespace
}  // namespace qz::rt::testing
