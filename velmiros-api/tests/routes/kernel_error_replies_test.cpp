// The routes' table of replies to failed kernel operations: the kinds the message route tells
// apart, the route-wide rows, and that no route of the table is left without one.
#include "routes/kernel_error_replies.hpp"

#include <gtest/gtest.h>

namespace velmiros::api::routes {
namespace {

using Kind = kernel::KernelErrorKind;

TEST(KernelErrorRepliesTest, TheKindDecidesTheStatusAndHintWhateverTheText) {
  struct Case {
    std::string_view path;
    kernel::KernelOpError error;
    unsigned status;
    std::string_view hint;
  };
  const Case cases[] = {
      {kMessagePath, kernel::KernelError::agent_not_found("a1"), 404,
       "The agent may have been stopped; refresh GET /api/agents."},
      {kMessagePath, kernel::KernelError::of(Kind::QuotaExceeded, "Token limit exceeded: 2 / 1"),
       429, "Budget or provider rate limit — check /api/budget and provider health."},
      // A text that names a quota or an unknown agent decides nothing.
      {kMessagePath, kernel::KernelError::of(Kind::LlmDriver, "Agent not found; quota"), 500,
       "Check provider keys, model availability, and daemon logs for this request_id."},
      {kMessagePath, kernel::KernelOpError::boot("no driver"), 500,
       "Check provider keys, model availability, and daemon logs for this request_id."},
      {kSkillsPath, kernel::KernelError::agent_not_found("a1"), 400,
       "Use names from GET /api/agents/:id/skills available list."},
      {kDeletePath, kernel::KernelError::of(Kind::ShuttingDown), 404,
       "The agent may have exited; refresh GET /api/agents."},
      {kResetPath, kernel::KernelError::of(Kind::Memory, "locked"), 500, ""},
  };
  for (const auto& c : cases) {
    const KernelErrorReply& row = kernel_error_reply(c.path, c.error);
    EXPECT_EQ(row.status, c.status) << c.path << " " << c.error.text();
    EXPECT_EQ(row.hint, c.hint) << c.path << " " << c.error.text();
  }
}

TEST(KernelErrorRepliesTest, EveryRouteHasItsOwnRowForEveryOtherKind) {
  for (std::string_view path :
       {kMessagePath, kSessionsPath, kByLabelPath, kSwitchPath, kResetPath, kHistoryPath,
        kSkillsPath, kStopPath, kDeletePath, kAgentBudgetPath, kKvListPath, kKvKeyPath,
        kSessionPath, kSessionLabelPath}) {
    const KernelErrorReply& row =
        kernel_error_reply(path, kernel::KernelError::of(Kind::ShuttingDown));
    EXPECT_EQ(row.path, path);
    EXPECT_FALSE(row.error.empty()) << path;
  }
}

}  // namespace
}  // namespace velmiros::api::routes
