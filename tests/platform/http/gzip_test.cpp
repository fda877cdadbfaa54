#include "platform/http/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace bp::http {
namespace {

std::string NoisyBytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Bodies that fill the output more than once (incompressible noise above the reader's buffer)
// must come back whole, at every level the clients may be given.
TEST(GzipTest, RoundTripsEveryLevel) {
  const std::string bodies[] = {"", "{}", std::string(100000, 'a'), NoisyBytes(70000)};
  for (int level : {-1, 0, 1, 9}) {
    for (const std::string& body : bodies) {
      auto z = Gzip(body, level);
      ASSERT_TRUE(z.ok()) << level << ": " << z.error().message();
      ASSERT_GE(z->size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);  // a gzip stream, not bare deflate
      EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
      auto back = Gunzip(*z);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, body) << "level " << level << ", " << body.size() << " bytes";
    }
  }
}

TEST(GzipTest, RefusesAnUnknownLevel) {
  auto z = Gzip("x", 10);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().message(), "gzip: invalid compression level: 10");
}

TEST(GzipTest, TellsATruncatedStreamFromABrokenOne) {
  const std::string z = *Gzip(NoisyBytes(5000), -1);
  std::string bad_crc = z;
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the trailer's check sum
  struct Case {
    const char* what;
    std::string input;
    const char* want;
  };
  for (const Case& c : {Case{"empty", "", "unexpected EOF"},
                        Case{"cut in the middle", z.substr(0, z.size() / 2), "unexpected EOF"},
                        Case{"no trailer", z.substr(0, z.size() - 8), "unexpected EOF"},
                        Case{"plain text", "not gzip at all", "gzip: invalid header"},
                        Case{"check sum", bad_crc, "gzip: invalid header"}}) {
    auto out = Gunzip(c.input);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace bp::http
