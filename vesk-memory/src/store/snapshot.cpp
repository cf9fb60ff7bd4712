// Graph snapshots: the batch import of an agent's inbox, the export of an agent's share of the
// graph, and the integrity check that runs before each turn.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <unordered_map>

#include <sys/mman.h>

#include <nlohmann/json.hpp>

#include "store/store_rows.hpp"
#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

std::expected<GraphSnapshot, ReadError> Codec<GraphSnapshot>::read(
    const Value& v, const velmiros::document::ReadOptions&) {
  return read_graph_record<GraphSnapshot>(v);
}
Value Codec<GraphSnapshot>::write(const GraphSnapshot& s, const velmiros::document::WriteOptions&) {
  return write_graph_record(s);
}

std::expected<GraphSnapshot, ReadError> graph_snapshot_from_json(std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_graph_record<GraphSnapshot>(*value);
}

std::string graph_snapshot_to_json(const GraphSnapshot& snapshot) {
  return compact_text(write_graph_record(snapshot));
}

namespace {

std::string indented(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The item's text as the list `key` of the snapshot `one`, which holds only it, writes it (a
// member of a list at the second level: its own indented text moved in by four spaces),
// written from the record's document value without building its nlohmann value.
std::string single_item_text(const GraphSnapshot& one, std::string_view key) {
  const auto record = write_graph_record(one);
  const auto* list = record.is_table() ? record.find(key) : nullptr;
  static const velmiros::document::Value kNone;
  const auto& item =
      list && list->is_array() && !list->as_array().empty() ? list->as_array().front() : kNone;
  std::string text;
  velmiros::document::append_indented_json(text, item, 4);
  return text;
}

// A node's item is its own written value (the snapshot writes each node of its list so), made
// without the snapshot around it.
std::string node_item_text(const VeskMemoryNode& node) {
  std::string text;
  velmiros::document::append_indented_json(text, memory_node_to_value(node), 4);
  return text;
}

// The same for the node read from `payload`, parsed as `parsed`. A payload that is the
// writer's own text of the node (checked in `scratch`) is the compact text of its written
// value, which parses back to the same text: `parsed` is indented as it is, without the value
// being made again. Any other payload (written elsewhere, with members left out or in other
// forms) is written from the node.
std::string node_item_text(const VeskMemoryNode& node, const velmiros::document::Value& parsed,
                           std::string_view payload, std::string& scratch) {
  scratch.clear();
  if (!write_memory_node_json(node, scratch) || scratch != payload) return node_item_text(node);
  std::string text;
  velmiros::document::append_indented_json(text, parsed, 4);
  return text;
}

// A list item's lines start this far in (a member of a list at the second level).
constexpr std::size_t kItemMargin = 4;

// The text append_indented_json(out, v, margin) writes for the value v that the compact JSON
// `text` parses to, made from the text itself, without the value: strings, numbers and literals
// are copied as they are, arrays kept in order and each object's members put in the byte order
// of their keys. False (with `out` in any state) for a text it does not take so: white space
// between tokens, a key with an escape in it or met twice in one object, nesting past
// kMaxDepth, anything not well-formed. Whether each string and number copied is the one the
// parsed value would be written as again is not seen here: a caller compares the whole with
// what the value writes before it relies on it for that text.
class CompactIndent {
 public:
  static constexpr std::size_t kMaxDepth = 64;

  bool append(std::string& out, std::string_view text, std::size_t margin) {
    text_ = text;
    tokens_.clear();
    members_.clear();
    depth_ = 0;
    if (scan(0, 0) != text.size()) return false;
    // Written in place: beside the text's own bytes each token adds at most a comma, a line's
    // start (a new line and its indent) and ": ", and an array's or object's end another.
    const std::size_t start = out.size();
    const std::size_t widest = margin + 2 * (depth_ + 1);
    out.resize(start + margin + text.size() + tokens_.size() * 2 * (widest + 4));
    at_ = out.data() + start;
    std::memset(at_, ' ', margin);
    at_ += margin;
    const bool written = write(0, margin);
    out.resize(written ? static_cast<std::size_t>(at_ - out.data()) : start);
    return written;
  }

 private:
  // A string, number or literal, or the opening of an array or object, whose tokens follow it
  // up to `after` (the brackets, commas and colons have none).
  struct Token {
    std::uint32_t begin = 0, end = 0, after = 0;
  };
  // An object's member by its key's token, and its key's first eight bytes (big-endian, zeros
  // after a shorter key), which order most keys without comparing them whole.
  struct Member {
    std::uint64_t prefix = 0;
    std::uint32_t key = 0;
  };
  static constexpr std::size_t kNone = std::string_view::npos;

  // The end of the string that starts (its quote) at `at`. (What the string holds is left to
  // the caller's comparison, which sees a control character written as it is.)
  std::size_t string_end(std::size_t at) const {
    std::size_t i = at + 1;
    // Eight bytes at a time up to one that is a quote or a backslash.
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    constexpr std::uint64_t kQuotes = kOnes * '"', kEscapes = kOnes * '\\';
    while (true) {
      while (i + 8 <= text_.size()) {
        std::uint64_t word;
        std::memcpy(&word, text_.data() + i, 8);
        const std::uint64_t q = word ^ kQuotes, e = word ^ kEscapes;
        if ((((q - kOnes) & ~q) | ((e - kOnes) & ~e)) & kHighs) break;
        i += 8;
      }
      for (; i < text_.size(); ++i) {
        const char c = text_[i];
        if (c == '"') return i + 1;
        if (c == '\\') break;
      }
      if (i >= text_.size()) return kNone;
      i += 2;  // past the escape and the byte it escapes
    }
  }
  std::size_t scalar_end(std::size_t at) const {
    switch (text_[at]) {
      case '"':
        return string_end(at);
      case 't':
        return text_.substr(at, 4) == "true" ? at + 4 : kNone;
      case 'f':
        return text_.substr(at, 5) == "false" ? at + 5 : kNone;
      case 'n':
        return text_.substr(at, 4) == "null" ? at + 4 : kNone;
      default: {
        std::size_t i = at;
        while (i < text_.size() &&
               ((text_[i] >= '0' && text_[i] <= '9') || text_[i] == '-' || text_[i] == '.' ||
                text_[i] == 'e' || text_[i] == 'E' || text_[i] == '+'))
          ++i;
        return i == at ? kNone : i;
      }
    }
  }
  // Takes the tokens of the value that starts at `at`; its end, or kNone.
  std::size_t scan(std::size_t at, std::size_t depth) {
    if (at >= text_.size() || depth > kMaxDepth || text_.size() > UINT32_MAX) return kNone;
    depth_ = std::max(depth_, depth);
    const char open = text_[at];
    const auto index = tokens_.size();
    if (open != '[' && open != '{') {
      const std::size_t end = scalar_end(at);
      if (end == kNone) return kNone;
      tokens_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end), 0});
      return end;
    }
    tokens_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + 1), 0});
    const char close = open == '[' ? ']' : '}';
    std::size_t i = at + 1;
    if (i < text_.size() && text_[i] == close) {
      tokens_[index].after = static_cast<std::uint32_t>(tokens_.size());
      return i + 1;
    }
    while (true) {
      if (open == '{') {
        if (i >= text_.size() || text_[i] != '"') return kNone;
        const std::size_t key_end = string_end(i);
        if (key_end == kNone || key_end >= text_.size() || text_[key_end] != ':') return kNone;
        tokens_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(key_end), 0});
        i = key_end + 1;
      }
      i = scan(i, depth + 1);
      if (i == kNone || i >= text_.size()) return kNone;
      if (text_[i] == close) break;
      if (text_[i] != ',') return kNone;
      ++i;
    }
    tokens_[index].after = static_cast<std::uint32_t>(tokens_.size());
    return i + 1;
  }
  // The token past the value whose first token is `index`.
  std::size_t past(std::size_t index) const {
    const Token& t = tokens_[index];
    return t.after != 0 ? t.after : index + 1;
  }
  std::string_view key_bytes(std::uint32_t key) const {
    const Token& t = tokens_[key];
    return text_.substr(t.begin + 1, t.end - t.begin - 2);
  }
  // Writes the value whose first token is `index`, indented by `indent`.
  bool write(std::size_t index, std::size_t indent) {
    const Token t = tokens_[index];
    const char open = text_[t.begin];
    if (open != '[' && open != '{') {
      put(text_.data() + t.begin, t.end - t.begin);
      return true;
    }
    const char close = open == '[' ? ']' : '}';
    *at_++ = open;
    if (t.after == index + 1) {
      *at_++ = close;
      return true;
    }
    const auto new_line = [&](std::size_t width) {
      *at_++ = '\n';
      std::memset(at_, ' ', width);
      at_ += width;
    };
    if (open == '[') {
      for (std::size_t i = index + 1; i < t.after; i = past(i)) {
        if (i > index + 1) *at_++ = ',';
        new_line(indent + 2);
        if (!write(i, indent + 2)) return false;
      }
    } else {
      // The object's members, put in their keys' byte order (without an escape a key's text
      // between its quotes is its bytes); those of the objects inside it go above them and are
      // gone again once written.
      const std::size_t from = members_.size();
      for (std::size_t i = index + 1; i < t.after; i = past(i + 1)) {
        const std::string_view key = key_bytes(static_cast<std::uint32_t>(i));
        if (key.find('\\') != std::string_view::npos) return false;
        std::uint64_t prefix = 0;
        for (std::size_t b = 0; b < 8; ++b)
          prefix = (prefix << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
        Member member{prefix, static_cast<std::uint32_t>(i)};
        // Insertion: a record's members come in the same order at every node.
        std::size_t at = members_.size();
        members_.push_back(member);
        while (at > from && before(member, members_[at - 1])) {
          members_[at] = members_[at - 1];
          --at;
        }
        members_[at] = member;
        if (at > from && !before(members_[at - 1], member)) return false;  // a key met twice
      }
      for (std::size_t m = from; m < members_.size(); ++m) {
        if (m > from) *at_++ = ',';
        new_line(indent + 2);
        const Token& key = tokens_[members_[m].key];
        put(text_.data() + key.begin, key.end - key.begin);
        put(": ", 2);
        if (!write(members_[m].key + 1, indent + 2)) return false;
      }
      members_.resize(from);
    }
    new_line(indent);
    *at_++ = close;
    return true;
  }
  void put(const char* bytes, std::size_t size) {
    std::memcpy(at_, bytes, size);
    at_ += size;
  }
  bool before(const Member& a, const Member& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_bytes(a.key) < key_bytes(b.key);
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::vector<Member> members_;
  std::size_t depth_ = 0;  // the deepest nesting met
  char* at_ = nullptr;     // where the next byte written goes
};

std::string edge_item_text(const SnapshotEdge& edge) {
  GraphSnapshot one;
  one.edges.push_back(edge);
  return single_item_text(one, "edges");
}

// The items given by `item(i)` written as the indented list `"key": [...]` would be.
template <typename Item>
void write_list(std::size_t count, Item item, std::ostream& out) {
  if (count == 0) {
    out << "[]";
    return;
  }
  out << "[\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = item(i);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out << (i + 1 < count ? ",\n" : "\n");
  }
  out << "  ]";
}

// The snapshot of `head` with its lists written from the given item texts.
template <typename NodeText, typename EdgeText>
void write_indented(const GraphSnapshot& head, std::size_t nodes_count, NodeText node_text,
                    std::size_t edges_count, EdgeText edge_text, std::ostream& out) {
  // The head's lists are empty; each is written in place of its `[]`, in the head's key order.
  const std::string text = indented(nlohmann::json::parse(graph_snapshot_to_json(head)));
  constexpr std::string_view kNodes = "\"nodes\": []", kEdges = "\"edges\": []";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nodes = text.find(kNodes, at), edges = text.find(kEdges, at);
    const auto next = std::min(nodes, edges);
    if (next == std::string::npos) {
      out << std::string_view(text).substr(at);
      break;
    }
    const bool is_nodes = next == nodes;
    const std::string_view key = is_nodes ? "nodes" : "edges";
    out << std::string_view(text).substr(at, next - at) << '"' << key << "\": ";
    if (is_nodes) {
      write_list(nodes_count, node_text, out);
    } else {
      write_list(edges_count, edge_text, out);
    }
    at = next + kNodes.size();
  }
}

GraphSnapshot head_of(std::string_view agent_id, std::string exported_at,
                      std::string schema_version) {
  GraphSnapshot head;
  head.agent_id = std::string(agent_id);
  head.exported_at = std::move(exported_at);
  head.schema_version = std::move(schema_version);
  return head;
}

}  // namespace

void write_graph_snapshot_indented(const GraphSnapshot& snapshot, std::ostream& out) {
  const auto head = head_of(snapshot.agent_id, snapshot.exported_at, snapshot.schema_version);
  std::string item;
  write_indented(
      head, snapshot.nodes.size(),
      [&](std::size_t i) -> std::string_view {
        item = node_item_text(snapshot.nodes[i]);
        return item;
      },
      snapshot.edges.size(),
      [&](std::size_t i) -> std::string_view {
        item = edge_item_text(snapshot.edges[i]);
        return item;
      },
      out);
}

namespace {

std::string payload_digest(std::string_view payload) {
  velmiros::base::Sha256 hash;
  hash.update(payload);
  const auto bytes = hash.finish();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Where the export's large lists are held, on mapped pages of their own (defined below).
std::pmr::memory_resource* export_lists();

}  // namespace

// The item texts of the agent's latest export, by the stored text each was made from: a node
// by its payload, an edge with metadata by its columns (one without is written from its cells). A
// node whose payload CompactIndent writes as its item text keeps no text, only its id and that
// mark: its text is written from its payload again at each export. Bounded for the whole process,
// as the parsed nodes are: many agents' graphs must not grow the daemon much; what does not fit is
// made afresh. A large graph's nodes are kept by their payloads' SHA-256 digests instead
// (by_digest): the payloads would hold almost as many bytes again as the texts made of them, and
// past the bound its newest nodes would be parsed and written out again at every export.
class SnapshotTexts {
 public:
  static constexpr std::size_t kMaxProcessBytes = 8u << 20;
  // Node payloads of one export past which the next keeps nodes by digest, and under which
  // (half of it, so that a graph near the line does not switch at every export) by payload.
  static constexpr std::size_t kDigestsAbovePayloadBytes = 1u << 20;

  SnapshotTexts() = default;
  SnapshotTexts(const SnapshotTexts&) = delete;
  SnapshotTexts& operator=(const SnapshotTexts&) = delete;
  ~SnapshotTexts() { process_bytes() -= bytes_; }

  struct Entry {
    std::shared_ptr<const std::string> text;  // none for a node written from its payload
    std::string id;                           // a node's id as its edges name it
    std::uint64_t export_number = 0;
  };

  // The id of the node written from its payload that `source` (the digest of `payload`) was
  // made from before, marked as used by this export; empty when there is none. The id is the
  // one `payload` begins with, as it was when the mark was made.
  std::string_view find_mark(std::string_view source, std::string_view payload) {
    if (!by_digest_ || source.size() != kDigestSize) return {};
    Mark* mark = kept_mark(source);
    if (mark == nullptr) return {};
    mark->export_number = tag(exports_);
    return payload.substr(kIdPrefix.size(), kIdSize);
  }
  // The entry made from `source` before, marked as used by this export.
  const Entry* find(std::string_view source) {
    auto it = kept_.find(source);
    if (it == kept_.end()) return nullptr;
    it->second.export_number = exports_;
    return &it->second;
  }
  // Starts an export of `agent_id`'s nodes: the node texts kept are those of rows an export of
  // the same agent took, whose payloads therefore name that agent.
  void begin_export(std::string_view agent_id) {
    payload_bytes_ = 0;
    if (agent_id_ == agent_id) return;
    process_bytes() -= bytes_;
    bytes_ = 0;
    kept_.clear();
    let_go(marks_);
    let_go(added_marks_);
    nodes_ = 0;
    agent_id_ = std::string(agent_id);
  }
  // Keeps `text` (moved from) when the process has room for it, and returns it as kept; else
  // nothing, with `text` left as it was.
  std::shared_ptr<const std::string> keep(std::string source, std::string& text, std::string id) {
    if (!room_for(source.size() + text.size() + id.size())) return nullptr;
    auto kept = std::make_shared<const std::string>(std::move(text));
    add(std::move(source), kept, std::move(id));
    return kept;
  }
  // Keeps the node of payload `source` (or its digest, of `payload`) as one written from its
  // payload, when the process has room for it.
  void keep_written_from_payload(std::string source, std::string id, std::string_view payload) {
    if (!room_for(source.size() + id.size())) return;
    if (by_digest_ && add_mark(source, id, payload, exports_)) return;
    add(std::move(source), nullptr, std::move(id));
  }
  std::size_t bytes() const { return bytes_; }
  // Whether any node's text is kept.
  bool holds_nodes() const { return nodes_ > 0 || !marks_.empty() || !added_marks_.empty(); }
  // Whether this export finds and keeps nodes by their payloads' digests. The nodes kept by
  // payload are keyed anew at the switch to digests; those kept by digest are not found after
  // the switch back, made afresh and dropped at that export's end.
  bool by_digest() const { return by_digest_; }
  // Counts a node payload the export took.
  void count_payload(std::size_t bytes) { payload_bytes_ += bytes; }
  // Ends an export: what it did not use goes.
  void end_export() {
    std::size_t dropped = 0;
    std::erase_if(marks_, [&, used = tag(exports_)](const Mark& mark) {
      const bool old = mark.export_number != used;
      if (old) dropped += kDigestSize + kIdSize;
      return old;
    });
    // Merged before the list is fitted to its size: fitted first, it would grow again at once.
    merge_added_marks();
    if (marks_.size() <= marks_.capacity() / 2) marks_.shrink_to_fit();
    std::erase_if(kept_, [&](const auto& entry) {
      const bool old = entry.second.export_number != exports_;
      if (old) {
        dropped += entry.first.size() + text_size(entry.second) + entry.second.id.size();
        if (!entry.second.id.empty()) --nodes_;
      }
      return old;
    });
    bytes_ -= dropped;
    process_bytes() -= dropped;
    ++exports_;
    if (payload_bytes_ > kDigestsAbovePayloadBytes) {
      if (!by_digest_) {
        key_nodes_by_digest();
        merge_added_marks();
      }
      by_digest_ = true;
    } else if (payload_bytes_ < kDigestsAbovePayloadBytes / 2) {
      by_digest_ = false;
    }
  }

 private:
  static constexpr std::size_t kDigestSize = 32, kIdSize = 36;
  using Digest = std::array<char, kDigestSize>;
  // A node written from its payload, kept by its payload's digest: its digest in one record of
  // a list sorted by digest, so that a large graph's nodes cost 36 bytes each and no allocation
  // of their own between exports. Its id is not held: only a payload that begins with the id
  // (`{"id":"<id>"`, as the store writes its nodes) is kept so, and the id is taken from the
  // row's payload of that digest as each export reads it. The export it was last used by is
  // held as the low 32 bits of its number: an unused mark goes at the end of that export.
  static constexpr std::string_view kIdPrefix = "{\"id\":\"";
  struct Mark {
    Digest digest;
    std::uint32_t export_number = 0;
  };
  static_assert(sizeof(Mark) == kDigestSize + sizeof(std::uint32_t));
  static std::uint32_t tag(std::uint64_t export_number) {
    return static_cast<std::uint32_t>(export_number);
  }
  static bool digest_less(const Mark& a, const Mark& b) {
    return std::memcmp(a.digest.data(), b.digest.data(), kDigestSize) < 0;
  }
  // The mark of digest `source` among those merged, or null.
  Mark* kept_mark(std::string_view source) {
    auto it = std::lower_bound(
        marks_.begin(), marks_.end(), source, [](const Mark& mark, std::string_view digest) {
          return std::memcmp(mark.digest.data(), digest.data(), kDigestSize) < 0;
        });
    if (it == marks_.end() || std::memcmp(it->digest.data(), source.data(), kDigestSize) != 0)
      return nullptr;
    return &*it;
  }
  // Keeps the node of digest `source`, id `id` and payload `payload` as a mark used by export
  // `export_number`; false (nothing kept) for a digest of another size or a payload that does
  // not begin with the id, which the caller keeps as an entry. A mark new to the list waits
  // among the added ones (which no find looks at: a second row of the same payload in one
  // export is written from its payload again) until the export's end.
  bool add_mark(std::string_view source, std::string_view id, std::string_view payload,
                std::uint64_t export_number) {
    if (source.size() != kDigestSize || id.size() != kIdSize ||
        payload.size() <= kIdPrefix.size() + kIdSize || !payload.starts_with(kIdPrefix) ||
        payload.substr(kIdPrefix.size(), kIdSize) != id ||
        payload[kIdPrefix.size() + kIdSize] != '"')
      return false;
    Mark mark{};
    std::memcpy(mark.digest.data(), source.data(), kDigestSize);
    mark.export_number = tag(export_number);
    if (Mark* kept = kept_mark(source)) {
      *kept = mark;
      counted_twice();
      return true;
    }
    added_marks_.push_back(mark);
    return true;
  }
  // A second row of the same payload counted its bytes again for one mark.
  void counted_twice() {
    bytes_ -= kDigestSize + kIdSize;
    process_bytes() -= kDigestSize + kIdSize;
  }
  // The marks added since the last merge into their places in the sorted list; of those of one
  // digest, the last added stays.
  void merge_added_marks() {
    if (added_marks_.empty()) return;
    std::stable_sort(added_marks_.begin(), added_marks_.end(), digest_less);
    auto last = added_marks_.begin();
    for (auto it = std::next(last); it != added_marks_.end(); ++it) {
      if (digest_less(*last, *it)) {
        *++last = *it;
      } else {
        *last = *it;
        counted_twice();
      }
    }
    added_marks_.erase(std::next(last), added_marks_.end());
    // From the back, so that the list grows in place.
    std::size_t kept = marks_.size(), added = added_marks_.size(), to = kept + added;
    marks_.resize(to);
    while (added > 0) {
      if (kept > 0 && digest_less(added_marks_[added - 1], marks_[kept - 1])) {
        marks_[--to] = marks_[--kept];
      } else {
        marks_[--to] = added_marks_[--added];
      }
    }
    let_go(added_marks_);
  }
  static void let_go(std::pmr::vector<Mark>& marks) {
    std::pmr::vector<Mark>(export_lists()).swap(marks);
  }
  static std::atomic<std::size_t>& process_bytes() {
    static std::atomic<std::size_t> bytes{0};
    return bytes;
  }
  static std::size_t text_size(const Entry& entry) { return entry.text ? entry.text->size() : 0; }
  // Counts `size` bytes more kept when the process has room for them.
  bool room_for(std::size_t size) {
    if (process_bytes().fetch_add(size) + size > kMaxProcessBytes) {
      process_bytes() -= size;
      return false;
    }
    bytes_ += size;
    return true;
  }
  void add(std::string source, std::shared_ptr<const std::string> text, std::string id) {
    const bool node = !id.empty();
    auto [it, added] =
        kept_.insert_or_assign(std::move(source), Entry{std::move(text), std::move(id), exports_});
    if (added && node) ++nodes_;
  }
  // The nodes kept by payload, kept by digest from now on (nothing to parse again for them).
  void key_nodes_by_digest() {
    decltype(kept_) rekeyed;
    std::size_t freed = 0;
    for (auto& [source, entry] : kept_) {
      if (entry.id.empty()) {
        rekeyed.emplace(source, std::move(entry));
        continue;
      }
      auto digest = payload_digest(source);
      freed += source.size() - digest.size();
      if (!entry.text && add_mark(digest, entry.id, source, entry.export_number)) {
        --nodes_;
        continue;
      }
      rekeyed.emplace(std::move(digest), std::move(entry));
    }
    kept_ = std::move(rekeyed);
    bytes_ -= freed;
    process_bytes() -= freed;
  }
  // Every row's key is looked up at every export: a long one is hashed by its ends (a node's
  // payload starts with its id, an edge's key with its ends' ids).
  struct SourceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view source) const noexcept {
      return store_rows::payload_ends_hash(source);
    }
  };
  std::unordered_map<std::string, Entry, SourceHash, std::equal_to<>> kept_;
  std::pmr::vector<Mark> marks_{export_lists()};        // sorted by digest
  std::pmr::vector<Mark> added_marks_{export_lists()};  // added by this export
  std::size_t bytes_ = 0;
  std::uint64_t exports_ = 1;
  std::size_t nodes_ = 0;
  std::size_t payload_bytes_ = 0;
  bool by_digest_ = false;
  std::string agent_id_;
};

std::shared_ptr<SnapshotTexts> new_snapshot_texts() {
  return std::make_shared<SnapshotTexts>();
}

std::size_t snapshot_texts_bytes(const SnapshotTexts& texts) {
  return texts.bytes();
}

namespace {

// The agent's nodes are the rows whose payload names it, in the order of the table's scan (the
// scan of every row, which the file's writing reads again without the condition). With texts
// kept from earlier exports the condition is worked out only for a row not known already
// (kAgentNodeRow): a payload an earlier export of the agent took names the agent as it did then.
constexpr std::string_view kAgentNodes =
    "SELECT payload, rowid, COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 FROM "
    "vesk_graph_nodes";
constexpr std::string_view kAllNodeRows = "SELECT payload, rowid FROM vesk_graph_nodes";
constexpr std::string_view kAgentNodeRow =
    "SELECT COALESCE(json_extract(payload, '$.agent_id'), '') = ?1 FROM vesk_graph_nodes "
    "WHERE rowid = ?2";
constexpr std::string_view kAllEdges =
    "SELECT from_id, to_id, label, weight, metadata, rowid FROM vesk_graph_edges";
// The row of an edge item not kept, read again when the file is written.
constexpr std::string_view kEdgeAt =
    "SELECT from_id, to_id, label, weight, metadata FROM vesk_graph_edges WHERE rowid = ?1";

// A node's key among the texts: its payload, or the payload's digest (32 bytes, made in
// `digest`). Neither meets another: a node kept was parsed from its payload, which holds its
// 36-character id and so is longer than a digest, and an edge's key holds NULs.
std::string_view node_source(const SnapshotTexts& texts, std::string& digest,
                             std::string_view payload) {
  if (!texts.by_digest()) return payload;
  digest = payload_digest(payload);
  return digest;
}

// What an export does with each row its scans read, held as one byte a row in the order of the
// scan: the rows are read again by the same scan, in the same read, when the file is written, so
// that a large graph's export holds a byte for each row rather than an item. A text kept among
// the agent's texts is taken from the list of those kept, in the order of their rows.
enum class RowUse : std::uint8_t {
  skip,          // not one of the export's items
  kept,          // the next of the kept texts
  from_payload,  // a node whose text CompactIndent writes from its payload
  made,          // made again from its row
  plain,         // an edge without metadata, written from its cells
};
using RowUses = std::pmr::vector<RowUse>;

// An edge of an export whose nodes' texts are all kept, which therefore reads nothing again when
// the file is written (with every edge's text kept or written from its cells): its text kept
// among the agent's texts, or else its row, read again when the file is written; or, for an edge
// without metadata, the cells its text is written from (its ends by their places among the
// export's node ids, its label among the export's labels). Such an edge's text is its cells'
// alone, so nothing of it is kept between exports.
struct EdgeItem {
  std::shared_ptr<const std::string> kept;
  std::int64_t row = 0;
  const std::string* label = nullptr;  // set for an edge written from its cells
  std::uint32_t from = 0, to = 0;
  float weight = 0;
};

// The columns of an edge row as one text in `out` (a NUL between them; the weight by its bits).
void edge_source(std::string& out, std::string_view from, std::string_view to,
                 std::string_view label, double weight,
                 const std::optional<std::string_view>& metadata) {
  out.assign(from);
  out += '\0';
  out += to;
  out += '\0';
  out += label;
  out += '\0';
  out.append(reinterpret_cast<const char*>(&weight), sizeof weight);
  if (metadata) {
    out += '\1';
    out += *metadata;
  }
}

// A node's item text made from its stored payload (what node_from_payload reads, its errors'
// texts included), with the node's id in `id` when asked for.
StoreResult<std::string> node_text_of(std::string_view payload, std::string& written,
                                      std::string* id) {
  auto parsed = velmiros::document::parse_json(payload);
  if (!parsed) return std::unexpected(StoreError::invalid_row(parsed.error().json_text()));
  auto node = memory_node_from_stored_value(*parsed);
  if (!node) return std::unexpected(StoreError::invalid_row(node.error().json_text()));
  if (id) *id = velmiros::base::to_string(node->id);
  return node_item_text(*node, *parsed, payload, written);
}

// The cells of an edge row, read in place from the statement's first five columns (valid until
// its next step).
struct EdgeCells {
  std::string_view from, to, label;
  double weight = 0;
  std::optional<std::string_view> metadata;
};
EdgeCells edge_cells(velmiros::base::Statement& stmt) {
  EdgeCells cells{stmt.column_text_view(0), stmt.column_text_view(1), stmt.column_text_view(2),
                  stmt.column_double(3), std::nullopt};
  if (!stmt.column_is_null(4)) cells.metadata = stmt.column_text_view(4);
  return cells;
}

// An edge's item text made from its row, whose ends are ids of the export's nodes.
StoreResult<std::string> edge_text_of(const EdgeCells& cells) {
  auto from = velmiros::base::parse_uuid_any_form(cells.from);
  auto to = velmiros::base::parse_uuid_any_form(cells.to);
  if (!from || !to)
    return std::unexpected(StoreError::invalid_row("graph edge: an end is not a node id"));
  SnapshotEdge edge;
  edge.source_id = *from;
  edge.target_id = *to;
  edge.edge_type = std::string(cells.label);
  edge.weight = static_cast<float>(cells.weight);
  if (cells.metadata && !cells.metadata->empty()) {
    auto value = velmiros::document::parse_json(*cells.metadata);
    if (!value) return std::unexpected(StoreError::invalid_row(value.error().json_text()));
    edge.metadata = std::move(*value);
  }
  return edge_item_text(edge);
}

// What edge_text_of makes of an edge without metadata (none, or an empty text) whose ends,
// `from` and `to`, are in their written form (hyphenated, lower case: as the export's node ids
// are), written straight from its cells, members in the order of their keys.
void append_plain_edge_text(std::string& out, std::string_view from, std::string_view to,
                            std::string_view label, float weight) {
  out += "    {\n      \"edge_type\": ";
  velmiros::document::append_dumped_json_string(out, label);
  out += ",\n      \"metadata\": null,\n      \"source_id\": \"";
  out += from;
  out += "\",\n      \"target_id\": \"";
  out += to;
  out += "\",\n      \"weight\": ";
  velmiros::document::append_dumped_json_double(
      out, velmiros::document::detail::float_as_shortest_double(weight));
  out += "\n    }";
}

// Reads the row `rowid` with `stmt` (prepared from `sql` on first use); false when it is not
// there.
StoreResult<bool> step_at(velmiros::base::Database& db,
                          std::optional<velmiros::base::Statement>& stmt, std::string_view sql,
                          std::int64_t rowid) {
  if (!stmt) {
    auto prepared = db.prepare(sql);
    if (!prepared) return std::unexpected(StoreError::sqlite(prepared.error()));
    stmt.emplace(std::move(*prepared));
  } else {
    stmt->reset();
  }
  if (auto bound = stmt->bind_int64(1, rowid); !bound)
    return std::unexpected(StoreError::sqlite(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  return *row;
}

// Where an export's lists and ids, and the marks of a large graph's nodes kept for the next
// export, are held. A large graph's lists take a few hundred KB each, freed at the export's end,
// while the texts kept for the next export and the store's cache pages are allocated meanwhile
// in the same thread's heap: the heap cannot give back the pages its freed lists lie on between
// those. A block this large is mapped pages of its own instead, unmapped when freed; a smaller
// one is the heap's.
class ExportLists final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kMappedFrom = 64 * 1024;

  // The most bytes held at once since the last call.
  std::size_t take_peak() { return peak_.exchange(held_.load()); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    const std::size_t held = held_.fetch_add(bytes) + bytes;
    for (auto peak = peak_.load(); held > peak && !peak_.compare_exchange_weak(peak, held);) {
    }
    if (bytes < kMappedFrom) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      held_ -= bytes;
      throw std::bad_alloc();
    }
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    held_ -= bytes;
    if (bytes < kMappedFrom) {
      std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
      return;
    }
    ::munmap(block, bytes);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::atomic<std::size_t> held_{0}, peak_{0};
};

// Never destroyed: an export still running at exit keeps allocating from it.
ExportLists& the_export_lists() {
  static auto* lists = new ExportLists;
  return *lists;
}

std::pmr::memory_resource* export_lists() {
  return &the_export_lists();
}

// The ids of an export's nodes, which its edges must join: their 16 bytes each in one list,
// looked up in order once all are in (no allocation per id, as a set of strings makes). An id is
// added in its written form (hyphenated, lower case), and only that form is found: an edge end
// in another form is not one of the ids, as it is not one of their texts.
class NodeIds {
 public:
  NodeIds() : ids_(export_lists()) {}
  // `id` is the written form of a node's id.
  void add(std::string_view id) {
    if (auto uuid = velmiros::base::parse_uuid(id)) ids_.push_back(*uuid);
  }
  // Makes the ids added so far the ones looked up.
  void sort() { std::sort(ids_.begin(), ids_.end()); }
  // The place of `id` among the sorted ids, if it is one of them.
  std::optional<std::uint32_t> find(std::string_view id) const {
    auto uuid = velmiros::base::parse_uuid(id);
    // The written form has no upper-case digit, which the parse takes as well.
    if (!uuid || std::any_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
      return std::nullopt;
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), *uuid);
    if (it == ids_.end() || *it != *uuid) return std::nullopt;
    return static_cast<std::uint32_t>(it - ids_.begin());
  }
  velmiros::base::UuidText at(std::uint32_t place) const {
    return velmiros::base::UuidText(ids_[place]);
  }

 private:
  std::pmr::vector<velmiros::base::Uuid> ids_;
};

}  // namespace

std::size_t take_export_lists_peak_bytes() {
  return the_export_lists().take_peak();
}

StoreResult<void> write_agent_graph_indented(GraphMemoryStore& store, std::string_view agent_id,
                                             SnapshotTexts& texts,
                                             const std::function<std::ostream&()>& open) {
  struct EndExport {
    SnapshotTexts& texts;
    ~EndExport() { texts.end_export(); }
  } end_export{texts};
  auto& db = store.database();
  // One read transaction (unless the caller holds one): the rows of the items not kept are read
  // again, as they were, when the file is written.
  const bool own_read = !db.in_transaction();
  if (own_read) {
    if (auto r = db.exec("BEGIN DEFERRED"); !r)
      return std::unexpected(StoreError::sqlite(r.error()));
  }
  struct EndRead {
    velmiros::base::Database& db;
    bool own;
    // A read changes nothing: its end cannot lose anything.
    ~EndRead() {
      if (own) (void)db.exec("COMMIT");  // best effort, as said
    }
  } end_read{db, own_read};
  texts.begin_export(agent_id);
  // What the scans make of each row, and the texts kept for the items (shared with `texts`),
  // in the order of their rows. A text the process has no room to keep is made again from its
  // row when it is written, so that the export of a graph larger than what is kept holds no more
  // than one such text at a time.
  RowUses node_rows(export_lists());
  std::vector<std::shared_ptr<const std::string>> node_texts;
  std::size_t nodes_count = 0;
  NodeIds ids;
  std::string digest;
  std::string written;
  CompactIndent indent;
  // Nothing known (a first export): every row is asked in the scan itself.
  const bool ask_each = texts.holds_nodes();
  {
    auto stmt = ask_each ? store_rows::prepare(db, kAllNodeRows, {})
                         : store_rows::prepare(db, kAgentNodes, {store_rows::text(agent_id)});
    if (!stmt) return std::unexpected(stmt.error());
    std::optional<velmiros::base::Statement> is_agents;
    std::string id;
    const auto take = [&](RowUse use, std::shared_ptr<const std::string> text = nullptr) {
      node_rows.push_back(use);
      if (text) node_texts.push_back(std::move(text));
      ++nodes_count;
    };
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(StoreError::sqlite(row.error()));
      if (!*row) break;
      if (!ask_each && stmt->column_int64(2) == 0) {
        node_rows.push_back(RowUse::skip);
        continue;
      }
      if (ask_each) {
        // Only text can be a payload found before; any other cell is asked about as it is.
        if (stmt->column_type(0) == velmiros::base::ColumnType::Text) {
          const std::string_view payload = stmt->column_text_view(0);
          const auto source = node_source(texts, digest, payload);
          if (const auto id = texts.find_mark(source, payload); !id.empty()) {
            texts.count_payload(payload.size());
            take(RowUse::from_payload);
            ids.add(id);
            continue;
          }
          const auto* kept = texts.find(source);
          if (kept && !kept->id.empty()) {
            texts.count_payload(payload.size());
            if (kept->text) {
              take(RowUse::kept, kept->text);
            } else {
              take(RowUse::from_payload);
            }
            ids.add(kept->id);
            continue;
          }
        }
        if (!is_agents) {
          auto prepared = store_rows::prepare(db, kAgentNodeRow, {store_rows::text(agent_id)});
          if (!prepared) return std::unexpected(prepared.error());
          is_agents.emplace(std::move(*prepared));
        } else {
          is_agents->reset();
        }
        if (auto bound = is_agents->bind_int64(2, stmt->column_int64(1)); !bound)
          return std::unexpected(StoreError::sqlite(bound.error()));
        auto agents = is_agents->step();
        if (!agents) return std::unexpected(StoreError::sqlite(agents.error()));
        // The scan and this look share the read's snapshot: the row is there.
        if (!*agents || is_agents->column_int64(0) == 0) {
          node_rows.push_back(RowUse::skip);
          continue;
        }
      }
      auto payload = store_rows::text_column(*stmt, 0);
      if (!payload) return std::unexpected(payload.error());
      auto text = node_text_of(*payload, written, &id);
      if (!text) return std::unexpected(text.error());
      ids.add(id);
      texts.count_payload(payload->size());
      // A payload that, indented as it is, gives the item's text keeps no text: it is indented
      // again at each export.
      written.clear();
      const bool from_payload = indent.append(written, *payload, kItemMargin) && written == *text;
      auto source = texts.by_digest() ? std::string(node_source(texts, digest, *payload))
                                      : std::move(*payload);
      if (from_payload) {
        // The payload is moved into `source` only when it is its own key.
        texts.keep_written_from_payload(std::move(source), std::move(id),
                                        texts.by_digest() ? std::string_view(*payload) : "");
        take(RowUse::from_payload);
      } else if (auto kept = texts.keep(std::move(source), *text, id)) {
        take(RowUse::kept, std::move(kept));
      } else {
        take(RowUse::made);
      }
    }
  }
  ids.sort();
  // With every node's text kept, the edges are held as items, and with theirs kept or made of
  // their cells nothing is read again: the read ends before the file is written, so that it
  // holds up no checkpoint meanwhile. Otherwise the edges' rows are read again as well.
  const bool nodes_kept = node_texts.size() == nodes_count;
  std::pmr::vector<EdgeItem> edges(export_lists());
  std::set<std::string, std::less<>> labels;
  RowUses edge_rows(export_lists());
  std::vector<std::shared_ptr<const std::string>> edge_texts;
  std::size_t edges_count = 0;
  {
    auto stmt = db.prepare(kAllEdges);
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
    // The row's cells are read in place (valid until the next step).
    std::string source;
    const auto take = [&](RowUse use, EdgeItem item) {
      ++edges_count;
      if (nodes_kept) {
        edges.push_back(std::move(item));
        return;
      }
      edge_rows.push_back(use);
      if (item.kept) edge_texts.push_back(std::move(item.kept));
    };
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(StoreError::sqlite(row.error()));
      if (!*row) break;
      const auto cells = edge_cells(*stmt);
      const auto from = ids.find(cells.from), to = ids.find(cells.to);
      if (!from || !to) {
        if (!nodes_kept) edge_rows.push_back(RowUse::skip);
        continue;
      }
      if (!cells.metadata || cells.metadata->empty()) {
        const std::string* label = nullptr;
        if (nodes_kept) {
          auto it = labels.find(cells.label);
          if (it == labels.end()) it = labels.emplace(cells.label).first;
          label = &*it;
        }
        take(RowUse::plain, {nullptr, 0, label, *from, *to, static_cast<float>(cells.weight)});
        continue;
      }
      edge_source(source, cells.from, cells.to, cells.label, cells.weight, cells.metadata);
      if (const auto* kept = texts.find(source)) {
        take(RowUse::kept, {kept->text});
        continue;
      }
      auto text = edge_text_of(cells);
      if (!text) return std::unexpected(text.error());
      if (auto kept = texts.keep(source, *text, {})) {
        take(RowUse::kept, {std::move(kept)});
      } else {
        take(RowUse::made, {nullptr, stmt->column_int64(5)});
      }
    }
  }
  const auto head = head_of(agent_id,
                            velmiros::base::format_rfc3339(std::chrono::system_clock::now(),
                                                           velmiros::base::SecondsFraction::micros),
                            std::string(kSnapshotSchemaVersion));
  const auto edge_read_again = [](const EdgeItem& item) { return !item.kept && !item.label; };
  if (end_read.own && nodes_kept && std::none_of(edges.begin(), edges.end(), edge_read_again)) {
    end_read.own = false;
    // The read changed nothing: its end cannot lose anything.
    (void)db.exec("COMMIT");
  }
  // An item not kept is made again from its row, which the read's snapshot still holds as it
  // was: the scans are run again, and each row is taken as the first scans took it. Only a
  // failing read stops it, after the file was opened.
  std::optional<velmiros::base::Statement> node_again, edge_again, edge_at;
  std::size_t node_at = 0, edge_row_at = 0, node_text_at = 0, edge_text_at = 0;
  std::string made;
  std::optional<StoreError> failed;
  const auto made_again = [&](StoreResult<std::string> text) -> std::string_view {
    if (!text) {
      failed = std::move(text.error());
      return {};
    }
    made = std::move(*text);
    return made;
  };
  // The next row of `scan` (prepared by `prepare` on first use) whose use in `uses` is not a
  // skip, from `at` on; the use, or nothing once the rows end or a step fails.
  const auto next_row = [&](std::optional<velmiros::base::Statement>& scan, const auto& prepare,
                            const RowUses& uses, std::size_t& at,
                            std::string_view gone) -> std::optional<RowUse> {
    if (!scan) {
      auto prepared = prepare();
      if (!prepared) {
        failed = std::move(prepared.error());
        return std::nullopt;
      }
      scan.emplace(std::move(*prepared));
    }
    while (at < uses.size()) {
      auto row = scan->step();
      if (!row || !*row) {
        failed = row ? StoreError::invalid_row(std::string(gone)) : StoreError::sqlite(row.error());
        return std::nullopt;
      }
      if (const RowUse use = uses[at++]; use != RowUse::skip) return use;
    }
    failed = StoreError::invalid_row(std::string(gone));
    return std::nullopt;
  };
  const auto node_text = [&](std::size_t) -> std::string_view {
    if (nodes_kept) return *node_texts[node_text_at++];
    if (failed) return {};
    const auto node_scan = [&] { return store_rows::prepare(db, kAllNodeRows, {}); };
    const auto use = next_row(node_again, node_scan, node_rows, node_at, "graph node row gone");
    if (!use) return {};
    if (*use == RowUse::kept) return *node_texts[node_text_at++];
    if (*use == RowUse::from_payload &&
        node_again->column_type(0) == velmiros::base::ColumnType::Text) {
      // The row is as the scan read it, and its text was found to be its payload's.
      made.clear();
      if (indent.append(made, node_again->column_text_view(0), kItemMargin)) return made;
    }
    auto payload = store_rows::text_column(*node_again, 0);
    if (!payload) return made_again(std::unexpected(payload.error()));
    return made_again(node_text_of(*payload, written, nullptr));
  };
  const auto edge_text = [&](std::size_t i) -> std::string_view {
    if (!nodes_kept) {
      if (failed) return {};
      const auto edge_scan = [&]() -> StoreResult<velmiros::base::Statement> {
        auto prepared = db.prepare(kAllEdges);
        if (!prepared) return std::unexpected(StoreError::sqlite(prepared.error()));
        return std::move(*prepared);
      };
      const auto use =
          next_row(edge_again, edge_scan, edge_rows, edge_row_at, "graph edge row gone");
      if (!use) return {};
      if (*use == RowUse::kept) return *edge_texts[edge_text_at++];
      const auto cells = edge_cells(*edge_again);
      if (*use == RowUse::plain) {
        made.clear();
        append_plain_edge_text(made, cells.from, cells.to, cells.label,
                               static_cast<float>(cells.weight));
        return made;
      }
      return made_again(edge_text_of(cells));
    }
    const auto& item = edges[i];
    if (item.kept) return *item.kept;
    if (item.label) {
      made.clear();
      append_plain_edge_text(made, ids.at(item.from), ids.at(item.to), *item.label, item.weight);
      return made;
    }
    if (failed) return {};
    auto found = step_at(db, edge_at, kEdgeAt, item.row);
    if (!found || !*found)
      return made_again(std::unexpected(found ? StoreError::invalid_row("graph edge row gone")
                                              : std::move(found.error())));
    return made_again(edge_text_of(edge_cells(*edge_at)));
  };
  write_indented(head, nodes_count, node_text, edges_count, edge_text, open());
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

namespace {

// Whether any node row was inserted.
StoreResult<bool> import_rows(GraphMemoryStore& store, const GraphSnapshot& snapshot) {
  using namespace store_rows;
  bool inserted = false;
  auto& db = store.database();
  for (const auto& node : snapshot.nodes) {
    if (auto path = unstorable_number(node))
      return std::unexpected(StoreError::invalid_node("node " + velmiros::base::to_string(node.id) +
                                                      " holds a number that is not finite at " +
                                                      *path));
    const NodeRow row = node_row(node);
    VELMIROS_TRY_STATUS(run(db,
                            "INSERT OR IGNORE INTO vesk_graph_nodes (id, node_type, payload, "
                            "timestamp, project_id, mission_id, feature_id, conversation_id)\n"
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                            node_row_bindings(row)));
    if (db.changes() != 0) {
      inserted = true;
      refresh_search_rows(db, node, row, false);
    }
  }
  for (const auto& edge : snapshot.edges) {
    std::optional<std::string> metadata;
    if (edge.metadata) metadata = compact_text(*edge.metadata);
    VELMIROS_TRY_STATUS(run(db,
                            "INSERT OR IGNORE INTO vesk_graph_edges (from_id, to_id, label, "
                            "weight, metadata)\nVALUES (?1, ?2, ?3, ?4, ?5)",
                            {text(velmiros::base::to_string(edge.source_id)),
                             text(velmiros::base::to_string(edge.target_id)), text(edge.edge_type),
                             real(static_cast<double>(edge.weight)), optional_text(metadata)}));
  }
  return inserted;
}

}  // namespace

StoreResult<void> import_graph_batch(GraphMemoryStore& store, const GraphSnapshot& snapshot) {
  auto& db = store.database();
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(StoreError::sqlite(r.error()));
  auto imported = import_rows(store, snapshot);
  if (!imported) {
    // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
    (void)db.exec("ROLLBACK");
    return std::unexpected(std::move(imported.error()));
  }
  if (auto r = db.exec("COMMIT"); !r) {
    // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
    (void)db.exec("ROLLBACK");
    return std::unexpected(StoreError::sqlite(r.error()));
  }
  // The rows went in past the store's own writes, each by a statement of its own that the row
  // hook saw: the answers kept by the store go, and the graph index reads those rows again.
  if (*imported) {
    store.forget_kept_answers(GraphMemoryStore::RowsWritten{.any_rows = true, .rows_hooked = true});
  }
  return {};
}

std::string SnapshotImportError::message() const {
  if (kind == Kind::UnsupportedSchemaVersion)
    return "unsupported snapshot schema_version '" + detail + "'; expected '" +
           std::string(kSnapshotSchemaVersion) + "'";
  return detail;
}

std::expected<void, SnapshotImportError> import_graph_snapshot(GraphMemoryStore& store,
                                                               const GraphSnapshot& snapshot,
                                                               bool foreign_keys_off) {
  using Kind = SnapshotImportError::Kind;
  if (snapshot.schema_version != kSnapshotSchemaVersion)
    return std::unexpected(
        SnapshotImportError{Kind::UnsupportedSchemaVersion, snapshot.schema_version});
  auto& db = store.database();
  if (foreign_keys_off) {
    if (auto r = db.exec("PRAGMA foreign_keys = OFF;"); !r)
      return std::unexpected(SnapshotImportError{Kind::Store, r.error().text()});
  }
  auto imported = import_graph_batch(store, snapshot);
  if (foreign_keys_off) {
    if (auto r = db.exec("PRAGMA foreign_keys = ON;"); !r)
      return std::unexpected(SnapshotImportError{Kind::Store, r.error().text()});
  }
  if (!imported) return std::unexpected(SnapshotImportError{Kind::Store, imported.error().text()});
  return {};
}

StoreResult<GraphSnapshot> export_agent_graph(GraphMemoryStore& store, std::string_view agent_id) {
  auto& db = store.database();
  GraphSnapshot snapshot;
  snapshot.agent_id = std::string(agent_id);
  VELMIROS_TRY(snapshot.nodes,
               store_rows::read_nodes(db,
                                      "SELECT payload FROM vesk_graph_nodes WHERE "
                                      "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1",
                                      {store_rows::text(agent_id)}));
  std::set<std::string> ids;
  for (const auto& node : snapshot.nodes) ids.insert(velmiros::base::to_string(node.id));
  auto stmt = db.prepare("SELECT from_id, to_id, label, weight, metadata FROM vesk_graph_edges");
  if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) break;
    const std::string from = stmt->column_text(0);
    const std::string to = stmt->column_text(1);
    if (!ids.contains(from) || !ids.contains(to)) continue;
    SnapshotEdge edge;
    // Both ends are ids of nodes just read, so they parse.
    edge.source_id = *velmiros::base::parse_uuid_any_form(from);
    edge.target_id = *velmiros::base::parse_uuid_any_form(to);
    edge.edge_type = stmt->column_text(2);
    edge.weight = static_cast<float>(stmt->column_double(3));
    if (auto metadata = stmt->column_optional_text(4); metadata && !metadata->empty()) {
      auto value = velmiros::document::parse_json(*metadata);
      if (!value) return std::unexpected(StoreError::invalid_row(value.error().json_text()));
      edge.metadata = std::move(*value);
    }
    snapshot.edges.push_back(std::move(edge));
  }
  snapshot.exported_at = velmiros::base::format_rfc3339(std::chrono::system_clock::now(),
                                                        velmiros::base::SecondsFraction::micros);
  return snapshot;
}

StoreResult<GraphValidationReport> check_agent_graph(GraphMemoryStore& store,
                                                     std::string_view agent_id) {
  auto& db = store.database();
  GraphValidationReport report;
  report.agent_id = std::string(agent_id);
  std::set<std::string> own;
  {
    auto stmt = store_rows::prepare(db,
                                    "SELECT id FROM vesk_graph_nodes WHERE "
                                    "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1",
                                    {store_rows::text(agent_id)});
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(StoreError::sqlite(row.error()));
      if (!*row) break;
      own.insert(stmt->column_text(0));
    }
  }
  std::vector<DanglingEdge> kept;
  {
    auto stmt = db.prepare("SELECT from_id, to_id, label FROM vesk_graph_edges");
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(StoreError::sqlite(row.error()));
      if (!*row) break;
      DanglingEdge edge{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
      if (own.contains(edge.from_id) || own.contains(edge.to_id)) kept.push_back(std::move(edge));
    }
  }
  report.edge_count = kept.size();
  std::set<std::string> reached;
  for (const auto& edge : kept) {
    VELMIROS_TRY(bool from, store.node_exists(std::string_view(edge.from_id)));
    VELMIROS_TRY(bool to, store.node_exists(std::string_view(edge.to_id)));
    if (from && to) {
      if (own.contains(edge.from_id) != own.contains(edge.to_id)) ++report.cross_agent_edges;
    } else {
      report.dangling_pairs.emplace_back(edge.from_id, edge.to_id);
      report.dangling_edges.push_back(edge);
    }
    if (own.contains(edge.from_id)) reached.insert(edge.from_id);
    if (own.contains(edge.to_id)) reached.insert(edge.to_id);
  }
  for (const auto& id : own) {
    if (!reached.contains(id)) report.orphan_nodes.push_back(id);
  }
  report.node_count = own.size();
  report.is_valid = report.dangling_pairs.empty();
  return report;
}

std::string graph_validation_failure_text(const GraphValidationReport& report) {
  std::string text = "graph validation failed before turn";
  for (const auto& edge : report.dangling_edges)
    text += "; " + edge.from_id + " -> " + edge.to_id + " [" + edge.label + "]";
  return text;
}

}  // namespace vesk::memory
