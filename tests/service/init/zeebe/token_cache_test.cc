/*
 * Round-trips tokens through an on-disk cache and checks when a token still counts as valid. Each
 * fixture test gets a fresh temporary directory and a cache path one level below it, so the first
 * write has to create the parent directory unless the test made it. The tests fill the file
 * through WriteCachedToken or with raw text, then read it back by audience and client id. Expiry
 * rules are checked on Token alone, without a file.
 */
#include "service/init/zeebe/token_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fennick::zeebe {
namespace {

namespace fs = std::filesystem;

class TokenCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "token-cache-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the name is usable as dir_ only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/nested/credentials.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode(const std::string& path) {
    struct stat st {};
    // A missing file gives 0, which matches none of the expected modes.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::string dir_;
  std::string path_;
};

Token token(std::string value) {
  Token t;
  t.token_type = "Bearer";
  t.access_token = std::move(value);
  // Whole seconds, so the round trip can be compared for equality without depending on how
  // fractions are stored.
  t.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(4102444800));
  return t;
}

TEST_F(TokenCacheTest, StoresTokensInAFileOnlyItsOwnerCanRead) {
  ASSERT_TRUE(WriteCachedToken(path_, "gw", "id", token("secret-token")));
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(mode(dir_ + "/nested"), 0700u);

  auto read = ReadCachedToken(path_, "gw", "id");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Authorization(), "Bearer secret-token");
  ASSERT_TRUE(read->expiry);
  EXPECT_EQ(*read->expiry, *token("x").expiry);
}

TEST_F(TokenCacheTest, ReplacesAFileThatOthersCouldRead) {
  fs::create_directories(dir_ + "/nested");
  { std::ofstream(path_) << "{}"; }
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(WriteCachedToken(path_, "gw", "id", token("t")));
  EXPECT_EQ(mode(path_), 0600u);
}

TEST_F(TokenCacheTest, KeepsOtherAudiencesAndMatchesTheClientId) {
  ASSERT_TRUE(WriteCachedToken(path_, "gw-a", "id", token("a")));
  ASSERT_TRUE(WriteCachedToken(path_, "gw-b", "id", token("b")));
  EXPECT_EQ(ReadCachedToken(path_, "gw-a", "id")->access_token, "a");
  EXPECT_EQ(ReadCachedToken(path_, "gw-b", "id")->access_token, "b");
  // A token issued to another client is not used.
  EXPECT_FALSE(ReadCachedToken(path_, "gw-a", "other-id"));
  EXPECT_FALSE(ReadCachedToken(path_, "gw-c", "id"));
}

TEST_F(TokenCacheTest, MalformedOrMissingFilesHoldNoToken) {
  EXPECT_FALSE(ReadCachedToken(path_, "gw", "id"));
  EXPECT_FALSE(ReadCachedToken("", "gw", "id"));
  fs::create_directories(dir_ + "/nested");
  { std::ofstream(path_) << "not json"; }
  EXPECT_FALSE(ReadCachedToken(path_, "gw", "id"));
  // Writing over a malformed file starts a fresh cache.
  ASSERT_TRUE(WriteCachedToken(path_, "gw", "id", token("t")));
  EXPECT_EQ(ReadCachedToken(path_, "gw", "id")->access_token, "t");
}

TEST_F(TokenCacheTest, ExpiryBeyondTheClocksRangeStaysValid) {
  fs::create_directories(dir_ + "/nested");
  // With a clock of 64-bit nanoseconds the range ends near 9.2e9 seconds, so 1e11 is already past
  // it. An overflow would turn these into times long gone.
  for (const char* expiry : {"1e11", "9223372036854775807", "1e300"}) {
    SCOPED_TRACE(expiry);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read.
    std::ofstream(path_) << R"({"gw": {"client_id": "id", "token_type": "Bearer",)"
                         << R"( "access_token": "t", "expiry": )" << expiry << "}}";
    auto read = ReadCachedToken(path_, "gw", "id");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->expiry);
    EXPECT_TRUE(read->Valid(std::chrono::system_clock::now()));
  }
}

TEST(TokenTest, ValidUntilShortlyBeforeItsExpiry) {
  const auto now = std::chrono::system_clock::now();
  Token t = token("x");
  t.expiry.reset();
  EXPECT_TRUE(t.Valid(now));
  t.expiry = now + std::chrono::minutes(5);
  EXPECT_TRUE(t.Valid(now));
  // Five minutes ahead was valid and two seconds is not: the safety margin lies between them.
  t.expiry = now + std::chrono::seconds(2);
  EXPECT_FALSE(t.Valid(now));
  t.access_token.clear();
  // Without an expiry only the empty access token can make it invalid.
  t.expiry.reset();
  EXPECT_FALSE(t.Valid(now));
}

}  // namespace
}  // namespace fennick::zeebe
