/*
 * Pins down the byte layout of interface IDs and the behaviour of the string conversions,
 * including truncation and broken input.
 */
#include <gtest/gtest.h>

#include "platform/vst3/vst3.h"

using namespace Steinberg;

TEST(Vst3Ids, WordsAreStoredBigEndianInOrder) {
  const unsigned char expected[16] = {0xE8, 0x31, 0xFF, 0x31, 0xF2, 0xD5, 0x43, 0x01,
                                      0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78, 0x02};
  EXPECT_EQ(0, std::memcmp(Vst::IComponent::iid.data, expected, 16));
  // The FUnknown ID is mostly zeros, so a byte in the wrong place shows at once.
  const unsigned char unknown[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(0, std::memcmp(FUnknown::iid.data, unknown, 16));
  char text[33];
  Vst::IComponent::iid.toString(text);
  EXPECT_STREQ("E831FF31F2D54301928EBBEE25697802", text);
  EXPECT_TRUE(Vst::IComponent::iid.equals(reinterpret_cast<const char*>(expected)));
  EXPECT_FALSE(Vst::IComponent::iid.equals(nullptr));
}

TEST(Vst3Strings, Utf8AndUtf16RoundTripAndTruncate) {
  char16 wide[128];
  copyString16(wide, "De-music \xc3\xa7\xc3\xa3o \xf0\x9f\x8e\xb5", 128);  // "ção" and a surrogate pair
  // The nine ASCII characters before it fill 0 to 8. The two accented letters, an "o" and a space
  // take 9 to 12, so the surrogate pair lands on 13 and 14.
  EXPECT_EQ(u'\u00e7', wide[9]);
  EXPECT_EQ(0xD83C, wide[13]);
  EXPECT_EQ(0xDFB5, wide[14]);
  EXPECT_EQ(0, wide[15]);
  char back[64];
  toUtf8(wide, 128, back, sizeof(back));
  EXPECT_STREQ("De-music \xc3\xa7\xc3\xa3o \xf0\x9f\x8e\xb5", back);

  char16 small[4];
  // Four units leave room for three letters and the terminator.
  copyString16(small, "abcdef", 4);
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(small));
  char narrow[3];
  copyString8(narrow, "xyz", 3);
  EXPECT_STREQ("xy", narrow);
  // A broken sequence becomes the replacement character instead of reading past the text.
  copyString16(wide, "a\xe2\x82", 128);
  // The three-byte sequence stops after two bytes and yields one U+FFFD.
  EXPECT_EQ(u'a', wide[0]);
  EXPECT_EQ(0xFFFD, wide[1]);
}
