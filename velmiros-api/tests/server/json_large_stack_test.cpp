// The large-stack serializer: its thread, its key order and its fixed failure bodies.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmiros/api/server/json_large_stack.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::api {
namespace {

// The tests hand builder callables to the two entry points and compare the text that comes back:
// the encoded reply, a fixed error body or the fallback the caller passed. Builders write to
// locals captured by reference, and the tests read those as soon as the call returns, so the call
// must not return while the builder is still running. The forced spawn failure is a switch outside
// the call, turned off again right after the one call it is meant for.
TEST(JsonLargeStack, BuildsOnANamedThreadWithALargeStack) {
  std::string name;
  std::size_t stack = 0;
  auto body = serialize_json_large_stack([&] {
    char buffer[32] = {};
    // Name and stack size are read inside the builder, since pthread_self has to refer to the
    // thread that runs it.
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    nlohmann::json j;
    // Inserted out of order on purpose: nlohmann::json keeps object keys sorted, so alpha comes
    // first in the text.
    j["zeta"] = 1;
    j["alpha"] = {{"b", 2}, {"a", 1}};
    return j;
  });
  EXPECT_EQ(body, R"({"alpha":{"a":1,"b":2},"zeta":1})");
  // Linux keeps at most 15 characters of a thread name plus the terminating null, so the constant
  // is cut to match.
  EXPECT_EQ(name, std::string(kLargeStackThreadName).substr(0, 15));
  EXPECT_GE(stack, kLargeStackBytes);
}

TEST(JsonLargeStack, DeepTreesDoNotOverflow) {
  auto body = serialize_json_large_stack([] {
    nlohmann::json root = nlohmann::json::array();
    nlohmann::json* at = &root;
    for (int i = 0; i < 20000; ++i) {
      at->push_back(nlohmann::json::array());
      // Steps into the array just added. The pointer stays good because each array gets only one
      // element and never reallocates afterwards.
      at = &at->back();
    }
    return root;
  });
  // The root and 20000 nested arrays make 20001, each written as two brackets: 40002 characters.
  EXPECT_EQ(body.size(), 40002u);
}

TEST(JsonLargeStack, FailuresBecomeFixedBodies) {
  base::LogCapture capture;
  // Building this value succeeds; the lone 0xff byte is refused only when the string is dumped, so
  // this tests encoding and not a throwing builder.
  auto invalid_utf8 = [] { return nlohmann::json("\xff"); };
  EXPECT_EQ(serialize_json_large_stack(invalid_utf8),
            R"({"status":"error","detail":"json_encode"})");
  EXPECT_EQ(serialize_json_large_stack(invalid_utf8, "[]"), "[]");
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "json-large-stack: "));

  EXPECT_EQ(serialize_json_large_stack([]() -> nlohmann::json { throw std::runtime_error("x"); }),
            R"({"status":"error","detail":"panic"})");
  EXPECT_TRUE(
      capture.contains(base::LogLevel::warn, "json-large-stack: serializer thread panicked"));

  auto held = std::make_shared<int>(1);
  bool ran = false;
  set_large_stack_spawn_failure_for_test(true);
  auto body = serialize_json_large_stack([held, &ran] {
    ran = true;
    return nlohmann::json(*held);
  });
  set_large_stack_spawn_failure_for_test(false);
  EXPECT_EQ(body, R"({"status":"error","detail":"thread_spawn"})");
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);  // the builder and what it held are released
}

TEST(JsonLargeStack, ATextReplyHasTheSameFailureBodies) {
  base::LogCapture capture;
  EXPECT_EQ(write_text_large_stack([] { return std::optional<std::string>("[1]"); }, "[]"), "[1]");
  // An empty optional is how a text builder reports that it could not encode; the caller's
  // fallback is then the reply.
  EXPECT_EQ(write_text_large_stack([] { return std::optional<std::string>(); }, "[]"), "[]");
  // A text that cannot be encoded is told as the value encoder tells its refusal.
  EXPECT_EQ(std::ranges::count_if(capture.records(),
                                  [](const base::LogRecord& r) {
                                    return r.level == base::LogLevel::warn &&
                                           r.message ==
                                               "json-large-stack: encoding the reply value "
                                               "failed" &&
                                           r.fields.size() == 1 && r.fields[0].key == "error";
                                  }),
            1);
  // A throwing builder gets the panic body even though a fallback was passed.
  EXPECT_EQ(write_text_large_stack(
                []() -> std::optional<std::string> { throw std::runtime_error("x"); }, "[]"),
            R"({"status":"error","detail":"panic"})");
  EXPECT_TRUE(
      capture.contains(base::LogLevel::warn, "json-large-stack: serializer thread panicked"));

  auto held = std::make_shared<int>(1);
  bool ran = false;
  set_large_stack_spawn_failure_for_test(true);
  auto body = write_text_large_stack(
      [held, &ran] {
        ran = true;
        return std::optional<std::string>(std::to_string(*held));
      },
      "[]");
  set_large_stack_spawn_failure_for_test(false);
  EXPECT_EQ(body, R"({"status":"error","detail":"thread_spawn"})");
  EXPECT_FALSE(ran);
  // The lambda's copy had raised the count to 2; back at 1, no copy of the builder outlives the
  // failed call.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace velmiros::api
