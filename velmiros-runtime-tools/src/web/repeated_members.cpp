// Repeated record members in a JSON text, found by one pass over its events.
#include "repeated_members.hpp"

#include "velmiros/base/json_read.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace velmiros::runtime::web {
namespace {

// Walks the text's objects with the path of each; stops at the first repeated member.
class RepeatedMemberFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RepeatedMemberFinder(const MemberOf& member_of) : member_of_(member_of) {}

  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    frame.last_key = key;
    auto member = member_of_(frame.path, key);
    if (!member) return true;
    if (!frame.members.insert(*member).second) {
      repeated = "duplicate field `" + *member + "`";
      return false;
    }
    return true;
  }
  // The parse that follows gives a syntax error its own words.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    std::string path;
    std::string last_key;
    std::set<std::string> members;
  };

  bool open(bool object) {
    // Past the nesting the reading parse allows, the look ends: that parse refuses the text.
    if (frames_.size() >= base::kJsonNestingLimit) return false;
    std::string path;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      const std::string step = parent.object ? parent.last_key : std::string("[]");
      path = parent.path.empty() && frames_.size() == 1 ? step : parent.path + "/" + step;
    }
    frames_.push_back({object, std::move(path), {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  const MemberOf& member_of_;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::string> first_repeated_member(std::string_view text, const MemberOf& member_of) {
  RepeatedMemberFinder finder(member_of);
  nlohmann::json::sax_parse(text, &finder);
  return finder.repeated;
}

}  // namespace velmiros::runtime::web
