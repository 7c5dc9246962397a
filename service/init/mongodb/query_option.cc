/*
 * Builds the query document by testing each member for presence or emptiness, so that its key
 * appears only when set.
 */
#include "service/init/mongodb/query_option.h"

namespace fennick::mongodb {

json::Value QueryOption::ToJson() const {
  // Starting from an object makes a query with nothing set come out as {}, not null.
  json::Value document = json::Value::object();
  auto put_optional = [&document](const char* key, const auto& member) {
    if (member) document[key] = *member;
  };
  auto put_nonempty = [&document](const char* key, const auto& member) {
    if (!member.empty()) document[key] = member;
  };
  put_optional("limit", Limit);
  put_optional("skip", Skip);
  put_nonempty("sort", Sort);
  put_nonempty("filter", Filter);
  put_optional("withCount", WithCount);
  put_optional("withoutBody", WithoutBody);
  put_nonempty("project", Project);
  put_nonempty("groupFields", GroupFields);
  put_nonempty("groupBy", GroupBy);
  put_optional("hasForeignKey", HasForeignKey);
  put_nonempty("queryLookupList", QueryLookupList);
  put_optional("sortFirst", SortFirst);
  // Only presence counts here: a set but empty list is written as [], whereas an empty
  // QueryLookupList is dropped.
  if (Pipeline) document["pipeline"] = *Pipeline;
  return document;
}

}  // namespace fennick::mongodb
