// The graph-memory API's replacement of a whole graph: the rollback to a snapshot file and the
// reset to an empty graph, each after a copy of what it replaces.
#include <system_error>
#include <utility>

#include "vesk/memory/graph_maintenance.hpp"

namespace vesk::memory {

namespace fs = std::filesystem;

namespace {

std::unexpected<GraphReplaceFailure> failed(GraphReplaceFailure::Step step,
                                            StoreResult<void>::error_type error) {
  return std::unexpected(GraphReplaceFailure{step, std::move(error)});
}

}  // namespace

std::expected<GraphMemoryStore, GraphReplaceFailure> roll_back_graph(const fs::path& live,
                                                                     const fs::path& snapshot,
                                                                     const fs::path& safety_copy) {
  using Step = GraphReplaceFailure::Step;
  std::error_code ec;
  // A folder that cannot be made shows when the live graph is opened just below.
  fs::create_directories(live.parent_path(), ec);
  // The open brings the live file to the current schema and closes it again.
  if (auto opened = GraphMemoryStore::open(live); !opened) {
    return failed(Step::OpenLive, std::move(opened.error()));
  }
  if (auto copied = copy_graph_file(live, safety_copy); !copied) {
    return failed(Step::SafetyCopy, std::move(copied.error()));
  }
  // The snapshot is only read: an open of its own would rewrite it (journal mode, schema) and
  // give it a new time, which moves it to the top of the snapshot list. A working copy beside it
  // is brought to the current schema instead and removed afterwards; its name has no ".db"
  // extension, so no list shows it.
  const fs::path working = snapshot.string() + ".restoring";
  struct Removed {
    const fs::path& path;
    ~Removed() {
      std::error_code ignored;
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
    }
  } removed{working};
  fs::copy_file(snapshot, working, fs::copy_options::overwrite_existing, ec);
  if (ec) return failed(Step::Replace, StoreError::io("copy snapshot db: " + ec.message()));
  if (auto opened = GraphMemoryStore::open(working); !opened) {
    return failed(Step::Replace, std::move(opened.error()));
  }
  auto store = GraphMemoryStore::open_as_is(live);
  if (!store) return failed(Step::OpenLive, std::move(store.error()));
  if (auto restored = restore_graph_from(*store, working); !restored) {
    return failed(Step::Replace, std::move(restored.error()));
  }
  return std::move(*store);
}

std::expected<void, GraphReplaceFailure> reset_graph(const fs::path& live,
                                                     const std::optional<fs::path>& safety_copy) {
  using Step = GraphReplaceFailure::Step;
  std::error_code ec;
  fs::create_directories(live.parent_path(), ec);
  // Makes an empty graph; a failure shows when it is opened below.
  if (!fs::exists(live, ec)) (void)GraphMemoryStore::open(live);
  if (safety_copy && fs::exists(live, ec)) {
    if (auto copied = copy_graph_file(live, *safety_copy); !copied) {
      return failed(Step::SafetyCopy, std::move(copied.error()));
    }
  }
  auto store = GraphMemoryStore::open_as_is(live);
  if (!store) return failed(Step::OpenLive, std::move(store.error()));
  if (auto cleared = clear_graph(*store); !cleared) {
    return failed(Step::Replace, std::move(cleared.error()));
  }
  return {};
}

}  // namespace vesk::memory
