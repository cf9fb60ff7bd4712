// The agent registry's indexes and lifecycle notices, and the kernel error texts.
#include "velmiros/kernel/agents/agent_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::kernel {
namespace {

// Each call draws a new id, so two entries made with the same name are still different agents. The
// tags go into both the entry and its manifest, so the two agree before the registry sees them.
AgentEntry entry_named(std::string name, std::vector<std::string> tags = {}) {
  AgentEntry e;
  e.id = base::new_uuid_v4();
  e.name = std::move(name);
  e.tags = std::move(tags);
  e.manifest.tags = e.tags;
  return e;
}

TEST(AgentRegistryTest, NamesAreUniqueAndFreedOnRemoval) {
  // The journal is declared before the registry whose callback writes into it by reference, so it
  // is still alive when the registry is destroyed.
  std::vector<std::string> journal;
  AgentRegistry registry([&](std::string_view action, AgentMode mode) {
    journal.push_back(std::string(action) + ":" + std::string(agent_mode_name(mode)));
  });
  auto first = entry_named("alpha", {"ops"});
  ASSERT_TRUE(registry.register_agent(first));

  // Same name and same tag as the first agent, but another id. The refusal must leave no trace:
  // the tag lists only the first agent, the name still leads to it, and no journal line is added.
  auto second = entry_named("alpha", {"ops"});
  auto taken = registry.register_agent(second);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "Agent already exists: alpha");
  EXPECT_EQ(registry.agents_with_tag("ops"), std::vector<AgentId>{first.id});
  EXPECT_EQ(registry.find_agent_entry_by_name("alpha")->id, first.id);
  // Names are compared exactly, so Alpha and alpha are two different names to the lookup.
  EXPECT_FALSE(registry.find_agent_entry_by_name("Alpha"));

  ASSERT_TRUE(registry.remove_agent_entry(first.id));
  // The very entry refused above is accepted now, which shows that the removal released the name
  // and not just the entry stored under the id.
  ASSERT_TRUE(registry.register_agent(second));
  EXPECT_EQ(registry.find_agent_entry_by_name("alpha")->id, second.id);

  auto unknown = base::new_uuid_v4();
  auto missing = registry.remove_agent_entry(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Agent not found: " + base::to_string(unknown));
  // Five calls tried to register or remove, but only the three that succeeded are reported. The
  // refused registration and the removal of an unknown id stay out of the journal.
  EXPECT_EQ(journal, (std::vector<std::string>{"register:full", "remove:full", "register:full"}));
}

TEST(AgentRegistryTest, RepeatedTagIsListedTwiceAndRemovedCompletely) {
  AgentRegistry registry;
  auto e = entry_named("twice", {"ops", "ops"});
  ASSERT_TRUE(registry.register_agent(e));
  // A tag repeated in one entry puts the agent's id into the tag's list twice. The removal must
  // therefore take out both ids; erasing just the first match would leave a dead agent listed
  // under the tag.
  EXPECT_EQ(registry.agents_with_tag("ops").size(), 2u);
  ASSERT_TRUE(registry.remove_agent_entry(e.id));
  EXPECT_TRUE(registry.agents_with_tag("ops").empty());
}

// Many entries registered out of order, several sharing a creation time: the list holds each
// entry whole, ordered by creation time and then id.
TEST(AgentRegistryTest, ListOrdersManyEntriesByCreationThenId) {
  AgentRegistry registry;
  const base::TimePoint start{};
  std::vector<std::pair<base::TimePoint, AgentId>> expected;
  for (int i = 0; i < 64; ++i) {
    auto e = entry_named("agent-" + std::to_string(i));
    // The step of 37 modulo 23 scatters the times: i = 0, 1, 2 give seconds 0, 14 and 5. With 64
    // entries over 23 seconds each time is shared by two or three of them, for example i = 0 and i
    // = 23 both at 0, so the id has to break the tie.
    e.created_at = start + std::chrono::seconds((i * 37) % 23);
    e.manifest.model.model = "model-" + std::to_string(i);
    ASSERT_TRUE(registry.register_agent(e));
    expected.emplace_back(e.created_at, e.id);
  }
  // A pair compares its first member and then its second, which is the order asked of the
  // registry: creation time, then id.
  std::ranges::sort(expected);
  const auto listed = registry.list();
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].id, expected[i].second) << i;
    EXPECT_EQ(listed[i].created_at, expected[i].first) << i;
    // The moves kept each entry's fields together.
    const auto number = listed[i].name.substr(std::string("agent-").size());
    EXPECT_EQ(listed[i].manifest.model.model, "model-" + number) << i;
    // The name lookup must still lead to the same agent after many registrations at scattered
    // places in the creation order.
    auto found = registry.find_agent_entry_by_name(listed[i].name);
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->id, listed[i].id) << i;
  }
}

// The registry's summaries hold every listed entry's fields, in the list's order.
void expect_summaries_of_list(const AgentRegistry& registry, std::string_view step) {
  const auto listed = registry.list();
  // The result is kept in a local for the whole function, because the reference taken from it
  // below is used until the last comparison.
  const auto held = registry.summaries();
  const auto& summaries = *held;
  // A failed assertion here leaves only this helper, not the calling test, so the step's name in
  // the message is what tells which check went wrong. It also keeps the loop from indexing past
  // the shorter of the two.
  ASSERT_EQ(summaries.size(), listed.size()) << step;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(summaries[i].id, listed[i].id) << step;
    EXPECT_EQ(summaries[i].name, listed[i].name) << step;
    EXPECT_EQ(summaries[i].state, listed[i].state) << step;
    EXPECT_EQ(summaries[i].model, listed[i].manifest.model.model) << step;
    EXPECT_EQ(summaries[i].created_at, listed[i].created_at) << step;
  }
}

TEST(AgentRegistryTest, SummariesFollowTheListAfterEveryChange) {
  AgentRegistry registry;
  const base::TimePoint start{};
  std::vector<AgentEntry> entries;
  // Two entries share a creation time: the id decides between them, as in the list.
  for (int i : {3, 1, 2, 1, 0}) {
    auto e = entry_named("agent-" + std::to_string(entries.size()));
    // The seconds are 3, 1, 2, 1, 0, so the agents arrive out of order, and entries[1] and
    // entries[3] are the pair that shares second 1.
    e.created_at = start + std::chrono::seconds(i);
    e.manifest.model.model = "model-" + std::to_string(i);
    e.state = i % 2 ? types::AgentState::Suspended : types::AgentState::Running;
    ASSERT_TRUE(registry.register_agent(e));
    entries.push_back(e);
  }
  auto same = [&](std::string_view step) { expect_summaries_of_list(registry, step); };
  same("registered");
  ASSERT_TRUE(registry.set_agent_state(entries[0].id, types::AgentState::Crashed));
  ASSERT_TRUE(registry.update_agent_model(entries[1].id, "another-model"));
  const auto home = std::filesystem::temp_directory_path() / base::to_string(base::new_uuid_v4());
  ASSERT_TRUE(registry.rename_agent(entries[2].id, "renamed", home));
  same("changed");
  // This removes one of the two agents created at second 1. The other one must stay, so the
  // removal has to find its target by id and not by creation time alone.
  ASSERT_TRUE(registry.remove_agent_entry(entries[3].id));
  same("removed");
}

// Summaries are made from the kept ones by reading again only the agents changed since; each
// batch of changes between two reads must leave what a walk over every entry gives.
TEST(AgentRegistryTest, SummariesMadeFromTheKeptOnesMatchTheListAfterEachBatch) {
  AgentRegistry registry;
  const base::TimePoint start{};
  std::vector<AgentEntry> entries;
  for (int i = 0; i < 8; ++i) {
    auto e = entry_named("agent-" + std::to_string(i));
    // The agents stand at seconds 10 to 17, which leaves room for later batches to register agents
    // before, among and after them.
    e.created_at = start + std::chrono::seconds(10 + i);
    e.manifest.model.model = "m";
    ASSERT_TRUE(registry.register_agent(e));
    entries.push_back(e);
  }
  const auto home = std::filesystem::temp_directory_path() / base::to_string(base::new_uuid_v4());
  // Registers an agent at a chosen second, so a batch can decide where in the order the new
  // summary has to be put in.
  auto registered_at = [&](std::string name, int second) {
    auto e = entry_named(std::move(name));
    e.created_at = start + std::chrono::seconds(second);
    ASSERT_TRUE(registry.register_agent(e));
  };
  // All the changes of a batch run before the summaries are read once. The batches share one
  // registry and run in order, so each starts from what the earlier ones left and may touch only
  // agents that are still registered.
  struct Batch {
    const char* what;
    std::function<void()> changes;
  };
  const Batch batches[] = {
      {"nothing", [] {}},
      {"one state",
       [&] { ASSERT_TRUE(registry.set_agent_state(entries[3].id, types::AgentState::Crashed)); }},
      {"first and last",
       [&] {
         ASSERT_TRUE(registry.update_agent_model(entries[0].id, "first"));
         ASSERT_TRUE(registry.update_agent_model(entries[7].id, "last"));
       }},
      {"registered first, between and last",
       [&] {
         registered_at("early", 1);
         // Second 13 is already taken by entries[3], created at 10 + 3, so the new agent is not
         // simply put between two times: its id decides on which side of that entry it goes.
         registered_at("between", 13);
         registered_at("late", 99);
       }},
      {"removed", [&] { ASSERT_TRUE(registry.remove_agent_entry(entries[5].id)); }},
      {"changed, then removed",
       [&] {
         // The agent is noted as changed and is gone by the time the summaries are read, so making
         // them has to cope with a noted id that no longer has an entry.
         ASSERT_TRUE(registry.rename_agent(entries[6].id, "gone", home));
         ASSERT_TRUE(registry.remove_agent_entry(entries[6].id));
       }},
      {"removed, then registered again at another time",
       [&] {
         // The removal hands back the entry, which is registered again under the same id at second
         // 50 instead of 11. Its old place must be dropped and a new one found, between entries[7]
         // at 17 and the late agent at 99.
         auto again = *registry.remove_agent_entry(entries[1].id);
         again.created_at = start + std::chrono::seconds(50);
         ASSERT_TRUE(registry.register_agent(again));
       }},
      {"one agent changed many times",
       [&] {
         for (int i = 0; i < 10; ++i) {
           ASSERT_TRUE(registry.update_agent_model(entries[2].id, "m" + std::to_string(i)));
         }
       }},
      {"more changes than are noted",
       [&] {
         // The 200 changes go round entries 0 to 4, forty for each, and the last five rounds
         // decide the result: entries[0] ends as n195 and entries[4] as n199. The re-registered
         // entries[1] is among them, so it must have kept its id.
         for (int i = 0; i < 200; ++i) {
           ASSERT_TRUE(registry.update_agent_model(entries[i % 5].id, "n" + std::to_string(i)));
         }
       }},
      {"one change after those",
       [&] { ASSERT_TRUE(registry.update_agent_model(entries[4].id, "o")); }},
  };
  // This first read makes the summaries that the first batch starts from; without it the batch
  // would be compared with summaries made from nothing.
  expect_summaries_of_list(registry, "registered");
  for (const auto& batch : batches) {
    batch.changes();
    expect_summaries_of_list(registry, batch.what);
  }
}

// Changes of every kind while other threads read summaries: a change counted while summaries
// are being made is read by a later call, so once the changes stop the summaries hold them all.
TEST(AgentRegistryTest, SummariesReadBesideChangesEndWithEveryChange) {
  AgentRegistry registry;
  std::vector<AgentId> ids;
  for (int i = 0; i < 16; ++i) {
    auto e = entry_named("agent-" + std::to_string(i));
    e.created_at = base::TimePoint{} + std::chrono::seconds(i);
    ASSERT_TRUE(registry.register_agent(e));
    ids.push_back(e.id);
  }
  std::atomic<bool> changing{true};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (changing.load()) {
        // One reader walks the entries: its listing must outlive the changes made meanwhile.
        if (r == 0) {
          // The empty callback is enough: the point is that the walk itself goes over entries
          // while other threads change, add and remove them.
          registry.read_each_entry([](const AgentEntry&) {});
        } else {
          (void)registry.summaries();  // read only to race the changes
        }
      }
    });
  }
  {
    // The writers live in a block of their own because a jthread joins when it is destroyed. The
    // closing brace therefore waits for all four, and the readers are told to stop only after the
    // last change.
    std::vector<std::jthread> writers;
    for (std::size_t w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 300; ++i) {
          // Each writer has four agents to itself: writer 2 at i = 5 takes ids[9]. No two writers
          // change the same agent, so each update is expected to succeed whatever the timing.
          const AgentId& id = ids[w * 4 + static_cast<std::size_t>(i) % 4];
          EXPECT_TRUE(
              registry.update_agent_model(id, "w" + std::to_string(w) + "-" + std::to_string(i)));
          EXPECT_TRUE(registry.set_agent_state(
              id, i % 2 ? types::AgentState::Suspended : types::AgentState::Running));
          if (i % 50 == 0) {
            auto e = entry_named("extra-" + std::to_string(w) + "-" + std::to_string(i));
            // The extra agents are created at fractions of a second, for example 1855 ms for
            // writer 1 at i = 50, so most of them have to be put in between the sixteen that stand
            // on whole seconds.
            e.created_at = base::TimePoint{} + std::chrono::milliseconds(i * 37 + 5 * w);
            EXPECT_TRUE(registry.register_agent(e));
            // Of a writer's six extra agents those of i = 0, 100 and 200 are removed at once and
            // the other three stay, so the final list holds 16 + 12 = 28 agents.
            if (i % 100 == 0) {
              EXPECT_TRUE(registry.remove_agent_entry(e.id));
            }
          }
        }
      });
    }
  }
  changing.store(false);
  // The comparison reads the list and the summaries in two separate calls, so it comes after all
  // the other threads have ended.
  for (auto& reader : readers) reader.join();
  expect_summaries_of_list(registry, "after the changes");
}

// Every change that could alter the summaries (or a prompt's line of an agent) moves the
// version and brings new summaries; the changes every turn makes keep the ones in hand.
TEST(AgentRegistryTest, KeptSummariesLastUntilAChangeThatCouldAlterThem) {
  AgentRegistry registry;
  auto kept = entry_named("kept");
  auto other = entry_named("other");
  kept.created_at = base::TimePoint{} + std::chrono::seconds(1);
  ASSERT_TRUE(registry.register_agent(kept));
  ASSERT_TRUE(registry.register_agent(other));
  const auto home = std::filesystem::temp_directory_path() / base::to_string(base::new_uuid_v4());
  const AgentId id = kept.id;
  struct Case {
    const char* what;
    // The result says whether the call went as the case expects. The refused changes negate it, so
    // true there means that the registry turned the change down.
    std::function<bool()> change;
    bool moves;
  };
  // The cases run in order on one registry and lean on each other: the first registers the name
  // third that the refused rename needs, and the same-state case repeats the state set just before
  // it.
  const Case cases[] = {
      {"register", [&] { return bool(registry.register_agent(entry_named("third"))); }, true},
      {"remove", [&] { return bool(registry.remove_agent_entry(other.id)); }, true},
      {"rename", [&] { return bool(registry.rename_agent(id, "renamed", home)); }, true},
      {"state", [&] { return bool(registry.set_agent_state(id, types::AgentState::Suspended)); },
       true},
      // Every finished turn sets the state the agent has.
      {"same state",
       [&] { return bool(registry.set_agent_state(id, types::AgentState::Suspended)); }, false},
      {"model", [&] { return bool(registry.update_agent_model(id, "m2")); }, true},
      {"model and provider",
       [&] {
         return bool(
             registry.update_agent_model_and_provider(id, "m3", "p", std::nullopt, std::nullopt));
       },
       true},
      {"model settings",
       [&] {
         types::ModelConfig model;
         model.model = "m4";
         return bool(registry.replace_agent_model_config(id, model));
       },
       true},
      {"manifest",
       [&] {
         auto manifest = registry.agent_entry_snapshot(id)->manifest;
         manifest.model.model = "m5";
         return bool(registry.replace_agent_manifest(id, manifest));
       },
       true},
      {"description", [&] { return bool(registry.set_agent_description(id, "d")); }, true},
      {"touch", [&] { return bool(registry.touch(id)); }, false},
      {"session", [&] { return bool(registry.set_agent_session(id, base::new_uuid_v4())); }, false},
      {"turn noted", [&] { return bool(registry.note_agent_message(id, 5, std::nullopt, 1, 2)); },
       false},
      {"failure noted", [&] { return bool(registry.note_agent_activity(id, "failed")); }, false},
      {"mode", [&] { return bool(registry.set_agent_mode(id, AgentMode::Observe)); }, false},
      // Refused changes change nothing.
      {"rename to a held name", [&] { return !registry.rename_agent(id, "third", home); }, false},
      {"state of an unknown agent",
       [&] { return !registry.set_agent_state(base::new_uuid_v4(), types::AgentState::Crashed); },
       false},
  };
  for (const auto& c : cases) {
    // Both the summaries and the version are taken before the change, so each case is judged on
    // its own step and not on the sum of the earlier ones.
    const auto before = registry.summaries();
    const auto version = registry.version();
    ASSERT_TRUE(c.change()) << c.what;
    EXPECT_EQ(registry.version() != version, c.moves) << c.what;
    const auto after = registry.summaries();
    // New summaries are expected even for a description, although the four fields compared below
    // do not show it. This is why the check is tied to the kind of change and not to what those
    // fields hold.
    EXPECT_EQ(after == before, !c.moves) << c.what;
    const auto listed = registry.list();
    ASSERT_EQ(after->size(), listed.size()) << c.what;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ((*after)[i].id, listed[i].id) << c.what;
      EXPECT_EQ((*after)[i].name, listed[i].name) << c.what;
      EXPECT_EQ((*after)[i].state, listed[i].state) << c.what;
      EXPECT_EQ((*after)[i].model, listed[i].manifest.model.model) << c.what;
    }
  }
}

// `touch` and a state the agent already has only stamp the time (under the shared lock); they
// must leave each entry as a stamp through the exclusive path does (a mode set to the one the
// agent has), and a state that differs still changes the entry and the version.
TEST(AgentRegistryTest, StampsAndStatesLeaveWhatTheExclusivePathLeaves) {
  using types::AgentState;
  enum class Op { Touch, State };
  struct Case {
    const char* what;
    AgentState initial;
    Op op;
    AgentState wanted = AgentState::Running;
    // False makes the call use an id that was not registered. The entry is registered all the
    // same, so the case can also check that the failed call left it alone.
    bool known = true;
  };
  const Case cases[] = {
      {"touch", AgentState::Running, Op::Touch},
      {"touch a suspended agent", AgentState::Suspended, Op::Touch},
      {"running again", AgentState::Running, Op::State, AgentState::Running},
      {"suspended again", AgentState::Suspended, Op::State, AgentState::Suspended},
      {"crashed again", AgentState::Crashed, Op::State, AgentState::Crashed},
      {"running to suspended", AgentState::Running, Op::State, AgentState::Suspended},
      {"suspended to running", AgentState::Suspended, Op::State, AgentState::Running},
      {"crashed to terminated", AgentState::Crashed, Op::State, AgentState::Terminated},
      {"touch an unknown agent", AgentState::Running, Op::Touch, AgentState::Running, false},
      {"state of an unknown agent", AgentState::Running, Op::State, AgentState::Running, false},
  };
  for (const auto& c : cases) {
    AgentRegistry stamped;
    AgentRegistry plain;  // the same entry, stamped through a setter of the exclusive path
    auto e = entry_named("agent");
    e.state = c.initial;
    e.mode = AgentMode::Assist;
    e.created_at = base::TimePoint{} + std::chrono::hours(1);
    // The last activity starts one hour after the epoch, far from the current time. A stamp is
    // then easy to tell from no stamp, and the cases with an unknown agent can check that this
    // exact value is still there.
    e.last_active = e.created_at;
    ASSERT_TRUE(stamped.register_agent(e));
    ASSERT_TRUE(plain.register_agent(e));
    const AgentId id = c.known ? e.id : base::new_uuid_v4();
    const auto summaries = stamped.summaries();
    const auto version = stamped.version();

    // The clock is read on both sides of the call, so the stamp can be checked against a range
    // without knowing its exact value.
    const auto before = std::chrono::system_clock::now();
    auto result = c.op == Op::Touch ? stamped.touch(id) : stamped.set_agent_state(id, c.wanted);
    const auto after = std::chrono::system_clock::now();
    const bool differs = c.op == Op::State && c.wanted != c.initial;
    // A state that differs is a real change, so the second registry gets the same call. Otherwise
    // it is given the mode Assist that it already has, which stamps the time and alters nothing
    // else: suspended again takes this way, suspended to running does not.
    auto reference =
        differs ? plain.set_agent_state(id, c.wanted) : plain.set_agent_mode(id, AgentMode::Assist);

    ASSERT_EQ(bool(result), c.known) << c.what;
    ASSERT_EQ(bool(reference), c.known) << c.what;
    // With an unknown id there is no entry to compare, so the case ends after checking that both
    // ways give the same error text and that nothing moved.
    if (!c.known) {
      EXPECT_EQ(result.error().text(), reference.error().text()) << c.what;
      EXPECT_EQ(stamped.version(), version) << c.what;
      EXPECT_EQ(stamped.agent_entry_snapshot(e.id)->last_active.load(), e.created_at) << c.what;
      continue;
    }
    const auto now = stamped.agent_entry_snapshot(id);
    const auto old = plain.agent_entry_snapshot(id);
    EXPECT_EQ(now->state, old->state) << c.what;
    EXPECT_EQ(now->state, c.op == Op::State ? c.wanted : c.initial) << c.what;
    EXPECT_EQ(now->mode, old->mode) << c.what;
    EXPECT_EQ(now->name, old->name) << c.what;
    EXPECT_EQ(now->session_id, old->session_id) << c.what;
    EXPECT_EQ(now->created_at, old->created_at) << c.what;
    EXPECT_GE(now->last_active.load(), before) << c.what;
    EXPECT_LE(now->last_active.load(), after) << c.what;
    // The stored form carries the stamp.
    EXPECT_EQ(stored_form(*now).last_active, now->last_active.load()) << c.what;
    EXPECT_EQ(stamped.version() != version, differs) << c.what;
    // Crashed again must hand out the same summaries as before, while crashed to terminated must
    // hand out new ones, in step with the version.
    EXPECT_EQ(stamped.summaries() == summaries, !differs) << c.what;
    EXPECT_EQ(stamped.summaries()->front().state, now->state) << c.what;
  }
}

// Turn threads stamp their agents (a step, a finished turn setting Running again) while readers
// copy, list and store entries and one thread changes an agent's state and statistics: no
// reader sees an agent's time move back or leave the run's span, and every real change counts.
TEST(AgentRegistryTest, StampsBesideReadersAndWritersKeepEveryValue) {
  AgentRegistry registry;
  std::vector<AgentId> ids;
  for (int i = 0; i < 4; ++i) {
    auto e = entry_named("agent-" + std::to_string(i));
    e.created_at = base::TimePoint{} + std::chrono::seconds(i);
    ASSERT_TRUE(registry.register_agent(e));
    ids.push_back(e.id);
  }
  // Taken after the registrations and before any thread starts, so each stamp made in the run must
  // lie at or after it.
  const auto start = std::chrono::system_clock::now();
  const auto version = registry.version();
  constexpr int kSteps = 2000;
  constexpr int kToggles = 300;
  std::atomic<bool> writing{true};
  std::atomic<int> faults{0};
  std::vector<std::jthread> threads;
  // One thread belongs to each agent. Besides touching its agent it sets Running again, which must
  // count as a stamp and not as a change, or the version check at the end would not hold.
  for (std::size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        if (!registry.touch(ids[t])) ++faults;
        // The toggled agent's state is left to its own thread.
        if (t != 0 && !registry.set_agent_state(ids[t], types::AgentState::Running)) ++faults;
      }
    });
  }
  // This thread alone changes states for real, and only those of ids[0]. Each round ends with
  // Running, so the next Suspended is again a difference and both calls of a round move the
  // version.
  threads.emplace_back([&] {
    for (int i = 0; i < kToggles; ++i) {
      if (!registry.set_agent_state(ids[0], types::AgentState::Suspended)) ++faults;
      if (!registry.note_agent_message(ids[0], 1, std::nullopt, 1, 1)) ++faults;
      if (!registry.set_agent_state(ids[0], types::AgentState::Running)) ++faults;
    }
  });
  // Each reader writes to its own map, and the vector has its full size before the threads start,
  // so the maps need no lock and do not move.
  std::vector<std::map<AgentId, base::TimePoint>> seen(3);
  std::vector<std::jthread> readers;
  for (std::size_t r = 0; r < seen.size(); ++r) {
    readers.emplace_back([&, r] {
      // Registered without a time, an agent reads as the epoch until its first stamp.
      auto check = [&](const AgentId& id, base::TimePoint at) {
        auto& last = seen[r][id];
        // The first look at an agent finds the epoch in the map, so any time passes the order test
        // then. After that a time may stay or grow. A time between the epoch and the start would
        // be a value that no thread wrote.
        if (at < last || (at != base::TimePoint{} && at < start)) ++faults;
        last = std::max(last, at);
      };
      while (writing.load()) {
        for (const auto& entry : registry.list()) check(entry.id, entry.last_active);
        for (const auto& id : ids) {
          if (auto entry = registry.agent_entry_snapshot(id)) check(id, entry->last_active);
          registry.read_agent_entry(
              id, [&](const AgentEntry& entry) { check(id, stored_form(entry).last_active); });
        }
        if (registry.summaries()->size() != ids.size()) ++faults;
      }
    });
  }
  // The writers are joined first, so the readers go on checking until the last change is made. The
  // end time is taken after both groups are done and bounds each stamp from above.
  for (auto& thread : threads) thread.join();
  writing.store(false);
  for (auto& reader : readers) reader.join();
  const auto end = std::chrono::system_clock::now();

  EXPECT_EQ(faults.load(), 0);
  // 300 rounds with two real state changes each give 600. The noted messages, the touches and the
  // repeated Running states add nothing, which relies on the agents starting out as Running.
  EXPECT_EQ(registry.version() - version, 2u * kToggles);
  for (const auto& entry : registry.list()) {
    EXPECT_EQ(entry.state, types::AgentState::Running) << entry.name;
    EXPECT_GE(entry.last_active.load(), start) << entry.name;
    EXPECT_LE(entry.last_active.load(), end) << entry.name;
  }
  EXPECT_EQ(registry.agent_entry_snapshot(ids[0])->turns_ok, std::uint64_t{kToggles});
  const auto listed = registry.summaries();
  for (const auto& summary : *listed) {
    EXPECT_EQ(summary.state, types::AgentState::Running) << summary.name;
  }
}

TEST(AgentRegistryTest, ProjectedSpawnHeightCountsLiveDescendants) {
  AgentRegistry registry;
  auto parent = entry_named("parent");
  auto child = entry_named("child");
  auto grandchild = entry_named("grandchild");
  ASSERT_TRUE(registry.register_agent(parent));
  // The height is the one the tree would have with one more child under this agent, so an agent
  // without children already gives 1.
  EXPECT_EQ(registry.projected_spawn_height(parent.id), 1u);
  ASSERT_TRUE(registry.register_agent(child));
  registry.add_child(parent.id, child.id);
  // Another child would stand beside the first one, so the height does not grow. With a grandchild
  // below, the deepest line is two levels long and the result becomes 2.
  EXPECT_EQ(registry.projected_spawn_height(parent.id), 1u);
  ASSERT_TRUE(registry.register_agent(grandchild));
  registry.add_child(child.id, grandchild.id);
  EXPECT_EQ(registry.projected_spawn_height(parent.id), 2u);
  ASSERT_TRUE(registry.remove_agent_entry(child.id));
  EXPECT_EQ(registry.projected_spawn_height(parent.id), 1u);
  // The removed child stays in its parent's list of children. The height fell back to 1 because
  // the walk counts only children that still have an entry, not because the link was cut.
  EXPECT_EQ(registry.agent_entry_snapshot(parent.id)->children.size(), 1u);
  EXPECT_FALSE(registry.projected_spawn_height(base::new_uuid_v4()));
}

TEST(AgentRegistryTest, ManifestReplacementMovesTagsAndStampsActivity) {
  AgentRegistry registry;
  auto e = entry_named("mover", {"old"});
  ASSERT_TRUE(registry.register_agent(e));
  types::AgentManifest next;
  next.name = "mover";
  next.tags = {"new"};
  ASSERT_TRUE(registry.replace_agent_manifest(e.id, next));
  EXPECT_TRUE(registry.agents_with_tag("old").empty());
  EXPECT_EQ(registry.agents_with_tag("new"), std::vector<AgentId>{e.id});
  auto now = registry.agent_entry_snapshot(e.id);
  EXPECT_EQ(now->tags, std::vector<std::string>{"new"});
  // The local entry still holds the time from before the registration, so it serves as the old
  // value that the stamp has to exceed.
  EXPECT_GT(now->last_active.load(), e.last_active.load());
  EXPECT_FALSE(registry.set_agent_mode(base::new_uuid_v4(), AgentMode::Observe));
}

TEST(KernelErrorTest, DisplayTexts) {
  EXPECT_EQ(KernelError::invalid_state("Suspended", "send").text(),
            "Agent is in invalid state 'Suspended' for operation 'send'");
  EXPECT_EQ(KernelError::of(KernelErrorKind::ShuttingDown).text(), "Shutdown in progress");
  EXPECT_EQ(KernelError::max_iterations(50).text(),
            "Max iterations exceeded (50). Configure a higher limit in agent.toml under "
            "[autonomous] max_iterations");
  EXPECT_EQ(KernelError::tool_execution("shell", "timeout").text(),
            "Tool execution failed: shell \u2014 timeout");
  // A kernel error converts to the wider error type without a cast, and its text must come through
  // unchanged.
  KernelOpError wrapped = KernelError::agent_not_found("x");
  EXPECT_EQ(wrapped.text(), "Agent not found: x");
  EXPECT_EQ(KernelOpError::boot("no driver").text(), "Boot failed: no driver");
  EXPECT_EQ(from_memory_error(memory::MemoryError::memory("disk")).text(), "Memory error: disk");
}

TEST(AgentRegistryTest, QuotaOwnerWalksUpInheritingParentsAndStopsOnACycle) {
  AgentRegistry registry;
  auto registered = [&](std::string name, std::optional<AgentId> parent, nlohmann::json inherit) {
    // The flag is passed as JSON so that a case can give it the wrong type: the text "true" is not
    // the boolean true, and such an agent keeps its own quota.
    AgentEntry e = entry_named(std::move(name));
    e.parent = parent;
    if (!inherit.is_null()) e.manifest.metadata["inherit_parent_quota"] = inherit;
    EXPECT_TRUE(registry.register_agent(e));
    // The link is recorded on both sides: the parent in the entry serves the walk up to the
    // quota's owner, and the child in the parent's list serves the heights counted downwards.
    if (parent) registry.add_child(*parent, e.id);
    return e.id;
  };
  const auto root = registered("root", std::nullopt, true);  // inherits, but has no parent
  const auto keeper = registered("keeper", root, false);
  const auto child = registered("child", keeper, true);
  const auto grandchild = registered("grandchild", child, true);
  const auto texty = registered("texty", keeper, "true");
  struct Case {
    AgentId agent, owner;
  };
  const Case cases[] = {
      {root, root}, {keeper, keeper}, {child, keeper}, {grandchild, keeper}, {texty, texty}};
  // From the grandchild the walk goes to the child and on to the keeper, since both inherit, and
  // stops there because the keeper does not. The root asks to inherit too, but with no parent it
  // owns its own quota.
  for (const auto& c : cases) EXPECT_EQ(registry.resolve_inherited_quota(c.agent), c.owner);
  EXPECT_EQ(registry.spawn_subtree_height(keeper), 2u);
  EXPECT_EQ(registry.spawn_subtree_height(grandchild), 0u);

  // A killed parent is still the owner; an unregistered agent owns its own quota.
  ASSERT_TRUE(registry.remove_agent_entry(keeper));
  EXPECT_EQ(registry.resolve_inherited_quota(grandchild), keeper);
  const auto stranger = base::new_uuid_v4();
  EXPECT_EQ(registry.resolve_inherited_quota(stranger), stranger);

  // Parent links that lead back into the walk end it instead of looping.
  AgentRegistry loop;
  AgentEntry a = entry_named("a"), b = entry_named("b");
  a.parent = b.id;
  b.parent = a.id;
  a.children = {b.id};
  b.children = {a.id};
  for (auto* e : {&a, &b}) e->manifest.metadata["inherit_parent_quota"] = true;
  ASSERT_TRUE(loop.register_agent(a));
  ASSERT_TRUE(loop.register_agent(b));
  // From a the walk goes to b, whose parent is a again. That agent was already visited, so b is
  // the last one reached and becomes the owner.
  EXPECT_EQ(loop.resolve_inherited_quota(a.id), b.id);
  EXPECT_EQ(loop.spawn_subtree_height(a.id), 2u);
}

}  // namespace
}  // namespace velmiros::kernel
