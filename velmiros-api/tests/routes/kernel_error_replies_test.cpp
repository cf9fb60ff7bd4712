// The routes' table of replies to failed kernel operations: the kinds the message route tells
// apart, the route-wide rows, and that no route of the table is left without one.
#include "routes/kernel_error_replies.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "routes/agent_route_helpers.hpp"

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
      {kUpdatePath, kernel::KernelError::agent_not_found("a1"), 404, kListIdsHint},
      {kUpdatePath, kernel::KernelError::of(Kind::Config, "name mismatch"), 400,
       "The manifest name must match the agent. Use PATCH /api/agents/:id to rename."},
      {kUpdatePath, kernel::KernelError::of(Kind::Io, "Agent not found"), 500,
       "Check daemon logs and retry."},
  };
  for (const auto& c : cases) {
    const KernelErrorReply& row = kernel_error_reply(c.path, c.error);
    EXPECT_EQ(row.status, c.status) << c.path << " " << c.error.text();
    EXPECT_EQ(row.hint, c.hint) << c.path << " " << c.error.text();
  }
}

TEST(KernelErrorRepliesTest, EveryRouteHasItsOwnRowForEveryOtherKind) {
  const std::pair<std::string_view, std::string_view> routes[] = {
      {kMessagePath, {}},
      {kSessionsPath, {}},
      {kSessionsPath, kCreateStep},
      {kByLabelPath, {}},
      {kSwitchPath, {}},
      {kResetPath, {}},
      {kHistoryPath, {}},
      {kSkillsPath, {}},
      {kStopPath, {}},
      {kDeletePath, {}},
      {kPatchPath, kRenameStep},
      {kPatchPath, kDescriptionStep},
      {kPatchPath, kModelStep},
      {kPatchPath, kSystemPromptStep},
      {kConfigPath, kRenameStep},
      {kConfigPath, kModelStep},
      {kUpdatePath, {}},
      {kClonePath, {}},
      {kMcpPath, {}},
      {kToolsPath, {}},
      {kModelPath, {}},
      {kCompletionsPath, {}},
      {kAgentBudgetPath, {}},
      {kKvListPath, {}},
      {kKvKeyPath, {}},
      {kSessionPath, {}},
      {kSessionLabelPath, {}},
  };
  for (const auto& [path, step] : routes) {
    const KernelErrorReply& row =
        kernel_error_reply(path, kernel::KernelError::of(Kind::ShuttingDown), step);
    EXPECT_EQ(row.path, path) << step;
    EXPECT_EQ(row.step, step) << path;
    EXPECT_FALSE(row.error.empty()) << path << " " << step;
  }
}

TEST(KernelErrorRepliesTest, TheDetailIsTheErrorsTextOrItsPayloadAsTheRowSays) {
  struct Case {
    std::string_view path;
    kernel::KernelOpError error;
    std::string detail;
  };
  const Case cases[] = {
      {kMessagePath, kernel::KernelError::agent_not_found("a1"), "Agent not found: a1"},
      {kUpdatePath, kernel::KernelError::agent_not_found("a1"), "a1"},
      {kUpdatePath, kernel::KernelOpError::boot("no driver"), "Boot failed: no driver"},
      {kClonePath, kernel::KernelError::of(Kind::ShuttingDown),
       "Clone spawn failed: Shutdown in progress"},
  };
  for (const auto& c : cases) {
    auto reply = kernel_error_response(std::string("r1"), c.path, c.error);
    EXPECT_NE(reply.body.find("\"detail\":\"" + c.detail + "\""), std::string::npos)
        << c.path << " " << reply.body;
  }
}

}  // namespace
}  // namespace velmiros::api::routes
