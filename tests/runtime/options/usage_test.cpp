#include <gtest/gtest.h>

#include "runtime/options/config.h"

namespace bp::options {
namespace {

struct Small {
  options::Config cfg;
  std::string token = "tok";
  std::string quoted = "say \"hi\"\n";
  std::string path = "/a/very/long/default/path";
  std::string very_long = "v";
  std::string proxy = "socks5://me:pw@127.0.0.1:1080";
  bool secret = false;
  std::string profiling;

  explicit Small(std::string synopsis = "Test program.\n") {
    cfg.Name = "prog";
    cfg.Version = "1.2.3";
    cfg.Synopsis = std::move(synopsis);
    cfg.ConfigFile = "/etc/p.conf";
    cfg.Init();
    cfg.Add(&token, "api-token", "Token");
    cfg.MarkSensitive("api-token");
    cfg.Add(&quoted, "q", "Quoted default");
    cfg.Add(&path, "path", "A path");
    cfg.Add(&very_long, "an-option-name-longer-than-27", "Long name");
    cfg.Add(&proxy, "proxy-uri", "Proxy");
    cfg.AppendHidden({"secret"});
    cfg.Add(&secret, "secret", "Hidden one");
    cfg.Add(&profiling, "profiling", "Form <type>/<interval> & more");
  }
};

TEST(Usage, TextLayoutByteForByte) {
  Small s;
  s.token = "changed";
  const std::string want =
      "prog is Test program.\n"
      "\n"
      "\n"
      "  -an-option-name-longer-than-27=\"v\"\n"
      "                               Long name\n"
      "  -api-token=\"tok\"             Token\n"
      "  -config-file=\"/etc/p.conf\"   Read configuration from this array of files\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -path=\"/a/very/long/default/path\"\n"
      "                               A path\n"
      "  -profiling=\"\"                Form <type>/<interval> & more\n"
      "  -proxy-uri=\"socks5://me:pw@127.0.0.1:1080\"\n"
      "                               Proxy\n"
      "  -q=\"say \\\"hi\\\"\\n\"            Quoted default\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -an-option-name-longer-than-27 \"v\"\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"/etc/p.conf\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -path                        \"/a/very/long/default/path\"\n"
      "  -profiling                   \"\"\n"
      "  -proxy-uri                   \"socks5://me:xxxxx@127.0.0.1:1080\"\n"
      "  -q                           \"say \\\"hi\\\"\\n\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(s.cfg.UsageText(false), want);
}

TEST(Usage, HiddenOptionsOnlyWhenAllAreAsked) {
  Small s;
  std::string some = s.cfg.UsageText(false);
  std::string all = s.cfg.UsageText(true);
  for (const char* name : {"  -h=", "  -build-version=", "  -secret=", "  -h  ", "  -build-version  ", "  -secret  "}) {
    EXPECT_EQ(some.find(name), std::string::npos) << name;
    EXPECT_NE(all.find(name), std::string::npos) << name;
  }
  EXPECT_NE(all.find("  -secret=\"false\"              Hidden one\n"), std::string::npos);
}

TEST(Usage, JsonByteForByte) {
  Small s;
  EXPECT_EQ(s.cfg.UsageJSONText(),
            "{\"name\":\"prog\",\"version\":\"1.2.3\",\"synopsis\":\"Test program.\\n\",\"buildVersion\":\"\","
            "\"options\":["
            "{\"name\":\"an-option-name-longer-than-27\",\"description\":\"Long name\",\"default\":\"v\"},"
            "{\"name\":\"api-token\",\"description\":\"Token\",\"default\":\"tok\"},"
            "{\"name\":\"config-file\",\"description\":\"Read configuration from this array of files\","
            "\"default\":\"/etc/p.conf\"},"
            "{\"name\":\"help\",\"description\":\"Show this usage message\",\"default\":\"false\"},"
            "{\"name\":\"help-json\",\"description\":\"Show this usage message as JSON\",\"default\":\"false\"},"
            "{\"name\":\"parameter-store-prefix\",\"description\":\"Parameter store prefixes comma separated\","
            "\"default\":\"\"},"
            "{\"name\":\"path\",\"description\":\"A path\",\"default\":\"/a/very/long/default/path\"},"
            "{\"name\":\"profiling\",\"description\":\"Form <type>/<interval> & more\",\"default\":\"\"},"
            "{\"name\":\"proxy-uri\",\"description\":\"Proxy\",\"default\":\"socks5://me:pw@127.0.0.1:1080\"},"
            "{\"name\":\"q\",\"description\":\"Quoted default\",\"default\":\"say \\\"hi\\\"\\n\"},"
            "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":\"false\"}"
            "]}\n");
}

TEST(Usage, JsonWithoutSynopsisAndWithOddTexts) {
  Small s("");
  std::string json = s.cfg.UsageJSONText();
  EXPECT_EQ(json.rfind("{\"name\":\"prog\",\"version\":\"1.2.3\",\"buildVersion\":\"\",\"options\":[", 0), 0u) << json;
  std::string odd;
  std::string bad_utf8 = "\x01\t\xe2\x80\xa8\xff\xc3\xa9";
  s.cfg.Add(&odd, "odd", bad_utf8);
  EXPECT_NE(s.cfg.UsageJSONText().find("\"description\":\"\\u0001\\t\\u2028\\ufffd\xc3\xa9\""), std::string::npos);
}

}  // namespace
}  // namespace bp::options
