/*
 * Checks the digests against known values, and the random helpers from random.h for length and
 * alphabet. The tests do not depend on each other. The FNV ones also show that a digest depends on
 * the bytes and not on how they are split over calls.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"

namespace emberline::base {
namespace {

TEST(HashTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Sha256Digest d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(HashTest, Fnv128aKnownValues) {
  // With nothing written, the sum is the initial state itself, the offset basis.
  Fnv128a empty;
  EXPECT_EQ(empty.HexSum(), "6c62272e07bb014262b821756295c58d");

  // Expected value computed separately: offset basis, then xor and multiply by the 128-bit prime.
  Fnv128a a;
  a.Write("a");
  EXPECT_EQ(a.HexSum(), "d228cb696f1a8caf78912b704e4a8964");
  const auto sum = a.Sum();
  EXPECT_EQ(sum[0], 0xd2);  // big-endian
  EXPECT_EQ(sum[15], 0x64);
}

TEST(HashTest, Fnv128aWritesAccumulate) {
  Fnv128a whole;
  whole.Write("claude:abc\n1777622400");
  Fnv128a parts;
  parts.Write("claude:");
  // An empty write must leave the state as it was.
  parts.Write("");
  parts.Write("abc\n1777622400");
  EXPECT_EQ(whole.HexSum(), parts.HexSum());
  Fnv128a other;
  other.Write("claude:abd\n1777622400");
  EXPECT_NE(whole.HexSum(), other.HexSum());
  // Bytes above 0x7f are hashed as unsigned values.
  Fnv128a high;
  high.Write("\xff");
  Fnv128a low;
  low.Write("\x7f");
  EXPECT_NE(high.HexSum(), low.HexSum());
}

TEST(HashTest, HexEncode) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading NUL; 0x80 and 0xff cover bytes that are negative as
  // signed char.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xff", 5)), "00017f80ff");
  EXPECT_EQ(HexEncode("AZ"), "415a");
}

TEST(RandomTest, BytesHaveTheAskedLength) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(16).size(), 16u);
  // Two hex digits per byte, so 8 bytes give 16 characters.
  const std::string hex = RandomHex(8);
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 128 random bits repeating would mean the source is broken.
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

}  // namespace
}  // namespace emberline::base
