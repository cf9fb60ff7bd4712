// The graph cell: the one handle through which a runtime reaches its agent's graph store. Each
// routine runs with the store to itself under the cell's lock; a routine that ends by an
// exception poisons the cell, and every later use of it ends with "graph mutex poisoned".
//
//   auto nodes = cell.with_locked_store([&](GraphMemoryStore& store) {
//     return store.query_nodes_by_type("persona");
//   });
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "vesk/memory/graph_store.hpp"

namespace vesk::runtime {

inline constexpr std::string_view kGraphMutexPoisoned = "graph mutex poisoned";

// Thrown out of a cell's routine call when the cell cannot run it: poisoned, or the store it
// lends is not to be had. It ends the runtime call that met it.
class GraphCellFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the cell's store comes from: a store the cell owns, or one lent by its owner for each
// routine. `lend` runs the routine with the store or says why it could not.
class StoreAccess {
 public:
  virtual ~StoreAccess() = default;
  virtual std::optional<std::string> lend(
      const std::function<void(memory::GraphMemoryStore&)>& routine) = 0;
};

// A store the cell owns outright.
class OwnedStore final : public StoreAccess {
 public:
  explicit OwnedStore(memory::GraphMemoryStore store) : store_(std::move(store)) {}
  std::optional<std::string> lend(
      const std::function<void(memory::GraphMemoryStore&)>& routine) override {
    routine(store_);
    return std::nullopt;
  }

 private:
  memory::GraphMemoryStore store_;
};

class GraphCell {
 public:
  explicit GraphCell(std::shared_ptr<StoreAccess> access)
      : block_(std::make_shared<Block>(std::move(access))) {}
  static GraphCell owning(memory::GraphMemoryStore store) {
    return GraphCell(std::make_shared<OwnedStore>(std::move(store)));
  }

  // Runs `routine` with the store under the lock and returns what it returns. Throws
  // GraphCellFailure when the cell is poisoned or the store cannot be lent; an exception out of
  // the routine poisons the cell and goes on to the caller.
  template <class F>
  auto with_locked_store(F&& routine) -> std::invoke_result_t<F, memory::GraphMemoryStore&> {
    using R = std::invoke_result_t<F, memory::GraphMemoryStore&>;
    const std::lock_guard lock(block_->mutex);
    if (block_->poisoned) throw GraphCellFailure(std::string(kGraphMutexPoisoned));
    std::exception_ptr failure;
    std::optional<std::string> refused;
    if constexpr (std::is_void_v<R>) {
      refused = block_->access->lend([&](memory::GraphMemoryStore& store) {
        try {
          routine(store);
        } catch (...) {
          failure = std::current_exception();
        }
      });
      finish(failure, refused);
    } else {
      std::optional<R> result;
      refused = block_->access->lend([&](memory::GraphMemoryStore& store) {
        try {
          result.emplace(routine(store));
        } catch (...) {
          failure = std::current_exception();
        }
      });
      finish(failure, refused);
      return std::move(*result);
    }
  }

  bool poisoned() const {
    const std::lock_guard lock(block_->mutex);
    return block_->poisoned;
  }

 private:
  struct Block {
    explicit Block(std::shared_ptr<StoreAccess> a) : access(std::move(a)) {}
    std::mutex mutex;
    bool poisoned = false;
    std::shared_ptr<StoreAccess> access;
  };

  // Called with the lock held: poisons on a routine's exception and passes it on.
  void finish(const std::exception_ptr& failure, const std::optional<std::string>& refused) {
    if (failure) {
      block_->poisoned = true;
      std::rethrow_exception(failure);
    }
    if (refused) throw GraphCellFailure(*refused);
  }

  std::shared_ptr<Block> block_;
};

}  // namespace vesk::runtime
