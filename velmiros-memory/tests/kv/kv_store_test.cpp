// The key-value store: versions and compact JSON, reads and deletes, the listing, stored values
// of another class, ids in other text forms, an exhausted pool, and unwritable values.
#include "velmiros/memory/kv/kv_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"
#include "velmiros/memory/db/stored_values.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;

// Exercises the key-value store through its public calls and compares the results with the rows on
// disk. Ordinary values go in through the store; damaged or foreign ones are planted as raw SQL,
// because the store writes only JSON bytes. The tests then contrast the three ways of reading: the
// parsed read, the raw read and the listing treat the same odd value differently. Entries belong
// to one agent, so several tests add a second agent whose rows must stay untouched and unlisted.
class KvStoreTest : public testing::SubstrateFixture {
 protected:
  // The short wait keeps the exhausted-pool test quick: one failed acquire to fill the pool and
  // four failing calls take about 5 x 50 ms.
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 50};
  }
  KvStore store() { return KvStore(substrate_->pool()); }
  // Plants a stored value as raw bytes.
  void plant(const std::string& key, const std::string& value_sql) {
    // The value is inserted as an SQL expression, not as a quoted string, so the caller picks the
    // storage class: a CAST or x'..' gives a blob, a bare literal gives text.
    exec("INSERT INTO kv_store (agent_id, key, value, updated_at) VALUES ('" + agent_text + "', '" +
         key + "', " + value_sql + ", 't')");
  }

  // Must be declared before agent_text, which is built from it; members are initialised in
  // declaration order.
  const base::Uuid agent = base::new_uuid_v4();
  const std::string agent_text = base::to_string(agent);
};

TEST_F(KvStoreTest, SetCountsVersionsAndStoresCompactJson) {
  auto kv = store();
  ASSERT_TRUE(kv.kv_set(agent, "flag", true));
  EXPECT_EQ(value("SELECT version, value, typeof(value) FROM kv_store"), "1|true|blob");
  ASSERT_TRUE(kv.kv_set(agent, "flag", json{{"b", 1}, {"a", nullptr}}));
  // The second set updates the entry and raises its version. The JSON object sorts its keys, so
  // "a" comes first although "b" was given first.
  EXPECT_EQ(value("SELECT version, value FROM kv_store"), "2|{\"a\":null,\"b\":1}");
  EXPECT_EQ(value("SELECT agent_id FROM kv_store"), agent_text);
  EXPECT_TRUE(value("SELECT updated_at FROM kv_store").ends_with("+00:00"));
  EXPECT_EQ(kv.kv_get(agent, "flag").value(), (json{{"a", nullptr}, {"b", 1}}));
}

TEST_F(KvStoreTest, GetDeleteAndMissingEntries) {
  auto kv = store();
  // A missing entry is a successful read that holds no value, not an error.
  EXPECT_EQ(kv.kv_get(agent, "user_name").value(), std::nullopt);
  ASSERT_TRUE(kv.kv_set(agent, "user_name", "Ada"));
  auto other = base::new_uuid_v4();
  ASSERT_TRUE(kv.kv_set(other, "user_name", "Grace"));
  EXPECT_EQ(kv.kv_get(agent, "user_name").value(), json("Ada"));
  EXPECT_EQ(kv.kv_get(other, "user_name").value(), json("Grace"));
  ASSERT_TRUE(kv.kv_delete(agent, "user_name"));
  // Deleting a key that does not exist succeeds as well.
  ASSERT_TRUE(kv.kv_delete(agent, "never-written"));
  EXPECT_EQ(kv.kv_get(agent, "user_name").value(), std::nullopt);
  EXPECT_EQ(kv.kv_get(other, "user_name").value(), json("Grace"));
}

TEST_F(KvStoreTest, ListSortsByBytesAndShowsUndecodableValues) {
  auto kv = store();
  ASSERT_TRUE(kv.kv_set(agent, "key2", 2));
  ASSERT_TRUE(kv.kv_set(agent, "key10", 10));
  ASSERT_TRUE(kv.kv_set(agent, "Zeta", "z"));
  // JSON allows white space after the document, so the added newline still parses; the x of the
  // next value does not.
  plant("newline", "CAST('{\"a\":1}' || char(10) AS BLOB)");
  plant("stray", "CAST('{\"a\":1}x' AS BLOB)");
  // The byte ff cannot occur in UTF-8, so this value is not even text.
  plant("binary", "x'ff00'");
  ASSERT_TRUE(kv.kv_set(base::new_uuid_v4(), "other-agent", 1));

  auto listed = kv.kv_list(agent);
  ASSERT_TRUE(listed) << listed.error().text();
  // Byte order puts upper case first and "key10" before "key2", since '1' is below '2'. A value
  // that is text but not JSON is listed as a string, and one that is not UTF-8 as null.
  std::vector<KvEntry> expected = {{"Zeta", "z"}, {"binary", nullptr},     {"key10", 10},
                                   {"key2", 2},   {"newline", {{"a", 1}}}, {"stray", "{\"a\":1}x"}};
  EXPECT_EQ(*listed, expected);

  EXPECT_EQ(kv.kv_get(agent, "newline").value(), (json{{"a", 1}}));
  // A single read is stricter than the listing: the same two values are errors here.
  for (const char* key : {"stray", "binary"}) {
    auto got = kv.kv_get(agent, key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().kind, MemoryErrorKind::Serialization) << key;
  }
}

// The raw read gives the bytes the parsed read parses: the same entries found and missing, the
// same error for a value of another storage class, values that are not JSON given as stored.
TEST_F(KvStoreTest, BytesAreWhatTheParsedReadParses) {
  auto kv = store();
  ASSERT_TRUE(kv.kv_set(agent, "object", json{{"b", 1}, {"a", {true, nullptr}}}));
  ASSERT_TRUE(kv.kv_set(agent, "text", "Ad\u00e9 \"quoted\""));
  ASSERT_TRUE(kv.kv_set(agent, "number", 1.5));
  plant("newline", "CAST('{\"a\":1}' || char(10) AS BLOB)");
  plant("stray", "CAST('{\"a\":1}x' AS BLOB)");
  plant("binary", "x'ff00'");
  // Without a cast this is stored as text, which both reads reject although its content is valid
  // JSON.
  plant("plain", "'\"plain text\"'");
  ASSERT_TRUE(kv.kv_set(base::new_uuid_v4(), "elsewhere", 1));
  for (const char* key : {"object", "text", "number", "newline", "stray", "binary", "plain",
                          "elsewhere", "missing"}) {
    SCOPED_TRACE(key);
    const auto parsed = kv.kv_get(agent, key);
    const auto bytes = kv.kv_get_bytes(agent, key);
    // Three outcomes are told apart: a wrong storage class fails both reads with the same text; a
    // parsed or missing entry must agree on presence; and a serialization error means that the
    // bytes are there but do not parse.
    if (!parsed && parsed.error().kind != MemoryErrorKind::Serialization) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().text(), parsed.error().text());
      continue;
    }
    ASSERT_TRUE(bytes) << bytes.error().text();
    if (parsed) {
      ASSERT_EQ(bytes->has_value(), parsed->has_value());
      if (*parsed) {
        EXPECT_EQ(parse_json_document(**bytes).value(), **parsed);
        // Planted values are left out because their bytes may differ from a dump: "newline" parses
        // to the same object but keeps its line end.
        const std::string_view set_here[] = {"object", "text", "number"};
        if (std::ranges::find(set_here, std::string_view(key)) != std::end(set_here)) {
          EXPECT_EQ(**bytes, (**parsed).dump()) << "a value set here is stored as its dump";
        }
      }
    } else {
      ASSERT_TRUE(bytes->has_value());
      EXPECT_FALSE(parse_json_document(**bytes));
    }
  }
  // The length is given because the second byte is zero, where a plain C string would end.
  EXPECT_EQ(kv.kv_get_bytes(agent, "binary").value(), std::string("\xff\x00", 2));
}

TEST_F(KvStoreTest, StoredValueOfAnotherStorageClassIsAMemoryError) {
  plant("text", "'\"plain text\"'");
  auto kv = store();
  auto got = kv.kv_get(agent, "text");
  ASSERT_FALSE(got);
  // The storage class is checked before the content matters: the text is valid JSON and still
  // refused.
  EXPECT_EQ(got.error().text(), "Memory error: Invalid column type Text at index: 0, name: value");
  // One such row fails the whole listing, unlike a blob that cannot be decoded.
  EXPECT_EQ(kv.kv_list(agent).error().kind, MemoryErrorKind::Memory);
}

TEST_F(KvStoreTest, IdsInAnotherTextFormAreNeverMatched) {
  std::string upper = agent_text;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  exec("INSERT INTO kv_store (agent_id, key, value, updated_at) VALUES ('" + upper +
       "', 'k', CAST('1' AS BLOB), 't')");
  auto kv = store();
  EXPECT_EQ(kv.kv_get(agent, "k").value(), std::nullopt);
  EXPECT_TRUE(kv.kv_list(agent).value().empty());
  // The delete reports success but matches nothing, so the upper-case row is still counted below.
  ASSERT_TRUE(kv.kv_delete(agent, "k"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM kv_store"), "1");
}

TEST_F(KvStoreTest, EveryOperationReportsAnExhaustedPool) {
  // Must stay alive to the end of the test, as it keeps the connections out of the pool.
  auto held = exhaust_pool();
  auto kv = store();
  const std::string timeout = "Internal error: timed out waiting for connection";
  EXPECT_EQ(kv.kv_set(agent, "k", 1).error().text(), timeout);
  EXPECT_EQ(kv.kv_get(agent, "k").error().text(), timeout);
  EXPECT_EQ(kv.kv_delete(agent, "k").error().text(), timeout);
  EXPECT_EQ(kv.kv_list(agent).error().text(), timeout);
}

TEST_F(KvStoreTest, ValueThatCannotBeWrittenIsASerializationError) {
  auto kv = store();
  // Dumping a string that is not UTF-8 fails, and the store returns that as an error before any
  // row is written.
  auto done = kv.kv_set(agent, "k", json(std::string("\xff")));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, MemoryErrorKind::Serialization);
  EXPECT_EQ(value("SELECT COUNT(*) FROM kv_store"), "0");
}

}  // namespace
}  // namespace velmiros::memory
