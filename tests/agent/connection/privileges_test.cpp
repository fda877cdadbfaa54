/*
 * Feeds hand-built connectionStatus replies to Decode and checks the ConnStatusData it fills or
 * the error it returns. One test covers well-formed replies, comparing the decoded users and roles
 * through their printed form; the other runs a table of replies with wrongly typed fields and
 * compares the full error text. No server is involved, so the replies can have shapes that a real
 * one would not send.
 */
#include "agent/connection/privileges.h"

#include <gtest/gtest.h>

namespace bp::connection {
namespace {

using mongo::Value;

Value Users(std::initializer_list<Value> items) { return Value::Array(items); }
// Keeps the two fields in the order given, so a case can put them in the reverse of the order in
// which the decoder reads them.
Value Pair(const char* ka, Value a, const char* kb, Value b) { return Value::Doc({{ka, a}, {kb, b}}); }

TEST(PrivilegesDecode, ReadsTheUsersAndRoles) {
  Value reply = Value::Doc(
      {{"authInfo",
        Value::Doc({{"authenticatedUsers", Users({Pair("user", Value::String("mon"), "db", Value::String("admin"))})},
                    {"authenticatedUserRoles",
                     Users({Pair("role", Value::String("clusterMonitor"), "db", Value::String("admin")),
                            Pair("db", Value::String("admin"), "role", Value::String("readAnyDatabase"))})}})},
       {"ok", Value::Int32(1)}});
  ConnStatusData out;
  ASSERT_FALSE(Decode(reply, &out));
  // The reply carries ok as an int32 and the later one as a double; both number types are accepted
  // and end up as a double.
  EXPECT_EQ(out.Ok, 1.0);
  // The second role document lists db before role and still decodes properly, so fields are found
  // by name and not by position.
  EXPECT_EQ(PrettyPrint(out.AuthInfo),
            "AuthInfoData{AuthUsers: []AuthUsersData{AuthUsersData{User: \"mon\", Db: \"admin\"}}, AuthUserRoles: "
            "[]AuthUserRolesData{AuthUserRolesData{Role: \"clusterMonitor\", Db: \"admin\"}, "
            "AuthUserRolesData{Role: \"readAnyDatabase\", Db: \"admin\"}}}");
  // A reply without authInfo is no error; it just leaves the user list empty.
  ConnStatusData empty;
  ASSERT_FALSE(Decode(Value::Doc({{"ok", Value::Double(1)}}), &empty));
  EXPECT_TRUE(empty.AuthInfo.AuthUsers.empty());
}

// The error names the first wrongly typed field in the order the reply is read: "ok", then
// "authInfo", its users, then its roles; each entry's two texts in turn.
TEST(PrivilegesDecode, ErrorsNameTheFirstWronglyTypedFieldRead) {
  const Value str = Value::String("x");
  const Value num = Value::Int32(5);
  // Several cases hold two faults to prove the reading order. With authInfo ahead of a bad ok, the
  // error still names ok; with db ahead of user, both numbers, it names user. In the last case the
  // null role is passed over without an error, so the complaint is about db.
  struct Case {
    Value reply;
    const char* error;
  } cases[] = {
      {Value::Doc({{"ok", str}}), "cannot decode string into a number (field ok)"},
      {Value::Doc({{"authInfo", num}}), "cannot decode int32 into a document (field authInfo)"},
      {Value::Doc({{"authInfo", num}, {"ok", str}}), "cannot decode string into a number (field ok)"},
      {Value::Doc({{"authInfo", Value::Doc({{"authenticatedUsers", num}})}}),
       "cannot decode int32 into an array (field authenticatedUsers)"},
      {Value::Doc({{"authInfo", Value::Doc({{"authenticatedUsers", Users({num})}})}}),
       "cannot decode int32 into a document (field authenticatedUsers)"},
      {Value::Doc({{"authInfo", Value::Doc({{"authenticatedUsers", Users({Pair("db", num, "user", num)})}})}}),
       "cannot decode int32 into a string (field user)"},
      {Value::Doc({{"authInfo", Value::Doc({{"authenticatedUserRoles", Users({Pair("role", str, "db", str)})},
                                            {"authenticatedUsers", Users({Pair("user", str, "db", num)})}})}}),
       "cannot decode int32 into a string (field db)"},
      {Value::Doc({{"authInfo", Value::Doc({{"authenticatedUserRoles", num}, {"authenticatedUsers", num}})}}),
       "cannot decode int32 into an array (field authenticatedUsers)"},
      {Value::Doc({{"authInfo", Value::Doc({{"authenticatedUserRoles", Users({Pair("role", Value::Null(), "db", num)})}})}}),
       "cannot decode int32 into a string (field db)"},
  };
  for (const auto& c : cases) {
    ConnStatusData out;
    Error e = Decode(c.reply, &out);
    // A decode that unexpectedly succeeds gives an empty string here, which no case expects, so it
    // fails with the reply printed.
    EXPECT_EQ(e ? e.message() : "", c.error) << c.reply.ToJson();
  }
}

}  // namespace
}  // namespace bp::connection
