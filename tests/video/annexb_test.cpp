/*
 * Checks how an H.264 byte stream is cut at its start codes, and how the parameter set cache
 * repairs key frames that arrive without their sets. Streams are glued together from a few short
 * sample units, so expected results can be written as the same pieces in another order. The cache
 * tests depend on call order, because each fix call may both read and update the stored sets.
 */
#include "video/annexb.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

using B = std::vector<uint8_t>;

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const B kSC4 = {0, 0, 0, 1};
const B kSC3 = {0, 0, 1};
// None of the sample units contains 0, 0, 1 or ends in a zero byte, so the only boundaries in a
// joined stream are the start codes put there.
const B kSPS = {0x67, 0x42, 0xC0, 0x1F};
const B kPPS = {0x68, 0xCE, 0x3C, 0x80};
const B kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const B kSlice = {0x41, 0x9A, 0x02};

// Reduces each unit to its first byte, with 0xFF standing for an empty unit, so that a whole split
// compares as one short list.
B units(Bytes au) {
  B firsts;
  for (Bytes u : splitAnnexB(au)) firsts.push_back(u.empty() ? 0xFF : u[0]);
  return firsts;
}

TEST(AnnexB, NALTypesAndUnits) {
  const B stream = cat({kSC4, kSPS, kSC4, kPPS, kSC3, kIDR});
  // The type is the low five bits of the header byte: 0x67 gives 7, 0x68 gives 8 and 0x65 gives 5.
  EXPECT_EQ(nalTypes(stream), (B{7, 8, 5}));
  auto parts = splitAnnexB(stream);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(B(parts[0].begin(), parts[0].end()), kSPS) << "the zero of the next start code is not part of it";
  EXPECT_EQ(B(parts[1].begin(), parts[1].end()), kPPS);
  EXPECT_EQ(B(parts[2].begin(), parts[2].end()), kIDR);
  EXPECT_EQ(parts[0].data(), stream.data() + 4) << "units are views, not copies";

  struct Case {
    const char* name;
    B au, types, firsts;
  };
  // The two functions differ on empty units. In 0 0 1 0 0 1 0x41 7 the header scan takes the
  // fourth byte as a header of type 0 and finds no further code in what is left, while the split
  // sees an empty unit and then 0x41.
  const Case cases[] = {
      {"no start code", {0x65, 1, 2, 3}, {}, {}},
      {"empty", {}, {}, {}},
      {"start code at the very end", {0, 0, 0, 1}, {}, {0xFF}},
      {"three-byte code with one header byte", {0, 0, 1, 0x65}, {5}, {0x65}},
      {"an empty unit; the header scan skips the next code", {0, 0, 1, 0, 0, 1, 0x41, 7}, {0}, {0xFF, 0x41}},
      {"leading garbage", {9, 9, 0, 0, 1, 0x41, 5}, {1}, {0x41}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nalTypes(c.au), c.types) << c.name;
    EXPECT_EQ(units(c.au), c.firsts) << c.name;
  }
}

TEST(AnnexB, FixPutsParameterSetsInFrontOfIDRFrames) {
  struct Step {
    const char* name;
    B in, want;
  };
  const B idrAlone = cat({kSC4, kIDR});
  const B withSets = cat({kSC4, kSPS, kSC4, kPPS, kSC4, kIDR});
  const B newSPS = {0x67, 0x64, 0x00, 0x28};
  // Steps run in order on one cache.
  const Step steps[] = {
      {"first IDR before any parameter set: unchanged", idrAlone, idrAlone},
      {"IDR with its own SPS: unchanged, sets cached", withSets, withSets},
      {"non-IDR: unchanged", cat({kSC3, kSlice}), cat({kSC3, kSlice})},
      {"IDR without sets: cached sets in front", idrAlone, cat({kSC4, kSPS, kSC4, kPPS, kSC4, kIDR})},
      {"non-IDR carrying a new SPS: unchanged, SPS replaced", cat({kSC4, newSPS, kSC3, kSlice}),
       cat({kSC4, newSPS, kSC3, kSlice})},
      {"IDR with PPS only: the latest SPS goes in front", cat({kSC3, kPPS, kSC3, kIDR}),
       cat({kSC4, newSPS, kSC4, kPPS, kSC3, kPPS, kSC3, kIDR})},
  };
  // One cache serves all steps, so reordering them changes the results: the last step expects the
  // SPS that the step before it brought in.
  paramSets ps;
  for (const auto& s : steps) EXPECT_EQ(ps.fix(s.in), s.want) << s.name;
  EXPECT_EQ(ps.sps, newSPS);
  EXPECT_EQ(ps.pps, kPPS);
}

TEST(AnnexB, FixNeedsBothSets) {
  paramSets ps;
  const B idr = cat({kSC4, kIDR});
  // A PPS alone is stored but not enough; the IDR that follows must come back without a lone PPS
  // in front.
  EXPECT_EQ(ps.fix(cat({kSC4, kPPS})), cat({kSC4, kPPS}));
  EXPECT_EQ(ps.fix(idr), idr) << "no SPS seen yet";
  EXPECT_EQ(ps.fix(B{1, 2, 3}), (B{1, 2, 3}));
}

TEST(AnnexB, FixReturnsTheSameStorageWhenUnchanged) {
  paramSets ps;
  B au = cat({kSC4, kSlice});
  const uint8_t* storage = au.data();
  // The buffer has to be moved in; a copy would have its own storage and the pointer comparison
  // would fail.
  B out = ps.fix(std::move(au));
  EXPECT_EQ(out.data(), storage);
}

}  // namespace
}  // namespace tendra
