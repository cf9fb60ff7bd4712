// The runtime-version facts, from the desktop's venv files or from pip and the CLI.
#include "velmiros/runtime/host_vesk/host_vesk_facts.hpp"

namespace velmiros::runtime {

HostVeskFacts gather_host_vesk_facts(const HostVeskContext& context) {
  if (is_embedded_desktop(context.env)) {
    // The desktop's bootstrap may be running pip in that venv: only its files are read.
    for (const auto& root : desktop_venv_roots(context)) {
      auto excerpt = read_venv_package_metadata(root);
      if (!excerpt) continue;
      auto version = metadata_version(*excerpt);
      return {version ? "veskcode " + *version + " (from venv package metadata)"
                      : std::string("(venv metadata unreadable)"),
              *excerpt, version};
    }
    if (auto stored = read_host_snapshot_file(context)) {
      return {"(embedded desktop snapshot)", truncate_chars(*stored), std::nullopt};
    }
    return {"(desktop venv not ready)", "VESK bootstrap may still be running", std::nullopt};
  }
  HostVeskFacts facts;
  if (auto shown = pip_show_vesk(context)) {
    facts.pip_version = metadata_version(*shown);
    facts.pip_excerpt = truncate_chars(filter_pip_show_lines(*shown));
  } else {
    facts.pip_excerpt = "not installed or pip not found (try: python3 -m pip show veskcode)";
  }
  facts.vesk_cli_line = vesk_cli_version_line(context, std::nullopt);
  return facts;
}

}  // namespace velmiros::runtime
