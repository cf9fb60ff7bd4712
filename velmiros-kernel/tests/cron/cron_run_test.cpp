// Cron jobs on a booted kernel whose provider is the fake provider server: due jobs fire at the
// first tick of the background services and their outcomes land in the store, the audit trail
// and the bus; the handle's cron operations; webhook delivery to a local server and the gate
// that keeps it off loopback otherwise; the job file read at boot and moved to the assistant.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/channels/formatter/formatter.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using test_support::ScriptedReply;
using testing::TestHome;

// The tick loop's first pass comes 15 seconds after the background services start: the limit
// leaves a loaded machine room beyond it.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class CronRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
  }
  void TearDown() override {
    if (kernel_) kernel_->shutdown();
  }

  AgentId spawn(std::string name) {
    auto id = kernel_->agents().spawn_agent(testing::fake_provider_manifest(std::move(name)));
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  // A job through the handle's create operation, as the cron_create tool makes one.
  base::Uuid create(const AgentId& agent, nlohmann::json description) {
    auto reply =
        kernel_->agents().handle_for(agent)->cron_create(base::to_string(agent), description);
    EXPECT_TRUE(reply) << reply.error().text();
    if (!reply) return {};
    auto parsed = nlohmann::json::parse(*reply);
    EXPECT_EQ(parsed["status"], "created");
    return *base::parse_uuid(parsed["job_id"].get<std::string>());
  }

  std::vector<types::SystemEvent> system_events() const {
    std::vector<types::SystemEvent> out;
    for (const auto& event : kernel_->event_bus()->recent_events(1000)) {
      if (auto* s = std::get_if<types::SystemEvent>(&event.payload)) out.push_back(*s);
    }
    return out;
  }

  static std::string in_two_seconds() {
    return types::write_cron_instant(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
};

TEST_F(CronRunTest, DueJobsRunAtTheFirstTickAndReportToStoreAuditAndBus) {
  const auto agent = spawn("scheduler");
  server_.enqueue(ScriptedReply{.text = "  done \n"});
  const auto when = in_two_seconds();
  const auto turn = create(agent, {{"name", "morning report"},
                                   {"schedule", {{"kind", "at"}, {"at", when}}},
                                   {"action", {{"kind", "agent_turn"}, {"message", "report"}}},
                                   {"one_shot", true}});
  const auto event = create(agent, {{"name", "ping"},
                                    {"schedule", {{"kind", "at"}, {"at", when}}},
                                    {"action", {{"kind", "system_event"}, {"text", "hello"}}}});
  const auto broken =
      create(agent, {{"name", "broken"},
                     {"schedule", {{"kind", "at"}, {"at", when}}},
                     {"action", {{"kind", "workflow_run"}, {"workflow_id", "nightly"}}}});
  // The file knows them at once.
  EXPECT_NE(home_.read("cron_jobs.json").find("morning report"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  kernel_->start_background_agents();

  // Audit: start and outcome of the turn, the trimmed reply as the outcome. The outcome is
  // written just after the one-shot job leaves the store, so the wait covers both.
  auto turn_audit = [&] {
    std::vector<std::pair<types::AuditAction, std::string>> out;
    for (const auto& entry : kernel_->audit_log()->audit_log_recent(1000)) {
      if (entry.detail == "job=morning report, id=" + base::to_string(turn)) {
        out.emplace_back(entry.action, entry.outcome);
      }
    }
    return out;
  };
  // The failure's event follows its status in the store.
  auto failed_seen = [&] {
    bool seen = false;
    for (const auto& s : system_events()) {
      if (auto* f = std::get_if<types::SystemEvent::CronJobFailed>(&s.value)) {
        seen = f->job_name == "broken" && f->error == "workflow not found: nightly" &&
               f->action_kind == "workflow_run" && f->agent_id == agent;
      }
    }
    return seen;
  };
  auto& store = kernel_->cron().jobs();
  ASSERT_TRUE(eventually([&] {
    auto e = store.get_cron_job_meta(event);
    auto b = store.get_cron_job_meta(broken);
    return !store.get_cron_job_meta(turn) && e && e->last_status && b && b->last_status &&
           turn_audit().size() >= 2 && failed_seen();
  }));
  // The one-shot turn succeeded and left the store; the other two stay with their status.
  EXPECT_EQ(*store.get_cron_job_meta(event)->last_status, "ok");
  EXPECT_EQ(*store.get_cron_job_meta(broken)->last_status, "error: workflow not found: nightly");
  EXPECT_EQ(store.get_cron_job_meta(broken)->consecutive_errors, 1u);

  const auto audited = turn_audit();
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_EQ(audited[0], std::make_pair(types::AuditAction::CronJobRun, std::string("started")));
  EXPECT_EQ(audited[1], std::make_pair(types::AuditAction::CronJobOutput, std::string("done")));

  // Bus: the system event's custom payload, and the failure of the missing workflow.
  bool custom_seen = false;
  for (const auto& e : kernel_->event_bus()->recent_events(1000)) {
    if (auto* c = std::get_if<types::CustomPayload>(&e.payload)) {
      const std::string text(c->bytes.begin(), c->bytes.end());
      custom_seen = text == "{\"job_id\":\"" + base::to_string(event) +
                                "\",\"text\":\"hello\",\"type\":\"cron.ping\"}";
    }
  }
  EXPECT_TRUE(custom_seen);
  EXPECT_TRUE(failed_seen());
  EXPECT_GT(kernel_->cron().last_tick(), 0u);

  // Listing and cancelling through the handle.
  auto handle = kernel_->agents().handle_for(agent);
  auto listed = handle->cron_list(base::to_string(agent));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_TRUE(handle->cron_cancel(base::to_string(broken)));
  auto again = handle->cron_cancel(base::to_string(broken));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "Internal error: Cron job " + base::to_string(broken) + " not found");
}

TEST_F(CronRunTest, HandleCreateRefusalsAreOneLineEach) {
  const auto agent = spawn("planner");
  auto handle = kernel_->agents().handle_for(agent);
  const auto every = nlohmann::json{{"kind", "every"}, {"every_secs", 3600}};
  const auto act = nlohmann::json{{"kind", "system_event"}, {"text", "x"}};
  struct Case {
    nlohmann::json description;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::array(), "Missing 'name' field"},
      {{{"name", 5}, {"schedule", every}, {"action", act}}, "Missing 'name' field"},
      {{{"name", "a"}, {"action", "bad"}}, "Invalid schedule: invalid type: unit value"},
      {{{"name", "a"}, {"schedule", every}, {"action", {{"kind", "nope"}}}},
       "Invalid action: unknown variant `nope`"},
      {{{"name", "a"}, {"schedule", every}, {"action", act}, {"delivery", {{"kind", "fax"}}}},
       "Invalid delivery: unknown variant `fax`"},
      {{{"name", ""}, {"schedule", every}, {"action", act}},
       "Invalid input: name must not be empty"},
      // A member no job has is refused, not dropped: the job would not do what was asked.
      {{{"name", "a"}, {"schedule", every}, {"action", act}, {"delete_after_run", true}},
       "Unknown field 'delete_after_run' (a job has agent_id, name, schedule, action, delivery, "
       "one_shot, enabled)"},
  };
  for (const auto& c : cases) {
    auto reply = handle->cron_create(base::to_string(agent), c.description);
    ASSERT_FALSE(reply) << c.description.dump();
    EXPECT_TRUE(reply.error().text().starts_with(c.error_start)) << reply.error().text();
    EXPECT_EQ(reply.error().kind, runtime::KernelHandleErrorKind::InvalidInput)
        << reply.error().text();
  }
  auto bad_agent =
      handle->cron_create("not-a-uuid", {{"name", "a"}, {"schedule", every}, {"action", act}});
  ASSERT_FALSE(bad_agent);
  EXPECT_TRUE(bad_agent.error().text().starts_with("Invalid agent ID: "))
      << bad_agent.error().text();
  // A delivery that is not an object is taken as none; flags of the wrong type take defaults;
  // the members of a listed job are passed over.
  auto made = handle->cron_create(base::to_string(agent), {{"name", "loose"},
                                                           {"schedule", every},
                                                           {"action", act},
                                                           {"delivery", "none"},
                                                           {"one_shot", "true"},
                                                           {"enabled", 0},
                                                           {"id", "x"},
                                                           {"next_run", nullptr}});
  ASSERT_TRUE(made) << made.error().text();
  auto id = *base::parse_uuid(nlohmann::json::parse(*made)["job_id"].get<std::string>());
  auto meta = *kernel_->cron().jobs().get_cron_job_meta(id);
  EXPECT_FALSE(meta.one_shot);
  EXPECT_TRUE(meta.job.enabled);
  EXPECT_EQ(meta.job.delivery, types::CronDelivery{types::CronDelivery::None{}});
}

TEST_F(CronRunTest, WebhookDeliveryPostsTheReplyAndAnyStatusCountsAsDelivered) {
  test_support::FakeHttpServer hook(
      [](const auto&, auto& connection) { connection.respond(500, "Content-Length: 0\r\n", ""); });
  const auto agent = spawn("poster");
  types::CronDelivery delivery{types::CronDelivery::Webhook{hook.url("/hook")}};
  // Loopback stays refused unless admitted.
  auto refused = kernel_->cron().deliver_cron_output(agent, delivery, "news");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("webhook delivery failed: "))
      << refused.error().text();
  EXPECT_EQ(refused.error().kind, CronErrorKind::Delivery);
  EXPECT_TRUE(hook.requests().empty());

  kernel_->cron().set_webhooks_reach_loopback(true);
  EXPECT_TRUE(kernel_->cron().deliver_cron_output(agent, delivery, ""));  // nothing to send
  EXPECT_TRUE(hook.requests().empty());
  ASSERT_TRUE(kernel_->cron().deliver_cron_output(agent, delivery, "news"));
  ASSERT_EQ(hook.requests().size(), 1u);
  const auto request = hook.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/hook");
  EXPECT_NE(request.header("content-type").find("application/json"), std::string::npos);
  auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["agent_id"], base::to_string(agent));
  EXPECT_EQ(body["response"], "news");
  EXPECT_TRUE(body["timestamp"].get<std::string>().ends_with("+00:00"));

  // A channel delivery stores the agent's last channel before it sends; the send fails while
  // no channel bridge runs, and so does the last-channel delivery that follows it.
  auto channel = kernel_->cron().deliver_cron_output(
      agent, {types::CronDelivery::Channel{"telegram", "42"}}, "hi");
  ASSERT_FALSE(channel);
  EXPECT_TRUE(channel.error().text().starts_with("channel delivery failed: "))
      << channel.error().text();
  auto last =
      kernel_->cron().deliver_cron_output(agent, {types::CronDelivery::LastChannel{}}, "hi");
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().text().starts_with("last-channel delivery failed: "))
      << last.error().text();
  const auto other = spawn("quiet");
  EXPECT_TRUE(
      kernel_->cron().deliver_cron_output(other, {types::CronDelivery::LastChannel{}}, "hi"));
}

// A chat adapter that keeps what it is sent, or fails every send.
class KeepingAdapter : public channels::ChannelAdapter {
 public:
  KeepingAdapter(std::string name, bool fails) : name_(std::move(name)), fails_(fails) {}
  std::string name() const override { return name_; }
  channels::ChannelType channel_type() const override {
    return channels::ChannelType::custom_named(name_);
  }
  channels::ChannelResult<channels::SharedMessageStream> start() override {
    return std::unexpected(channels::ChannelError{channels::ChannelErrorKind::Failed, "no"});
  }
  channels::AdapterResult send(const channels::ChannelUser&,
                               channels::ChannelContent content) override {
    if (fails_) {
      return std::unexpected(
          channels::ChannelError{channels::ChannelErrorKind::Peer, "chat is gone"});
    }
    sent.push_back(std::get<channels::ChannelContent::Text>(content.value).text);
    return {};
  }
  channels::AdapterResult stop() override { return {}; }
  std::vector<std::string> sent;

 private:
  std::string name_;
  bool fails_;
};

// A channel delivery is a send of the kernel handle: WeCom gets the text in its output format,
// and an adapter's failure reads as a failed send.
TEST_F(CronRunTest, AChannelDeliveryIsTheHandlesChannelSend) {
  const auto agent = spawn("courier");
  auto wecom = std::make_shared<KeepingAdapter>("wecom", false);
  kernel_->channel_adapters().insert("wecom", wecom);
  kernel_->channel_adapters().insert("broken", std::make_shared<KeepingAdapter>("broken", true));
  const std::string text = "**Done** see [the notes](https://example.test/n)";
  ASSERT_TRUE(kernel_->cron().deliver_cron_output(
      agent, {types::CronDelivery::Channel{"wecom", "u1"}}, text));
  EXPECT_EQ(wecom->sent, std::vector<std::string>{
                             channels::format_for_channel(text, types::OutputFormat::PlainText)});
  auto failed = kernel_->cron().deliver_cron_output(
      agent, {types::CronDelivery::Channel{"broken", "u1"}}, text);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "channel delivery failed: Channel send failed: chat is gone");
}

// The operator's allow list for outbound requests admits a webhook host the gate refuses.
TEST(CronWebhook, TheOutboundAllowListAdmitsAHost) {
  TestHome home;
  test_support::FakeProviderServer server;
  test_support::FakeHttpServer hook(
      [](const auto&, auto& connection) { connection.respond(200, "Content-Length: 0\r\n", ""); });
  auto config = testing::fake_provider_kernel_config(home, server);
  config.web.fetch.ssrf_allowed_hosts = {"127.0.0.1"};
  auto booted = boot_with_config(std::move(config));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  types::CronDelivery delivery{types::CronDelivery::Webhook{hook.url("/hook")}};
  auto sent = kernel->cron().deliver_cron_output(base::new_uuid_v4(), delivery, "news");
  EXPECT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(hook.requests().size(), 1u);
  kernel->shutdown();
}

TEST(CronBoot, TheJobFileIsReadAtBootAndJobsOfMissingAgentsMoveToTheAssistant) {
  TestHome home;
  test_support::FakeProviderServer server;
  CronJob job;
  job.id = base::new_uuid_v4();
  job.agent_id = base::new_uuid_v4();  // no such agent
  job.name = "orphan";
  job.schedule = {types::CronSchedule::Every{600}};
  job.action = {types::CronAction::SystemEvent{"x"}};
  job.delivery = {types::CronDelivery::None{}};
  job.created_at = std::chrono::system_clock::now();
  home.write("cron_jobs.json", write_job_file({JobMeta{job}}));
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto meta = (*booted)->cron().jobs().get_cron_job_meta(job.id);
  ASSERT_TRUE(meta);
  auto assistant = (*booted)->agents().registry().find_agent_entry_by_name("assistant");
  ASSERT_TRUE(assistant);
  EXPECT_EQ(meta->job.agent_id, assistant->id);
  EXPECT_TRUE(meta->job.next_run);
  // The move reached the file.
  EXPECT_NE(home.read("cron_jobs.json").find(base::to_string(assistant->id)), std::string::npos);
  (*booted)->shutdown();
}

}  // namespace
}  // namespace velmiros::kernel

namespace velmiros::kernel {
namespace {

// A learning-aggregate job runs the offline aggregate over its agent's graph when due and
// records the report's JSON as its output, with no delivery and no completion event.
TEST_F(CronRunTest, ALearningAggregateJobRecordsTheAggregateReport) {
  const auto agent = spawn("learner");
  // The agent's folder, where its graph memory lives once it has taken a turn.
  std::filesystem::create_directories(home_.path() / "agents" / base::to_string(agent));
  const auto job = create(agent, {{"name", "learn"},
                                  {"schedule", {{"kind", "at"}, {"at", in_two_seconds()}}},
                                  {"action", {{"kind", "learning_aggregate"}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  kernel_->start_background_agents();
  auto outputs = [&] {
    std::vector<std::string> out;
    for (const auto& entry : kernel_->audit_log()->audit_log_recent(1000)) {
      if (entry.action == types::AuditAction::CronJobOutput &&
          entry.detail == "job=learn, id=" + base::to_string(job) + ", learning_aggregate") {
        out.push_back(entry.outcome);
      }
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !outputs().empty(); }));
  const auto report = nlohmann::json::parse(outputs().front());
  EXPECT_EQ(report["agents_processed"], 1);
  ASSERT_EQ(report["agents"].size(), 1u);
  EXPECT_EQ(report["agents"][0]["agent_id"], base::to_string(agent));
  EXPECT_EQ(report["agents"][0]["skipped"], false);
  EXPECT_TRUE(report["agents"][0]["skip_reason"].is_null());
  EXPECT_TRUE(outputs().front().starts_with(R"({"agents_processed":1,"patterns_promoted":0,)"));
  for (const auto& s : system_events()) {
    EXPECT_FALSE(std::holds_alternative<types::SystemEvent::CronJobCompleted>(s.value));
  }
}

}  // namespace
}  // namespace velmiros::kernel
