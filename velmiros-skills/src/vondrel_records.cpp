// The Vondrel answers read strictly: known keys of the right kind, required keys present, no key
// twice in one record; unknown keys are skipped.
#include <set>
#include <stdexcept>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/skills/vondrel.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::skills {
namespace {

using Json = nlohmann::json;

// Thrown by the helpers below and turned into a VondrelReadError by reading(), so the field
// readers need no error returns of their own.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The text itself is no JSON the reader takes: not well-formed, or nested too deep.
struct SyntaxError : ReadError {
  using ReadError::ReadError;
};

// The keys whose values are records themselves: a record object, or a list of record objects.
bool holds_record(std::string_view key) {
  return key == "skill" || key == "latestVersion" || key == "owner" || key == "stats";
}
bool holds_record_list(std::string_view key) {
  return key == "results" || key == "items";
}

// One open object or array while the document is parsed: whether it is a record (for an
// array: a list of records) and, for an object, the keys met so far and the last one.
struct OpenValue {
  bool object = false;
  bool record = false;
  // Filled for records alone; other objects may repeat a key.
  std::set<std::string> keys;
  // Tells opens_record which member a nested value belongs to.
  std::string key;
};

// Whether a value opening now is a record: the document itself, a list element of a record
// list, or the value of a record-valued key of a record. Tag maps, the moderation value and
// skipped unknown values are no records, so a key repeated there takes its later value.
bool opens_record(const std::vector<OpenValue>& open, bool object) {
  // A top-level array is no record; object_of refuses it once parsing is done.
  if (open.empty()) return object;
  const OpenValue& parent = open.back();
  if (!parent.object) return object && parent.record;
  if (!parent.record) return false;
  // In {"items":[{"stats":{},"tags":{}}]} the document, the items list, its element and the stats
  // object are records, and tags is not. The parent must be a record too, so a "stats" key inside
  // tags does not count.
  return object ? holds_record(parent.key) : holds_record_list(parent.key);
}

// Parses the document and refuses a key that occurs twice in one record.
Json parse_strict(std::string_view text) {
  // Depth is tested before the parser builds a value, and going too deep is reported as a syntax
  // error with its place.
  if (auto place = base::json_nesting_beyond(text)) {
    throw SyntaxError("recursion limit exceeded at line " + std::to_string(place->line) +
                      " column " + std::to_string(place->column));
  }
  std::vector<OpenValue> open;
  // A repeated key can no longer be seen in the finished value, so it has to be caught during
  // parsing. The callback mirrors the nesting on open, pushing at each start event and popping at
  // each end event, so open.back() is the innermost value still being read.
  auto callback = [&open](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        const bool object = event == Json::parse_event_t::object_start;
        const bool record = opens_record(open, object);
        open.push_back(OpenValue{.object = object, .record = record});
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty()) break;
        auto key = parsed.get<std::string>();
        // The short circuit skips the insert for objects that are no records. For a record, insert
        // reports false in its second member when the key was met before.
        if (open.back().record && !open.back().keys.insert(key).second) {
          throw ReadError("duplicate field `" + key + "`");
        }
        open.back().key = std::move(key);
        break;
      }
      default:
        break;
    }
    // Returning true keeps the value; false would make the parser drop it from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const ReadError&) {
    // A duplicate key found by the callback passes unchanged, so reading() files it as a content
    // error, not a syntax error.
    throw;
  } catch (const Json::exception& e) {
    throw SyntaxError(e.what());
  }
}

std::string kind_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  // Tested before is_number, which is true for floats as well.
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

// Given the number 3 where text belongs, the message reads: invalid type: integer `3`, expected a
// string.
[[noreturn]] void wrong_kind(const Json& v, std::string_view expected) {
  throw ReadError("invalid type: " + kind_name(v) + ", expected " + std::string(expected));
}

const Json& object_of(const Json& v, std::string_view record) {
  if (!v.is_object()) wrong_kind(v, "struct " + std::string(record));
  return v;
}

// nullptr means that the key is absent. A key present with null gives a pointer to that null, and
// the readers differ on it: optional_text and version_of take it as absent, while text_or_empty
// and the number readers refuse it.
const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

const Json& required(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (v == nullptr) throw ReadError(std::string("missing field `") + key + "`");
  return *v;
}

std::string text_of(const Json& v) {
  if (!v.is_string()) wrong_kind(v, "a string");
  return v.get<std::string>();
}

std::string text_or_empty(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v ? text_of(*v) : std::string();
}

std::optional<std::string> optional_text(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return text_of(*v);
}

// Absent gives 0. The parser stores non-negative integers as unsigned and negative ones as signed,
// so both forms are handled. A float such as 1.0 is refused as the wrong kind.
std::int64_t signed_or_zero(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is refused here, where a plain cast would turn it
    // negative.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    throw ReadError("invalid value: integer `" + v->dump() + "`, expected i64");
  }
  wrong_kind(*v, "i64");
}

std::uint64_t unsigned_or_zero(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // After the unsigned case has returned, a parsed integer that gets here is negative, so -1 is
  // reported as a bad value and 1.5 below as a wrong kind.
  if (v->is_number_integer()) {
    throw ReadError("invalid value: integer `" + v->dump() + "`, expected u64");
  }
  wrong_kind(*v, "u64");
}

double float_or_zero(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (v == nullptr) return 0;
  // Integers are accepted too: a score of 1 is read as 1.0.
  if (!v->is_number()) wrong_kind(*v, "f64");
  return v->get<double>();
}

// A missing map is read as empty, but an explicit null or a tag value that is not a string fails
// the whole answer.
std::map<std::string, std::string> tags_of(const Json& o) {
  std::map<std::string, std::string> out;
  const Json* v = member(o, "tags");
  if (v == nullptr) return out;
  if (!v->is_object()) wrong_kind(*v, "a map");
  for (const auto& [k, value] : v->items()) out[k] = text_of(value);
  return out;
}

VondrelStats stats_of(const Json& o) {
  const Json* v = member(o, "stats");
  if (v == nullptr) return {};
  const Json& s = object_of(*v, "VondrelStats");
  // The values are filled in by position, so their order must follow the fields of VondrelStats.
  // All have the same type, so a swap would still compile.
  return {unsigned_or_zero(s, "comments"),        unsigned_or_zero(s, "downloads"),
          unsigned_or_zero(s, "installsAllTime"), unsigned_or_zero(s, "installsCurrent"),
          unsigned_or_zero(s, "stars"),           unsigned_or_zero(s, "versions")};
}

std::optional<VondrelVersionInfo> version_of(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const Json& s = object_of(*v, "VondrelVersionInfo");
  return VondrelVersionInfo{text_or_empty(s, "version"), signed_or_zero(s, "createdAt"),
                            text_or_empty(s, "changelog"), text_or_empty(s, "sha256")};
}

// The pointers refer to elements of v and hold no copies, so they are good just as long as the
// parsed document lives.
std::vector<const Json*> list_of(const Json& v) {
  if (!v.is_array()) wrong_kind(v, "a sequence");
  std::vector<const Json*> out;
  for (const auto& e : v) out.push_back(&e);
  return out;
}

template <typename T, typename F>
std::expected<T, VondrelReadError> reading(std::string_view text, F&& read) {
  try {
    // The parsed document is a temporary that lives until read returns, so the result must own its
    // data and keep no pointer into the JSON.
    return read(parse_strict(text));
  } catch (const SyntaxError& e) {
    return std::unexpected(VondrelReadError::syntax(e.what()));
  } catch (const ReadError& e) {
    return std::unexpected(VondrelReadError::content(e.what()));
  } catch (const Json::exception& e) {
    return std::unexpected(VondrelReadError::content(e.what()));
  }
}

}  // namespace

std::expected<VondrelSearchResponse, VondrelReadError> read_vondrel_search(std::string_view text) {
  return reading<VondrelSearchResponse>(text, [](const Json& doc) {
    const Json& o = object_of(doc, "VondrelSearchResponse");
    VondrelSearchResponse out;
    // A missing results key is an error, while an empty list gives an empty answer. One bad entry,
    // such as one without a slug, fails the whole answer instead of being skipped.
    for (const Json* e : list_of(required(o, "results"))) {
      const Json& h = object_of(*e, "VondrelSearchEntry");
      VondrelSearchEntry entry;
      entry.score = float_or_zero(h, "score");
      entry.slug = text_of(required(h, "slug"));
      entry.display_name = text_or_empty(h, "displayName");
      entry.summary = text_or_empty(h, "summary");
      entry.version = optional_text(h, "version");
      entry.updated_at = signed_or_zero(h, "updatedAt");
      out.results.push_back(std::move(entry));
    }
    return out;
  });
}

std::expected<VondrelBrowseResponse, VondrelReadError> read_vondrel_browse(std::string_view text) {
  return reading<VondrelBrowseResponse>(text, [](const Json& doc) {
    const Json& o = object_of(doc, "VondrelBrowseResponse");
    VondrelBrowseResponse out;
    for (const Json* e : list_of(required(o, "items"))) {
      const Json& b = object_of(*e, "VondrelBrowseEntry");
      VondrelBrowseEntry entry;
      entry.slug = text_of(required(b, "slug"));
      entry.display_name = text_or_empty(b, "displayName");
      entry.summary = text_or_empty(b, "summary");
      entry.tags = tags_of(b);
      entry.stats = stats_of(b);
      entry.created_at = signed_or_zero(b, "createdAt");
      entry.updated_at = signed_or_zero(b, "updatedAt");
      entry.latest_version = version_of(b, "latestVersion");
      out.items.push_back(std::move(entry));
    }
    // Absent and null both leave next_cursor unset.
    out.next_cursor = optional_text(o, "nextCursor");
    return out;
  });
}

std::expected<VondrelSkillDetail, VondrelReadError> read_vondrel_detail(std::string_view text) {
  return reading<VondrelSkillDetail>(text, [](const Json& doc) {
    const Json& o = object_of(doc, "VondrelSkillDetail");
    VondrelSkillDetail out;
    const Json& s = object_of(required(o, "skill"), "VondrelSkillInfo");
    out.skill.slug = text_of(required(s, "slug"));
    out.skill.display_name = text_or_empty(s, "displayName");
    out.skill.summary = text_or_empty(s, "summary");
    out.skill.tags = tags_of(s);
    out.skill.stats = stats_of(s);
    out.skill.created_at = signed_or_zero(s, "createdAt");
    out.skill.updated_at = signed_or_zero(s, "updatedAt");
    // The version and the owner are members of the document itself, beside the skill object, so
    // they are read from o and not from s.
    out.latest_version = version_of(o, "latestVersion");
    if (const Json* owner = member(o, "owner"); owner && !owner->is_null()) {
      const Json& w = object_of(*owner, "VondrelOwner");
      out.owner = VondrelOwner{text_or_empty(w, "handle"), text_or_empty(w, "userId"),
                               text_or_empty(w, "displayName"), text_or_empty(w, "image")};
    }
    // Kept as JSON text, whatever its kind, without checking its members. The text is a fresh dump
    // in which object keys come out sorted: {"b":1,"a":2} becomes {"a":2,"b":1}.
    if (const Json* m = member(o, "moderation"); m && !m->is_null()) out.moderation = m->dump();
    return out;
  });
}

// Checks in three steps, content type, then syntax, then fields, and the first failure decides the
// status and text of the refusal. A body with a missing or wrong content type is therefore refused
// without being parsed.
std::expected<VondrelInstallRequest, VondrelBodyRefusal> read_vondrel_install_request(
    std::optional<std::string_view> content_type, std::string_view text) {
  auto refusal = [](types::JsonBodyRejection r) {
    return std::unexpected(VondrelBodyRefusal{r.status, std::move(r.text)});
  };
  if (!content_type || !types::is_json_content_type(*content_type)) {
    return refusal(types::json_content_type_rejection());
  }
  auto doc = types::parse_json(text);
  if (!doc) return refusal(types::json_syntax_rejection(doc.error()));
  auto record = types::read_value<VondrelInstallRequest>(*doc, types::kTextReading);
  if (!record) {
    auto error = std::move(record.error());
    // The one element of the array form is named by its index when it is of the wrong kind.
    if (doc->is_array() && !doc->as_array().empty() && error.key_path.empty() &&
        error.kind != document::ReadError::Kind::InvalidLength &&
        error.kind != document::ReadError::Kind::TooManyElements) {
      // A length error concerns the array as a whole, and a filled key_path already names the
      // place, so neither gets the index.
      error.in_key("[0]");
    }
    return refusal(types::json_data_rejection(std::move(error)));
  }
  return std::move(*record);
}

std::string latest_version(const VondrelBrowseEntry& entry) {
  // The version record wins over the "latest" tag even when its version text is empty. With
  // neither present the result is an empty string.
  if (entry.latest_version) return entry.latest_version->version;
  auto it = entry.tags.find("latest");
  return it == entry.tags.end() ? std::string() : it->second;
}

std::string_view vondrel_sort_word(VondrelSort sort) {
  switch (sort) {
    case VondrelSort::Updated:
      return "updated";
    case VondrelSort::Downloads:
      return "downloads";
    case VondrelSort::Stars:
      return "stars";
    case VondrelSort::Rating:
      return "rating";
    case VondrelSort::Trending:
      // Trending leaves the switch for the shared return, which also answers for a value outside
      // the enumerators. With no default label, compilers can warn when a new enumerator is not
      // handled.
      break;
  }
  return "trending";
}

std::string_view vondrel_sort_display(VondrelSort sort) {
  switch (sort) {
    case VondrelSort::Updated:
      return "Updated";
    case VondrelSort::Downloads:
      return "Downloads";
    case VondrelSort::Stars:
      return "Stars";
    case VondrelSort::Rating:
      return "Rating";
    case VondrelSort::Trending:
      break;
  }
  return "Trending";
}

// Letters, digits and - . _ ~ stay as they are, a space becomes a plus sign and other bytes become
// %XX. A real plus is escaped too, so the two stay distinct: "c++ tips" gives "c%2B%2B+tips".
std::string url_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars,
                             boost::urls::encoding_opts(/*space_as_plus=*/true));
}

}  // namespace velmiros::skills
