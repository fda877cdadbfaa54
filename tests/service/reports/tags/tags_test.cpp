// Tag cleaning, merging and mirroring, and when the syncer sends, against the recording service.
#include "service/reports/tags/tags.h"

#include <gtest/gtest.h>

#include "core/process_exit.h"
#include "service/report_service.h"

namespace bp::tags {
namespace {

using bp::testing::ReportServiceTest;

// CleanTags returns its result sorted by key, with one entry for each cleaned key, whatever the
// input order.
TEST(TagCleaning, CharactersKeysAndGreatestValue) {
  struct Case {
    std::vector<api::Tag> in, out;
  };
  // Replacement goes by character, not byte: the two-byte letter after "caf" and the three-byte
  // sign each give one underscore, while the two invalid bytes after "bad" give one each. A tag
  // with an empty key is dropped, but an empty value is kept.
  const Case cases[] = {
      {{{"env", "prod"}, {"env", "dev"}}, {{"env", "prod"}}},
      {{{"env", "dev"}, {"env", "prod"}}, {{"env", "prod"}}},
      {{{"my key", "a b"}}, {{"my_key", "a_b"}}},
      {{{"   ", "x"}}, {{"___", "x"}}},
      {{{"", "x"}, {"k", ""}}, {{"k", ""}}},
      {{{"a !", "v"}}, {{"a__", "v"}}},
      {{{"ok.,:_#-AZaz09", "=+/"}}, {{"ok.,:_#-AZaz09", "___"}}},
      {{{"caf\xc3\xa9", "\xe2\x82\xac"}, {"bad\xff\xfe", "x"}}, {{"bad__", "x"}, {"caf_", "_"}}},
      {{{"a b", "1"}, {"a_b", "2"}}, {{"a_b", "2"}}},  // equal after cleaning
      {{{"k", "b"}, {"j", "x"}, {"k", "c"}, {"k", "a"}}, {{"j", "x"}, {"k", "c"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanTags(c.in), c.out) << c.in[0].Key;
  }
}

class TagSyncerTest : public ReportServiceTest {
 protected:
  // The tests using this helper do not tick ticker_, so a sync happens just when they call
  // SyncOnce. Host 11 is the one in the path that Sent reads.
  std::shared_ptr<Syncer> Make(const std::string& mode) {
    ticker_ = Ticker::NewManual();
    return Syncer::NewSyncer(11, ticker_->Subscribe("TagSyncer"), ModifyVia(client_), mode);
  }
  // Sends one payload and closes the source, then waits until its reader is done with it.
  static void ReportAndClose(Syncer& s, const std::string& name, std::vector<api::Tag> tags) {
    auto ch = s.AddSource(name);
    ch->send(api::TagsPayload{tags, std::vector<std::string>{"ignored"}});
    ch->close();
    // The reader works on its own, so close can return before the payload is stored. Without this
    // wait a following SyncOnce might miss the tags.
    ASSERT_TRUE(WaitFor([&] {
      auto src = s.Sources();
      auto it = src.find(name);
      // A source that ended with an empty list is gone from the map; one that gave tags stays,
      // with its flag turned false.
      return it == src.end() || !it->second;
    }));
  }
  std::vector<nlohmann::json> Sent() { return Bodies("/v2/hosts/11/tags"); }

  std::shared_ptr<Ticker> ticker_;
};

TEST_F(TagSyncerTest, MergeModeGreatestValueWinsAndNoRemovals) {
  StartService();
  auto s = Make("merge");
  // The count of one request further down also proves that this call sent nothing.
  s->SyncOnce();  // nothing reported yet
  ReportAndClose(*s, "one", {{"env", "prod"}, {"team a", "db"}});
  ReportAndClose(*s, "two", {{"env", "dev"}});
  s->SyncOnce();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // "prod" beats "dev" because it is the greater string, not because its source came first. Merge
  // mode leaves removals null.
  EXPECT_EQ(sent[0], nlohmann::json::parse(
                         R"({"additions":[{"key":"env","value":"prod"},{"key":"team_a","value":"db"}],"removals":null})"));
  EXPECT_EQ(Requests("/v2/hosts/11/tags")[0]["method"], "PUT");
  EXPECT_NE(Log().find("updated tags to [{env prod} {team_a db}]"), std::string::npos) << Log();
  // The same merged set again: not sent.
  s->SyncOnce();
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(TagSyncerTest, MirrorModeWaitsForEverySourceAndRemovesTheRest) {
  StartService();
  auto s = Make("mirror");
  EXPECT_TRUE(s->mirror());
  // Registering is enough to hold back a mirror sync, even though "early" has its tags ready.
  auto waiting = s->AddSource("late");
  ReportAndClose(*s, "early", {{"b", "2"}, {"a", "1"}});
  s->SyncOnce();
  EXPECT_TRUE(Sent().empty()) << "a registered source has not reported";
  waiting->send(api::TagsPayload{std::vector<api::Tag>{{"a", "1"}}, std::nullopt});
  // Send does not wait for the payload to be stored, so the sync is repeated until one goes out.
  // The extra calls do no harm, as they send nothing while "late" is still awaited.
  ASSERT_TRUE(WaitFor([&] {
    s->SyncOnce();
    return !Sent().empty();
  }));
  // Tag a comes from both sources and b from "early" alone; the result is their union, sorted by
  // key.
  EXPECT_EQ(Sent()[0], nlohmann::json::parse(
                           R"({"additions":[{"key":"a","value":"1"},{"key":"b","value":"2"}],"removals":["*"]})"));
  // The same set in another order from the other source is no change.
  waiting->send(api::TagsPayload{std::vector<api::Tag>{{"b", "2"}, {"a", "1"}}, std::nullopt});
  waiting->close();
  // The close is read after the payload queued before it, so a false flag means the second payload
  // has been handled too.
  ASSERT_TRUE(WaitFor([&] { return !s->Sources().at("late"); }));
  s->SyncOnce();
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(s->Sources(), (std::map<std::string, bool>{{"early", false}, {"late", false}}));
}

TEST_F(TagSyncerTest, EmptySourcesAreForgottenAndAnEmptySetIsNotSent) {
  StartService();
  auto s = Make("mirror");
  ReportAndClose(*s, "HostTags", {});
  EXPECT_TRUE(s->Sources().empty());
  // A source closed without a single payload is forgotten just like one that reported an empty
  // list.
  auto never = s->AddSource("never");
  never->close();
  ASSERT_TRUE(WaitFor([&] { return s->Sources().empty(); }));
  ReportAndClose(*s, "blank", {{"", "x"}});  // cleans to nothing
  s->SyncOnce();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TagSyncerTest, AFailedUpdateIsNotRetriedUntilTheSetChanges) {
  // The first update gets a 500 and the second a 202. Both count as failures, although 202 is a
  // success code in HTTP.
  StartService(R"([
    {"path": "/v2/hosts/11/tags", "status": 500, "times": 1},
    {"path": "/v2/hosts/11/tags", "status": 202, "times": 1}
  ])");
  auto s = Make("merge");
  auto src = s->AddSource("src");
  src->send(api::TagsPayload{std::vector<api::Tag>{{"a", "1"}}, std::nullopt});
  ASSERT_TRUE(WaitFor([&] {
    s->SyncOnce();
    return Sent().size() == 1;
  }));
  EXPECT_NE(Log().find(Line("WARN", "can't update tags: HTTP Status Code: 500")), std::string::npos) << Log();
  // The set is remembered as sent even though the update failed, so these syncs see no change.
  for (int i = 0; i < 3; ++i) s->SyncOnce();
  EXPECT_EQ(Sent().size(), 1u);
  // A new value for the same key makes the merged set differ, which is what allows another
  // request.
  src->send(api::TagsPayload{std::vector<api::Tag>{{"a", "2"}}, std::nullopt});
  ASSERT_TRUE(WaitFor([&] {
    s->SyncOnce();
    return Sent().size() == 2;
  }));
  EXPECT_NE(Log().find(Line("WARN", "can't update tags: HTTP 202")), std::string::npos) << Log();
  s->SyncOnce();
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(TagSyncerTest, TheTaskSyncsEverySixtiethTickAndUnsubscribesAtTheEnd) {
  StartService();
  ticker_ = Ticker::NewManual();
  // Make is not used here because the test needs the subscription's channel to deliver ticks
  // itself.
  auto sub = ticker_->Subscribe("TagSyncer");
  Chan<SysTime>* ticks = &sub->C();
  auto s = Syncer::NewSyncer(11, sub, ModifyVia(client_), "merge");
  ReportAndClose(*s, "HostTags", {{"web", ""}, {"db", ""}});
  // SyncOnce is not called in this test: 59 ticks must send nothing, and the 60th starts the
  // update.
  for (int i = 1; i <= 59; ++i) Tick(*ticker_, *ticks, At(1700000000 + i));
  EXPECT_TRUE(Sent().empty());
  Tick(*ticker_, *ticks, At(1700000060));
  ASSERT_TRUE(WaitForRequests(1, "/v2/hosts/11/tags"));
  EXPECT_EQ(Sent()[0]["additions"], nlohmann::json::parse(R"([{"key":"db","value":""},{"key":"web","value":""}])"));
  ticker_->Stop();
  EXPECT_TRUE(WaitFor([&] { return ticker_->FinishCh().closed(); }));
}

TEST_F(TagSyncerTest, ADuplicateSourceIsFatal) {
  StartService();
  auto s = Make("merge");
  s->AddSource("HostTags");
  // Has to be in place before the second AddSource, so that the fatal exit arrives as an
  // ExitCalled exception instead of ending the test process.
  ScopedExitCatcher catcher;
  try {
    s->AddSource("HostTags");
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_NE(Log().find(Line("FATAL", "tag source HostTags already registered: true")), std::string::npos) << Log();
}

}  // namespace
}  // namespace bp::tags
