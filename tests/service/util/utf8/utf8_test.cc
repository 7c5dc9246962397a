/*
 * Checks the UTF-8 helpers from single sequences up to whole texts. ValidLength, DecodeRune and
 * AppendRune are held against the same table of sequences, then the first two against malformed
 * bytes. Sanitize is checked for its replacements, its cut and its byte limit, with ValidLength
 * used to walk its output.
 */
#include "service/util/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace fennick::utf8 {
namespace {

TEST(Utf8Test, WellFormedSequencesAndTheirCodePoints) {
  struct Case {
    const char* bytes;
    std::size_t length;
    char32_t code;
  };
  // The rows sit on the edges of each encoded length and on both sides of the surrogate gap: 0x7FF
  // is the last two-byte code, 0x800 the first three-byte one.
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE4\xB8\xAD", 3, U'中'},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ValidLength(c.bytes, 0), c.length);
    EXPECT_EQ(DecodeRune(c.bytes, 0), std::make_pair(c.code, c.length));
    std::string written;
    AppendRune(written, c.code);
    EXPECT_EQ(written, c.bytes);
  }
}

TEST(Utf8Test, MalformedSequencesAreRefused) {
  // The last entry is split into pieces because "\xE4A" would be read as one longer hex escape.
  const std::string cases[] = {
      "\x80",              // continuation byte alone
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\xE4\xB8",          // cut by the end of the text
      "\xE4"
      "A"
      "\xAD",  // a continuation byte missing
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(ValidLength(bytes, 0), 0u);
    // A length of 1, not 0, lets a caller step past the bad byte and go on with the next.
    EXPECT_EQ(DecodeRune(bytes, 0), std::make_pair(kInvalid, std::size_t{1}));
  }
}

TEST(Utf8Test, LengthIsMeasuredFromTheGivenOffset) {
  const std::string text = "a\xE4\xB8\xAD";
  EXPECT_EQ(ValidLength(text, 1), 3u);
  EXPECT_EQ(ValidLength(text.substr(0, 3), 1), 0u);
}

TEST(SanitizeTest, ReplacesMalformedBytesAndCutsOnASequenceBoundary) {
  const std::string kFffd = "\xEF\xBF\xBD";
  // The mark counts toward the limit: with 8 bytes, "..." leaves 5, enough for "abcde" or for a
  // single three-byte character. A limit of 2 cannot hold the mark, so the result is empty.
  const struct {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string want;
  } cases[] = {
      {"well-formed text stays", "保存任务错误: 100% x", 64, "保存任务错误: 100% x"},
      {"exactly at the limit stays", "abcdef", 6, "abcdef"},
      {"each stray byte becomes U+FFFD", "a\xFF\xFE b", 64, "a" + kFffd + kFffd + " b"},
      {"overlong form and surrogate", "\xC0\x80|\xED\xA0\x80", 64,
       kFffd + kFffd + "|" + kFffd + kFffd + kFffd},
      {"truncated sequence at the end", "ok\xE4\xB8", 64, "ok" + kFffd + kFffd},
      {"cut ASCII ends with the mark", "abcdefghij", 8, "abcde..."},
      // 8 bytes allow "中" (3) + mark (3); a second "中" would need 9.
      {"cut never splits a sequence", "中中中", 8, "中..."},
      {"replacements count against the limit", "\xFF\xFF\xFF\xFF", 8, kFffd + "..."},
      {"limit below the mark", "abcdef", 2, ""},
      {"empty text", "", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Sanitize(c.text, c.max_bytes);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.max_bytes);
  }
}

TEST(SanitizeTest, HugeMalformedTextGivesBoundedValidText) {
  std::string text(5 * 1024 * 1024, 'x');
  // Every seventh byte is bad and grows from one byte to three, so the limit has to be kept on the
  // output, not on the input.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = '\xFF';
  const std::string got = Sanitize(text, 8192);
  EXPECT_LE(got.size(), 8192u);
  EXPECT_GT(got.size(), 8000u);
  EXPECT_TRUE(got.ends_with(kCutMark));
  for (std::size_t i = 0; i < got.size();) {
    const std::size_t n = ValidLength(got, i);
    // ASSERT also keeps the loop finite, as a length of 0 would never advance i.
    ASSERT_GT(n, 0u) << "malformed at " << i;
    i += n;
  }
}

}  // namespace
}  // namespace fennick::utf8
