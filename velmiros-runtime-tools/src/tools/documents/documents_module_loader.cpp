// Finds and opens the document tools' module (see documents_module.hpp) the first time a
// document tool needs it. A module that is missing, unreadable or of another build is reported
// to the tool as a clear error; the program goes on without it.
#include <dlfcn.h>

#include <system_error>

#include "documents_module.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModuleUnavailable = "document support is unavailable: ";

std::string module_unavailable(std::string_view reason) {
  return std::string(kModuleUnavailable) + std::string(reason);
}

std::expected<const VelmirosDocumentsModule*, std::string> find_and_load_module() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(
        module_unavailable("the program's folder is unknown: " + error.message()));
  }
  const fs::path folder = program.parent_path();
  const fs::path beside = folder / kDocumentsModuleFile;
  const fs::path installed = folder.parent_path() / "lib" / "velmiros" / kDocumentsModuleFile;
  for (const fs::path& candidate : {beside, installed}) {
    if (fs::exists(candidate, error)) return load_documents_module(candidate);
  }
  return std::unexpected(module_unavailable(std::string(kDocumentsModuleFile) + " is neither in " +
                                            folder.string() + " nor in " +
                                            installed.parent_path().lexically_normal().string()));
}

}  // namespace

std::expected<const VelmirosDocumentsModule*, std::string> load_documents_module(
    const fs::path& file) {
  // Kept open for the life of the process: the tables and the libraries' state stay valid.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(module_unavailable(reason != nullptr ? reason : file.string()));
  }
  using Entry = const VelmirosDocumentsModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "velmiros_documents_module"));
  const VelmirosDocumentsModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->abi != kVelmirosDocumentsModuleAbi) {
    ::dlclose(handle);
    return std::unexpected(module_unavailable(file.string() + " is not a module of this build"));
  }
  return module;
}

std::expected<const VelmirosDocumentsModule*, std::string> documents_module() {
  static const auto loaded = find_and_load_module();
  return loaded;
}

}  // namespace velmiros::runtime::tools
