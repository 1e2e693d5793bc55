/*
 * Checks that identifiers are version 1 UUIDs written as 32 lowercase hex digits without hyphens,
 * and how each field is filled. Tests of agent::newIdentifier use the real clock and random source
 * and look at form, time and uniqueness. The others build an IdentifierGenerator on a Fake, whose
 * clock, random bytes and interface list they set, so that exact digits can be expected. The
 * helpers take the time and clock sequence back out of the text.
 */
#include "agent/identifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

using agent::detail::IdentifierGenerator;
using agent::detail::IdentifierSources;
using agent::detail::Node;
using Addresses = std::vector<std::vector<uint8_t>>;

// True for an empty string as well, so expectForm checks the length first.
bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void expectForm(const std::string& id) {
  // A failure here leaves only this helper, not the calling test; it keeps the indexing below
  // within the string.
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_TRUE(isLowerHex(id)) << id;
  EXPECT_EQ(id[12], '1') << id;
  // The variant is the two top bits, 10, of this digit. The two bits below them are free, which
  // leaves 8, 9, a and b.
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
}

// The 60-bit time of an identifier, put back together from its three fields.
uint64_t timeOf(const std::string& id) {
  // The lowest part of the time comes first in the text. With the digits 789abcde 3456 1012, the
  // parts are low 0x789abcde, mid 0x3456 and high 0x012, which join to 0x0123456789abcde.
  uint64_t low = std::strtoull(id.substr(0, 8).c_str(), nullptr, 16);
  uint64_t mid = std::strtoull(id.substr(8, 4).c_str(), nullptr, 16);
  // The mask drops the version digit, which shares this group with the top 12 bits of the time.
  uint64_t high = std::strtoull(id.substr(12, 4).c_str(), nullptr, 16) & 0x0fff;
  return (high << 48) | (mid << 32) | low;
}

unsigned sequenceOf(const std::string& id) {
  // The mask removes the two variant bits: 0x8142 gives the sequence 0x0142.
  return std::strtoul(id.substr(16, 4).c_str(), nullptr, 16) & 0x3fff;
}

// Scripted sources: random bytes from a counter (or a failure), fixed interfaces, a settable clock.
struct Fake {
  bool randomFails = false;
  // Counts calls, not bytes, and includes those that fail.
  int randomReads = 0;
  // Wraps from 0xff to 0x00, which the wrap test uses to get its seed.
  uint8_t nextRandom = 0x41;
  // An empty list means that no interfaces were found; an empty optional means that the list could
  // not be read.
  std::optional<Addresses> interfaces = Addresses{};
  uint64_t time = 0x0123456789abcdeULL;

  // The functions capture this object, so it must outlive the generator. In return, a test can
  // change the clock or the failure flag between two calls and the generator sees the change.
  IdentifierSources sources() {
    return {[this](std::span<uint8_t> out) -> base::Status {
              ++randomReads;
              if (randomFails) return base::Error{"no entropy"};
              for (auto& b : out) b = nextRandom++;
              return {};
            },
            [this] { return interfaces; }, [this] { return time; }};
  }
};

TEST(Identifier, ProcessIdentifiersHaveTheVersion1Form) {
  for (int i = 0; i < 1000; ++i) {
    auto id = agent::newIdentifier();
    ASSERT_TRUE(id.ok()) << id.error().text;
    expectForm(*id);
  }
}

TEST(Identifier, TimeIsNowSinceTheGregorianEpoch) {
  auto id = agent::newIdentifier();
  ASSERT_TRUE(id.ok());
  auto unixNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Turns nanoseconds into 100 ns ticks and adds the ticks from 15 October 1582 to the Unix epoch.
  // The clock is read after the identifier was made, which makes this an upper bound for its time.
  const uint64_t now = static_cast<uint64_t>(unixNs / 100) + 122192928000000000ULL;
  const uint64_t tenSeconds = 100000000;
  EXPECT_LE(timeOf(*id), now);
  EXPECT_GT(timeOf(*id), now - tenSeconds);
}

TEST(Identifier, NoDuplicatesAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 125000;  // a million in all
  // Each identifier is held as two 64-bit halves, 16 hex digits each, which are cheaper to store
  // and sort than a million strings. Each thread appends only to its own vector, so no lock is
  // needed.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> made(kThreads);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      made[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) {
        auto id = agent::newIdentifier();
        if (!id.ok() || id->size() != 32) {
          // Only noted here and asserted by the main thread after the joins.
          failed = true;
          return;
        }
        made[t].emplace_back(std::strtoull(id->substr(0, 16).c_str(), nullptr, 16),
                             std::strtoull(id->substr(16).c_str(), nullptr, 16));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(failed);
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (auto& m : made) all.insert(all.end(), m.begin(), m.end());
  // Shows that every thread delivered its full share, so a short run cannot pass as free of
  // duplicates.
  ASSERT_EQ(all.size(), size_t{kThreads} * kEach);
  // Sorting puts equal identifiers next to each other, where adjacent_find sees them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Identifier, FieldsFromTheSources) {
  Fake fake;
  fake.interfaces = Addresses{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
  IdentifierGenerator gen(fake.sources());
  auto id = gen.next();
  ASSERT_TRUE(id.ok());
  // time_low, time_mid, version + time_high, variant + clock sequence (0x4142 & 0x3fff), node.
  EXPECT_EQ(*id,
            "789abcde"
            "3456"
            "1012"
            "8142"
            "aabbccddeeff");
}

TEST(Identifier, ClockSequenceStepsWhenTheClockDoesNotAdvance) {
  Fake fake;
  IdentifierGenerator gen(fake.sources());
  auto first = *gen.next();
  // The clock stands still between the two calls, so only the sequence can tell the identifiers
  // apart.
  auto sameTick = *gen.next();
  EXPECT_NE(first, sameTick);
  EXPECT_EQ(timeOf(first), timeOf(sameTick));
  EXPECT_EQ(sequenceOf(sameTick), (sequenceOf(first) + 1) & 0x3fff);

  fake.time -= 5;  // the clock went back
  auto earlier = *gen.next();
  // Two steps from the first: one for the repeated tick and one for the step back.
  EXPECT_EQ(sequenceOf(earlier), (sequenceOf(first) + 2) & 0x3fff);

  fake.time += 10;  // later than the last one: the sequence stays
  auto later = *gen.next();
  EXPECT_EQ(sequenceOf(later), sequenceOf(earlier));
  expectForm(later);
}

// The generator keeps only the low bits of the last time; a time that carries into the bits above
// them is still later.
TEST(Identifier, TimeCarryingPastTheKeptBitsIsLater) {
  Fake fake;
  // All 50 low bits are set. One more tick clears them and sets bit 50, so the low bits alone
  // would look earlier.
  fake.time = (uint64_t{1} << 50) - 1;
  IdentifierGenerator gen(fake.sources());
  auto before = *gen.next();
  fake.time += 1;
  auto after = *gen.next();
  EXPECT_EQ(sequenceOf(after), sequenceOf(before));
  EXPECT_EQ(timeOf(after), uint64_t{1} << 50);
  fake.time -= 1;  // back across the carry: not later
  // One step in all: the carry forward took none, the move back takes one.
  EXPECT_EQ(sequenceOf(*gen.next()), (sequenceOf(before) + 1) & 0x3fff);
}

TEST(Identifier, ClockSequenceWrapsWithinFourteenBits) {
  Fake fake;
  fake.nextRandom = 0xff;  // seed 0xff00 -> sequence 0x3f00
  IdentifierGenerator gen(fake.sources());
  std::string id;
  // Runs 257 times on a fixed clock. The first call uses 0x3f00 and the other 256 step it to
  // 0x4000, which is 0 in fourteen bits.
  for (int i = 0; i <= 0x100; ++i) id = *gen.next();
  EXPECT_EQ(sequenceOf(id), 0u);
  expectForm(id);
}

TEST(Identifier, RandomSourceFailureFailsTheCallUntilItCanBeRead) {
  Fake fake;
  fake.randomFails = true;
  IdentifierGenerator gen(fake.sources());
  auto id = gen.next();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text, "no entropy");

  fake.randomFails = false;
  // The same generator recovers, so a failed read must not leave it half set up.
  auto retried = gen.next();
  ASSERT_TRUE(retried.ok());
  expectForm(*retried);
  const int reads = fake.randomReads;
  ASSERT_TRUE(gen.next().ok());
  EXPECT_EQ(fake.randomReads, reads);  // read only at first use
}

TEST(Identifier, RandomNodeFailureFailsTheCall) {
  Fake fake;
  fake.interfaces = std::nullopt;
  int reads = 0;
  // A copy in which only the random source is replaced; the interface list and clock still come
  // from the fake.
  IdentifierSources sources = fake.sources();
  sources.random = [&](std::span<uint8_t> out) -> base::Status {
    // The first read supplies the clock sequence. The second happens because the unreadable
    // interface list leaves the node to the random source.
    if (++reads == 2) return base::Error{"short read"};  // the node's bytes
    for (auto& b : out) b = 1;
    return {};
  };
  IdentifierGenerator failing(sources);
  auto id = failing.next();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text, "short read");
}

TEST(Identifier, NodeRule) {
  struct Case {
    const char* name;
    std::optional<Addresses> interfaces;
    const char* node;  // last 12 digits; "random" when taken from the random source
  };
  // The node is the first six bytes of the first address that has at least six and is not all
  // zeros there. An eight-byte address is thus cut to six, and one nonzero byte is enough. When no
  // address qualifies, the node is random.
  const std::vector<Case> cases = {
      {"first with 6 bytes", Addresses{{1, 2, 3, 4, 5, 6}, {7, 7, 7, 7, 7, 7}}, "010203040506"},
      {"loopback's zeros skipped", Addresses{{0, 0, 0, 0, 0, 0}, {}, {0xa, 0, 0, 0, 0, 1}},
       "0a0000000001"},
      {"short addresses skipped", Addresses{{}, {9, 9, 9, 9, 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
       "010203040506"},
      {"zero byte inside is fine", Addresses{{0, 0, 0, 0, 0, 2}}, "000000000002"},
      {"no interfaces", Addresses{}, "random"},
      {"only loopback", Addresses{{0, 0, 0, 0, 0, 0}}, "random"},
      {"list unreadable", std::nullopt, "random"},
  };
  for (const auto& c : cases) {
    Fake fake;
    fake.interfaces = c.interfaces;
    IdentifierGenerator gen(fake.sources());
    auto id = gen.next();
    ASSERT_TRUE(id.ok()) << c.name;
    // Random bytes count up from 0x41: two for the sequence, then six for the node.
    const std::string expected = std::string(c.node) == "random" ? "434445464748" : c.node;
    EXPECT_EQ(id->substr(20), expected) << c.name;
  }
}

}  // namespace
