// A text its copies share: copying it or comparing two copies of it takes no pass over its
// bytes. The prompt's long parts that a kernel keeps between turns (the skills' sections) are
// handed to each turn's prompt this way instead of copied into it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::runtime {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT: made from a text implicitly
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT: as above
  // The text a holder keeps; none is the empty text.
  explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  bool empty() const { return !text_ || text_->empty(); }
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT: read as the text it is
  void clear() { text_.reset(); }
  // Its own text grown: the copies made before keep the text they had.
  SharedText& operator+=(std::string_view more) {
    std::string grown(view());
    grown += more;
    *this = SharedText(std::move(grown));
    return *this;
  }

  // Whether both are copies of one text (or both empty of any): equal without a look.
  bool shares(const SharedText& other) const { return text_ == other.text_; }

  // Copies of one text are equal without a look at their bytes.
  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.view() == b.view();
  }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace velmiros::runtime
