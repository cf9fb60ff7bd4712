// The names of the tools a prompt says are granted, in offer order: read in place from the
// turn's tool list, which the prompt's context then shares (a kept context holds the list, not
// a copy of every name), or a list of names of its own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/runtime/llm/tool_list.hpp"

namespace velmiros::runtime {

class GrantedTools {
 public:
  class const_iterator {
   public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using pointer = const std::string*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    const_iterator(const GrantedTools* names, std::size_t at) : names_(names), at_(at) {}
    reference operator*() const { return (*names_)[at_]; }
    pointer operator->() const { return &(*names_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    const GrantedTools* names_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string;

  GrantedTools() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a list of names converts where one is taken.
  GrantedTools(std::vector<std::string> names) : own_(std::move(names)) {}
  GrantedTools(std::initializer_list<std::string> names) : own_(names) {}
  // The names of the list's definitions, read from the shared list itself.
  explicit GrantedTools(ToolList tools) : tools_(std::move(tools)), shared_(true) {}

  std::size_t size() const { return shared_ ? tools_.size() : own_.size(); }
  bool empty() const { return size() == 0; }
  const std::string& operator[](std::size_t i) const { return shared_ ? tools_[i].name : own_[i]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  void clear() { *this = GrantedTools(); }

  // Whether both read their names from one shared list: equal without a look.
  bool shares(const GrantedTools& other) const {
    return shared_ && other.shared_ && tools_.shares(other.tools_);
  }

  // The same names in the same order, however each list holds them.
  friend bool operator==(const GrantedTools& a, const GrantedTools& b) {
    if (a.shares(b)) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  ToolList tools_;
  std::vector<std::string> own_;
  bool shared_ = false;
};

}  // namespace velmiros::runtime
