// Deleting server-side inference sessions: each record on its own server, in order, whatever
// the servers answer, and the key only to the servers the operator configured. Two fake
// inference servers on loopback.
#include "velmiros/runtime/llm/native_infer_teardown.hpp"

#include <gtest/gtest.h>

#include "velmiros/test_support/fake_infer_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeInferServer;
using test_support::InferReply;

memory::PersistedInferControlPlane plane(std::string base, std::string_view id) {
  memory::PersistedInferControlPlane out;
  out.infer_session_id = *base::parse_uuid(id);
  out.infer_base_url = std::move(base);
  return out;
}

TEST(InferSessionTeardown, DeletesOnEachServerAndSendsTheKeyOnlyWhereConfigured) {
  FakeInferServer configured;
  FakeInferServer other;
  configured.enqueue_delete(InferReply::error(500, "boom"));
  const std::string a = "8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b";
  const std::string b = "5b0e8f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  teardown_infer_session({plane(configured.base_url() + "/", a), plane(other.base_url(), b),
                          plane(configured.base_url(), b)},
                         std::string("secret"), {configured.base_url() + "/velmir/v1"});

  const auto mine = configured.requests_of("DELETE");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].target, "/velmir/v1/infer/session/" + a);
  EXPECT_EQ(mine[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(mine[1].target, "/velmir/v1/infer/session/" + b);
  const auto theirs = other.requests_of("DELETE");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].header("Authorization"), "");
}

}  // namespace
}  // namespace velmiros::runtime
