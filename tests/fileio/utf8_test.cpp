// Bytes that are no UTF-8 replaced one by one, valid text kept as it is.
#include "fileio/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FileUtf8, StrayBytesBecomeReplacementCharacters) {
  // The UTF-8 encoding of U+FFFD, itself three bytes long, so each bad input byte grows the text
  // by two.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in, out;
  };
  // Replacement goes byte by byte, not once per broken sequence: E2 82 lacks its third byte and
  // gives two marks, while F4 90 80 80 would encode U+110000 and gives four.
  const Case cases[] = {
      {"ASCII", "card.json", "card.json"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"Latin-1", "r\xFF.wav", "r" + r + ".wav"},
      {"a lone continuation", "a\x80z", "a" + r + "z"},
      {"cut short at the end", "a\xE2\x82", "a" + r + r},
      {"overlong", "\xC0\xAF", r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(iqtone::fileio::ValidUtf8(c.in), c.out);
    // Text counts as valid exactly when the conversion leaves it unchanged.
    EXPECT_EQ(iqtone::fileio::IsValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(iqtone::fileio::IsValidUtf8(c.out));
  }
}

TEST(FileUtf8, MessagesStayOneLineWhateverTheArgumentsHeld) {
  // Control bytes turn into four visible characters, so a newline becomes a backslash followed by
  // x0a.
  EXPECT_EQ(iqtone::fileio::OneLine("unexpected argument '\n-6s\t\x7f'"),
            "unexpected argument '\\x0a-6s\\x09\\x7f'");
  EXPECT_EQ(iqtone::fileio::OneLine("r\xff.wav: \xC3\xA9t\xC3\xA9"),
            "r\xEF\xBF\xBD.wav: \xC3\xA9t\xC3\xA9");
}

}  // namespace
