// The tool definitions of a turn as the loop, its requests and the drivers pass them on: one
// read-only list shared by every copy, so that copying a request or the loop's inputs copies a
// pointer and not some sixty definitions. A holder that changes its list gets a list of its own
// first; every other holder keeps seeing the list as it was.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

class ToolList {
 public:
  using Definitions = std::vector<types::ToolDefinition>;
  using value_type = types::ToolDefinition;
  using const_iterator = Definitions::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  ToolList() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a list converts where a vector was taken.
  ToolList(Definitions tools) {
    if (!tools.empty()) adopt(std::move(tools));
  }
  ToolList(std::initializer_list<types::ToolDefinition> tools) : ToolList(Definitions(tools)) {}
  // Shares a list someone else keeps (it must not change while shared).
  explicit ToolList(std::shared_ptr<const Definitions> shared) : list_(std::move(shared)) {
    if (list_ && list_->empty()) list_.reset();
  }

  const Definitions& get() const { return list_ ? *list_ : empty_list(); }
  // NOLINTNEXTLINE(google-explicit-constructor): read in place where a vector is taken.
  operator const Definitions&() const { return get(); }
  // Whether both hold the very same list (so also the same definitions).
  bool shares(const ToolList& other) const { return list_ == other.list_; }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  size_type size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const types::ToolDefinition& operator[](size_type i) const { return get()[i]; }
  const types::ToolDefinition& front() const { return get().front(); }
  const types::ToolDefinition& back() const { return get().back(); }

  // The list to change in place, this holder's own from now on: copied first while anyone else
  // holds it too.
  Definitions& edit() {
    if (!changeable_ || list_.use_count() != 1) adopt(Definitions(get()));
    // Nobody else holds the list, and it was made here as a changeable vector.
    return const_cast<Definitions&>(*list_);
  }
  void push_back(types::ToolDefinition tool) { edit().push_back(std::move(tool)); }
  void clear() {
    list_.reset();
    changeable_ = false;
  }

  friend bool operator==(const ToolList& a, const ToolList& b) {
    return a.list_ == b.list_ || a.get() == b.get();
  }
  friend bool operator==(const ToolList& a, const Definitions& b) { return a.get() == b; }

 private:
  static const Definitions& empty_list() {
    static const Definitions kNone;
    return kNone;
  }

  void adopt(Definitions tools) {
    list_ = std::make_shared<Definitions>(std::move(tools));
    changeable_ = true;
  }

  std::shared_ptr<const Definitions> list_;
  // The list was made by a ToolList (not handed in as a kept list): changeable once unshared.
  bool changeable_ = false;
};

}  // namespace velmiros::runtime
