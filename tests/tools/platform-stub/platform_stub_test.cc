// The platform stub over real HTTP: what the service and the end-to-end tests
// rely on (records, token check, saved tasks, faults, request log).
#include "tests/support/platform/platform_stub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fennick::testsupport {
namespace {

using json::Value;

// The whole header value, scheme included. The stub compares it exactly, so neither the bare token
// nor a lower-case scheme passes.
constexpr char kToken[] = "Bearer t-1";

// Users, nodes, models, departments and tasks are keyed by id, while system variables form a list
// that is searched by "uid". Served records have their members in alphabetical order, which is why
// expected bodies below put "type" before "uid".
Value seed() {
  return Value::parse(R"({
    "users": {"u1": {"name": "Ann"}},
    "nodes": {"n1": {"name": "pump"}},
    "models": {"m1": {"name": "motor"}},
    "departments": {"d1": {"name": "ops"}},
    "systemVariables": [
      {"uid": "limit", "type": "number", "value": 5},
      {"uid": "city", "type": "text", "value": "Wuxi"}
    ],
    "flowTasks": {"7": {"id": "7", "jobKey": 7}}
  })");
}

class PlatformStubTest : public ::testing::Test {
 protected:
  // Each test gets a stub and a client of its own, so saved tasks, faults and the request log do
  // not carry over from one test to the next.
  void SetUp() override {
    PlatformStub::Options options;
    options.seed = seed();
    options.tokens = {kToken};
    // The nested braces build a JSON object from key and value pairs. This fault is there from the
    // start and is used up by the first request under /core/model, so a new test on that path has
    // to expect one 502.
    options.faults = {Value{{"path", "/core/model"}, {"status", 502}, {"count", 1}}};
    stub_ = PlatformStub::Start(options);
    ASSERT_NE(stub_, nullptr);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", stub_->port());
    client_->set_read_timeout(5);
  }

  // An empty token sends no Authorization header at all, not an empty one. The result is false
  // when no reply came, so tests assert it before they read the status.
  httplib::Result get(const std::string& path, const std::string& token = kToken) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", token);
    return client_->Get(path.c_str(), headers);
  }
  // Sends the accepted token with every save; tests of the token check go through get() instead.
  httplib::Result post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), httplib::Headers{{"Authorization", kToken}}, body,
                         "application/json");
  }

  // Declared before the client, so at teardown the client and its connection go first.
  std::unique_ptr<PlatformStub> stub_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PlatformStubTest, ServesSeededRecordsByPath) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A missing record and a path that is no lookup both give 404, but only the missing record has
  // the JSON message as its body; the empty body tells the two apart.
  const Case cases[] = {
      {"/core/user/u1", 200, R"({"name":"Ann"})"},
      {"/core/node/_id/n1", 200, R"({"name":"pump"})"},
      {"/core/department/d1", 200, R"({"name":"ops"})"},
      {"/flow/flowTask/7", 200, R"({"id":"7","jobKey":7})"},
      {"/core/user/u2", 404, R"({"code":404,"message":"资源不存在"})"},
      // Assets are read by "_id" only; the plain item path is not a lookup.
      {"/core/node/n1", 404, ""},
      {"/flow/flowTask/8", 404, R"({"code":404,"message":"资源不存在"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
  }
}

TEST_F(PlatformStubTest, ChecksAuthorization) {
  // In turn: no header, another token, the token without its scheme, and the scheme in lower case.
  for (const std::string token : {"", "Bearer other", "t-1", "bearer t-1"}) {
    SCOPED_TRACE(token);
    auto result = get("/core/user/u1", token);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
  }
  // The same path with the right token succeeds, so the 401s came from the token and not from the
  // record.
  auto result = get("/core/user/u1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

TEST_F(PlatformStubTest, FiltersSystemVariablesByUid) {
  struct Case {
    std::string query;
    std::string body;
  };
  // A filter that matches nothing gives an empty list with status 200, not a 404; a query without
  // a filter gives the whole list in seeded order.
  const Case cases[] = {
      {R"({"filter":{"uid":"city"},"project":{"type":1,"uid":1,"value":1}})",
       R"([{"type":"text","uid":"city","value":"Wuxi"}])"},
      {R"({"filter":{"uid":"none"}})", "[]"},
      {R"({})", R"([{"type":"number","uid":"limit","value":5},)"
                R"({"type":"text","uid":"city","value":"Wuxi"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The query is JSON, whose quotes and braces cannot stand in a URL as they are. The encoder
    // comes from httplib's internal detail namespace, so a library update may move or change it.
    auto result = get("/core/systemVariable?query=" + httplib::detail::encode_query_param(c.query));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.body);
  }
}

TEST_F(PlatformStubTest, StoresSavedTasksAndCountsRepeatedSaves) {
  const std::string task = R"({"id":"2251799813685249","jobKey":2251799813685249})";
  for (int i = 0; i < 3; ++i) {
    auto saved = post("/flow/flowTask", task);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
  }
  auto found = get("/flow/flowTask/2251799813685249");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, task);

  auto tasks = stub_->Tasks();
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_TRUE(tasks->contains("2251799813685249"));
  // The key comes back as the same integer, not a rounded double.
  EXPECT_EQ((*tasks)["2251799813685249"]["jobKey"].get<std::int64_t>(), 2251799813685249);
  EXPECT_TRUE(tasks->contains("7"));
  auto duplicates = stub_->Duplicates();
  ASSERT_TRUE(duplicates);
  // Only repeats are counted: three saves of one id give 2. The seeded task 7 was never saved
  // again and does not appear.
  EXPECT_EQ(*duplicates, Value::parse(R"({"2251799813685249":2})"));
}

TEST_F(PlatformStubTest, RefusesTasksWithoutAnId) {
  // The id has to be a top-level string or integer in a valid JSON object. A fraction, a boolean,
  // an object or a nested id does not count, text after the object spoils it, and in the last case
  // the later null id makes the save fail despite the valid first one.
  for (const std::string body : {R"({"jobKey":1})", "[1]", "not json", R"({"id":1.5})",
                                 R"({"id":true})", R"({"id":{"v":"1"}})", R"({"x":{"id":"1"}})",
                                 R"({"id":"1"} trailing)", R"({"id":"1","id":null})"}) {
    SCOPED_TRACE(body);
    auto result = post("/flow/flowTask", body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
  }
  auto tasks = stub_->Tasks();
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 1u);  // the seeded one
}

// A save is stored and answered as it was sent; only its top-level id names it.
TEST_F(PlatformStubTest, SavesAreStoredAndAnsweredAsSent) {
  // Parsing and writing this again would change it: the extra spaces would go and 1.50 would
  // become 1.5. The nested id "9" comes first, so a plain text search for an id would pick the
  // wrong one.
  const std::string task = R"({ "x": {"id": "9"},  "id": 5, "n": 1.50 })";
  auto saved = post("/flow/flowTask", task);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(saved->body, task);
  // The id was sent as the number 5 and is found by its text in the path.
  auto found = get("/flow/flowTask/5");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, task);
  auto tasks = stub_->Tasks();
  ASSERT_TRUE(tasks);
  EXPECT_FALSE(tasks->contains("9"));
}

TEST_F(PlatformStubTest, PutTaskMakesAnExistingTask) {
  // Adds the task without a save from the client; the id is passed separately from the record.
  ASSERT_TRUE(stub_->PutTask("42", Value{{"id", "42"}}));
  auto result = get("/flow/flowTask/42");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"id":"42"})");
}

TEST_F(PlatformStubTest, StartFaultAppliesForItsCountOnly) {
  // The fault set in SetUp has a count of 1, so it answers this request and the next one gets the
  // seeded record.
  auto first = get("/core/model/m1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 502);
  auto second = get("/core/model/m1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, R"({"name":"motor"})");
}

TEST_F(PlatformStubTest, RunTimeFaultsAnswerBeforeTheTokenCheckUntilCleared) {
  // The path is a prefix and works without the leading slash too, compare the fault in SetUp. With
  // no count given, the fault stays until it is cleared.
  ASSERT_TRUE(stub_->SetFault(Value{{"path", "flow/flowTask"}, {"status", 500}, {"body", "boom"}}));
  for (int i = 0; i < 2; ++i) {
    // Sent without a token: if the token check came first, this would be 401 instead of 500.
    auto result = get("/flow/flowTask/7", "");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, "boom");
  }
  // Other prefixes are untouched.
  auto other = get("/core/user/u1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  ASSERT_TRUE(stub_->ClearFaults());
  auto cleared = get("/flow/flowTask/7");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
}

TEST_F(PlatformStubTest, FaultBodyGivenInBase64IsAnsweredAsRawBytes) {
  // "\xFF\xFE platform \xC0\x80 error \xED\xA0\x80 body": no JSON text can carry it.
  ASSERT_TRUE(stub_->SetFault(Value{{"path", "flow/flowTask"},
                                    {"status", 500},
                                    {"bodyBase64", "//4gcGxhdGZvcm0gwIAgZXJyb3Ig7aCAIGJvZHk="}}));
  auto result = get("/flow/flowTask/7");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  // The space after each group of bytes also ends its hex escape; a letter from a to f right
  // behind it would be read as a further digit.
  EXPECT_EQ(result->body, "\xFF\xFE platform \xC0\x80 error \xED\xA0\x80 body");
}

TEST_F(PlatformStubTest, DelayFaultHoldsTheAnswer) {
  // With neither a status nor a body, the fault only slows the request down, and the normal
  // handling then answers it.
  ASSERT_TRUE(stub_->SetFault(Value{{"path", "core/user"}, {"delayMs", 300}, {"count", 1}}));
  const auto start = std::chrono::steady_clock::now();
  auto result = get("/core/user/u1");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);  // a delay alone lets the request through
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

// A reply delay handles the request first: a save made while a lookup's reply
// is held back is not seen by that lookup.
TEST_F(PlatformStubTest, ReplyDelayFaultAnswersWhatWasFoundBeforeTheDelay) {
  // Limited to GET, so that the save on the same path is not held and does not use up the count.
  ASSERT_TRUE(stub_->SetFault(
      Value{{"path", "flow/flowTask"}, {"method", "GET"}, {"replyDelayMs", 500}, {"count", 1}}));
  // Set by the thread and read only after join(), which makes the thread's write visible here.
  std::optional<httplib::Result> lookup;
  std::thread slow([&] { lookup.emplace(get("/flow/flowTask/31")); });
  // A head start, so that the lookup is sent before the save.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(post("/flow/flowTask", R"({"id":"31"})"));
  slow.join();
  // Two checks: that the thread stored a result, and that this result holds a reply.
  ASSERT_TRUE(lookup && *lookup);
  EXPECT_EQ((*lookup)->status, 404) << "the lookup was answered from before the save";
  // The count of 1 is used up, so this lookup is not held and sees the stored task.
  auto again = get("/flow/flowTask/31");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// A latency counts from when the request was read and covers what the stub does
// before answering, a delay included: the save is stored at once, and the reply
// leaves when the latency is over, not a delay later.
TEST_F(PlatformStubTest, LatencyFaultAnswersThatLongAfterTheRequestWasRead) {
  // Limited to POST, so that the lookup of the stored task is not held as well.
  ASSERT_TRUE(stub_->SetFault(
      Value{{"path", "flow/flowTask"}, {"method", "POST"}, {"latencyMs", 500}, {"count", 1}}));
  std::optional<httplib::Result> save;
  const auto start = std::chrono::steady_clock::now();
  std::thread slow([&] { save.emplace(post("/flow/flowTask", R"({"id":"41"})")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stored = get("/flow/flowTask/41");
  slow.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << "the save is stored before its reply leaves";
  ASSERT_TRUE(save && *save);
  EXPECT_EQ((*save)->status, 200);
  EXPECT_GE(waited, std::chrono::milliseconds(500));

  ASSERT_TRUE(stub_->SetFault(
      Value{{"path", "core/user"}, {"delayMs", 400}, {"latencyMs", 500}, {"count", 1}}));
  // The 400 ms delay runs inside the 500 ms latency, so only about 100 ms remain to wait after it.
  // The limit of 800 ms lies between the expected 500 ms and the 900 ms of a sum.
  const auto again = std::chrono::steady_clock::now();
  auto user = get("/core/user/u1");
  const auto took = std::chrono::steady_clock::now() - again;
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  EXPECT_GE(took, std::chrono::milliseconds(500));
  // 900 ms if the latency came on top of the delay.
  EXPECT_LT(took, std::chrono::milliseconds(800));
}

TEST_F(PlatformStubTest, RejectsMalformedFaults) {
  const Value faults[] = {
      Value{{"path", "x"}},                   // neither status nor delay
      Value{{"path", "x"}, {"status", 99}},   // not an HTTP status
      Value{{"path", "x"}, {"delayMs", -1}},  // negative delay
      Value{{"path", "x"}, {"replyDelayMs", -1}},
      Value{{"path", "x"}, {"latencyMs", -1}},
      Value{{"path", "x"}, {"status", "500"}},  // status as text
      Value{{"path", "x"}, {"status", 500}, {"bodyBase64", "not base64!"}},
      Value::array(),
  };
  // In the base64 case the status is valid, so the body alone is the reason for the refusal; the
  // last case is an array where an object is needed.
  for (const Value& fault : faults) {
    SCOPED_TRACE(fault.dump());
    EXPECT_FALSE(stub_->SetFault(fault));
  }
}

TEST_F(PlatformStubTest, LogsEveryRequestWithoutTheToken) {
  const std::string query = R"({"filter":{"uid":"a b"}})";
  // Kept for the comparison below, because the log holds the query as it was sent, still encoded.
  const std::string encoded = "query=" + httplib::detail::encode_query_param(query);
  ASSERT_TRUE(get("/core/systemVariable?" + encoded));
  ASSERT_TRUE(post("/flow/flowTask", R"({"id":"9"})"));
  // A refused request has to be logged too, and its wrong token must not show up any more than the
  // right one.
  ASSERT_TRUE(get("/core/user/u1", "Bearer wrong"));
  ASSERT_TRUE(stub_->Tasks());  // control requests are not logged

  // A request's line is written once its reply has gone out, so the client may
  // read its reply a moment before the line is there.
  auto lines = stub_->Requests();
  // Waits for at most 100 times 20 ms, about 2 s. The exact count is checked after the loop, so a
  // request logged too often fails as well.
  for (int i = 0; i < 100 && lines.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = stub_->Requests();
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[0]["path"], "/core/systemVariable");
  EXPECT_EQ(lines[0]["query"], encoded);
  EXPECT_EQ(lines[0]["status"], 200);
  // The scheme stays readable and only the token after it is replaced.
  EXPECT_EQ(lines[0]["headers"]["Authorization"], "Bearer [redacted]");
  EXPECT_EQ(lines[1]["method"], "POST");
  EXPECT_EQ(lines[1]["body"], R"({"id":"9"})");
  EXPECT_EQ(lines[1]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(lines[2]["status"], 401);
  for (const Value& line : lines) {
    // Searches the whole line, so a token that slipped into any field would be found, not just one
    // in the header.
    EXPECT_EQ(line.dump().find("t-1"), std::string::npos) << line.dump();
    EXPECT_EQ(line.dump().find("wrong"), std::string::npos) << line.dump();
  }
  EXPECT_EQ(stub_->Requests("POST", "/flow/flowTask").size(), 1u);
}

// The stub writes each line while the tests read the log; a line without its
// end yet is not a request to parse.
TEST_F(PlatformStubTest, ALineStillBeingWrittenIsLeftForTheNextRead) {
  ASSERT_TRUE(post("/flow/flowTask", R"({"id":"9"})"));
  // The complete line has to be in the file before the fragment is added, or the two could end up
  // in the wrong order.
  ASSERT_EQ(stub_->WaitForRequests("POST", "/flow/flowTask", 1, std::chrono::seconds(2)).size(),
            1u);
  {
    // Plays the stub halfway through a line: the text has no line end. The block closes the
    // stream, so the fragment is in the file before the log is read.
    std::ofstream log(stub_->log_path(), std::ios::app);
    log << R"({"method":"PO)";
  }
  EXPECT_EQ(stub_->Requests().size(), 1u);
  EXPECT_EQ(stub_->Requests("POST", "/flow/flowTask").size(), 1u);
}

// No real offset can be this large, so it can stand for "after the head".
constexpr std::size_t kAfterHead = std::numeric_limits<std::size_t>::max();

// Writes `bytes` on a new connection to the stub and returns all it answers
// until it closes the connection (or two seconds pass). `pause_after` bytes
// (kAfterHead: up to the head's blank line) are sent first, then the rest 100 ms
// later.
std::string RawExchange(int port, const std::string& bytes, std::size_t pause_after = 0) {
  // The 4 is the length of the blank-line mark, so the pause falls right before the body's first
  // byte. Bytes sent with kAfterHead must contain that mark.
  if (pause_after == kAfterHead) pause_after = bytes.find("\r\n\r\n") + 4;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    // Returned as text instead of failing here: the caller finds none of its expected parts in it
    // and prints it with the failure.
    return "(no connection)";
  }
  // send() may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
  // turns a connection closed by the stub into an error instead of a SIGPIPE that would kill the
  // test; whatever the stub answered is still read afterwards.
  const auto sendAll = [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  // A pause of 0, or one at or past the end, sends everything in one go.
  if (pause_after > 0 && pause_after < bytes.size()) {
    sendAll(std::string_view(bytes).substr(0, pause_after));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sendAll(std::string_view(bytes).substr(pause_after));
  } else {
    sendAll(bytes);
  }
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    pollfd wait{fd, POLLIN, 0};
    // Waits in steps of 100 ms, so that the time limit is checked again even when nothing arrives.
    if (::poll(&wait, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means that the stub closed the connection, a negative value an error such as a reset;
    // both keep what has arrived so far.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The stub's own HTTP reading: what several clients send and what they get.
TEST_F(PlatformStubTest, ReadsRequestsAsClientsSendThem) {
  const std::string auth = std::string("Authorization: ") + kToken + "\r\n";
  const std::string save = R"({"id":"77"})";
  // Ends after the Content-Length line without the blank line, so that each case can add headers
  // of its own and then close the head.
  const std::string post_head = "POST /flow/flowTask HTTP/1.1\r\nHost: x\r\n" + auth +
                                "Content-Length: " + std::to_string(save.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pause_after;
    std::vector<std::string> expected;  // in the answer, in this order
  };
  // The requests that should succeed end with "Connection: close" or use HTTP/1.0, because a
  // connection left open would keep RawExchange waiting for its full two seconds. In the
  // percent-encoded path %75 is "u" and %31 is "1", which makes it /core/user/u1.
  const Case cases[] = {
      {"two requests in one write, the second closing",
       "GET /core/user/u1 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
           "GET /core/user/nobody HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n",
       0,
       {"HTTP/1.1 200 OK", R"({"name":"Ann"})", "HTTP/1.1 404 Not Found", "Connection: close"}},
      {"a body after the head, apart",
       post_head + "Connection: close\r\n\r\n" + save,
       kAfterHead,
       {"HTTP/1.1 200 OK", save}},
      {"a client that waits to be told to send its body",
       post_head + "Expect: 100-continue\r\nConnection: close\r\n\r\n" + save,
       kAfterHead,
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", save}},
      {"an HTTP/1.0 request",
       "GET /core/user/u1 HTTP/1.0\r\n" + auth + "\r\n",
       0,
       {"HTTP/1.1 200 OK", "Connection: close"}},
      {"a path in percent-encoding",
       "GET /core/%75ser/u%31 HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n",
       0,
       {"HTTP/1.1 200 OK", "Ann"}},
      {"no request line", "GARBAGE\r\n\r\n", 0, {"HTTP/1.1 400 Bad Request"}},
      {"a header without a colon",
       "GET /core/user/u1 HTTP/1.1\r\nbroken\r\n\r\n",
       0,
       {"HTTP/1.1 400 Bad Request"}},
      {"a length that is no number",
       "POST /flow/flowTask HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       0,
       {"HTTP/1.1 400 Bad Request"}},
      {"a chunked body",
       "POST /flow/flowTask HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       0,
       {"HTTP/1.1 501 Not Implemented"}},
      {"a head without end",
       "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'),
       0,
       {"HTTP/1.1 431 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(stub_->port(), c.bytes, c.pause_after);
    // Each search starts behind the previous match, so the parts have to come in the given order
    // and one piece of the answer cannot satisfy two of them.
    std::size_t at = 0;
    for (const std::string& part : c.expected) {
      const auto found = answer.find(part, at);
      ASSERT_NE(found, std::string::npos) << "no \"" << part << "\" in:\n" << answer;
      at = found + part.size();
    }
  }
  // A reply alone does not prove a save, so the task is also looked up in the stub's records.
  auto tasks = stub_->Tasks();
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->contains("77"));
}

// Every held reply waits on its own: forty lookups held 300 ms each, sent at
// once, are all answered in about 300 ms, not one after the other.
TEST_F(PlatformStubTest, HeldRepliesDoNotWaitForEachOther) {
  // No count, so the fault holds all forty lookups.
  ASSERT_TRUE(stub_->SetFault(Value{{"path", "core/user"}, {"latencyMs", 300}}));
  constexpr int kClients = 40;
  std::vector<std::thread> clients;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<int> statuses(kClients, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread has its own client, as one httplib::Client handles one request at a time.
    clients.emplace_back([this, i, &statuses] {
      httplib::Client client("127.0.0.1", stub_->port());
      client.set_read_timeout(10);
      auto result = client.Get("/core/user/u1", httplib::Headers{{"Authorization", kToken}});
      // A request without a reply becomes -1, so it fails the check for 200 instead of being read
      // through an empty result.
      statuses[i] = result ? result->status : -1;
    });
  }
  for (auto& client : clients) client.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(statuses, ::testing::Each(200));
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // One after the other they would take 12 s.
  EXPECT_LT(took, std::chrono::seconds(4));
}

// A stop ends the replies being held: the stub exits on SIGTERM at once, not
// after its delay.
TEST_F(PlatformStubTest, StopsWhileRepliesAreHeld) {
  ASSERT_TRUE(stub_->SetFault(Value{{"path", "core/user"}, {"delayMs", 60000}}));
  ASSERT_TRUE(stub_->SetFault(Value{{"path", "core/node"}, {"latencyMs", 60000}}));
  // The result is dropped: what the client gets when the stub stops is not what is tested here.
  std::thread delayed([this] { (void)get("/core/user/u1"); });
  std::thread held([this] { (void)get("/core/node/_id/n1"); });
  // Without this head start the stop could come before any reply is being held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT, because leaving the test before the joins would destroy running
  // threads, and that ends the whole test program.
  EXPECT_TRUE(stub_->Stop());
  // Past 5 s the fixture would have killed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  delayed.join();
  held.join();
}

// Does not use the fixture, whose stub has a token list. Here the request without a token gets
// 404, so it reached the lookup instead of being refused with 401.
TEST(PlatformStubStartTest, AcceptsEveryRequestWithoutTokensAndStopsOnRequest) {
  auto stub = PlatformStub::Start();
  ASSERT_NE(stub, nullptr);
  httplib::Client client("127.0.0.1", stub->port());
  client.set_read_timeout(5);
  auto result = client.Get("/flow/flowTask/1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_TRUE(stub->Stop());
  // Caps the attempt below at one second should the connection not be refused at once; a result
  // that is false shows that nothing answers on the port any more.
  client.set_connection_timeout(1);
  EXPECT_FALSE(client.Get("/flow/flowTask/1"));
}

}  // namespace
}  // namespace fennick::testsupport
