/*
 * Checks the JSON text a QueryOption turns into: which members are written, under which names, and
 * when they are left out. Each test fills an option, passes it through encode and compares the
 * whole string, so key order and escaping count as well. Keys come out sorted, whatever the order
 * of assignment.
 */
#include "service/init/mongodb/query_option.h"

#include <gtest/gtest.h>

#include "service/util/json/json.h"

namespace fennick::mongodb {
namespace {

// ASSERT cannot be used in a function that returns a value. A failed Marshal therefore records a
// failure and returns "", which matches none of the expected texts.
std::string encode(const QueryOption& option) {
  auto text = json::Marshal(option.ToJson());
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(QueryOption, EmptyOptionIsAnEmptyObject) { EXPECT_EQ(encode(QueryOption{}), "{}"); }

TEST(QueryOption, SystemVariableLookupDocument) {
  QueryOption option;
  option.Filter = {{"uid", "limit"}};
  // Set as uid, type, value but written as type, uid, value.
  option.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  EXPECT_EQ(encode(option), R"({"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}})");
}

// Set optionals are written even when zero or false; empty maps and lists and an
// unset pipeline are left out.
TEST(QueryOption, OptionalsAndEmptyMembers) {
  QueryOption option;
  option.Limit = 0;
  option.Skip = 20;
  option.WithCount = false;
  option.WithoutBody = true;
  option.HasForeignKey = false;
  option.SortFirst = true;
  EXPECT_EQ(encode(option), R"({"hasForeignKey":false,"limit":0,"skip":20,"sortFirst":true,)"
                            R"("withCount":false,"withoutBody":true})");
}

TEST(QueryOption, EveryMember) {
  QueryOption option;
  option.Limit = 10;
  option.Skip = 5;
  option.Sort = {{"createTime", -1}};
  option.Filter = {{"name", "a<b"}};
  option.WithCount = true;
  option.WithoutBody = false;
  option.Project = {{"name", 1}};
  option.GroupFields = {{"total", {{"$sum", 1}}}};
  option.GroupBy = {{"type", "$type"}};
  option.HasForeignKey = true;
  option.QueryLookupList = json::Array{json::Value{{"from", "user"}}};
  option.SortFirst = false;
  option.Pipeline = json::Array{json::Value{{"$match", {{"a", 1}}}}};
  EXPECT_EQ(encode(option),
            R"({"filter":{"name":"a\u003cb"},"groupBy":{"type":"$type"},)"
            R"("groupFields":{"total":{"$sum":1}},"hasForeignKey":true,"limit":10,)"
            R"("pipeline":[{"$match":{"a":1}}],"project":{"name":1},)"
            R"("queryLookupList":[{"from":"user"}],"skip":5,"sort":{"createTime":-1},)"
            R"("sortFirst":false,"withCount":true,"withoutBody":false})");
}

TEST(QueryOption, SetEmptyPipelineIsWritten) {
  QueryOption option;
  // An optional holding an empty array differs from an unset one: the first writes "pipeline":[],
  // the second writes nothing.
  option.Pipeline = json::Array{};
  EXPECT_EQ(encode(option), R"({"pipeline":[]})");
}

}  // namespace
}  // namespace fennick::mongodb
