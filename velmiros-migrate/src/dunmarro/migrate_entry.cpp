// The entry of an import: the source check, the choice between the two layouts, and the report
// file written after a successful run.
#include "dunmarro/import_steps.hpp"

namespace velmiros::migrate {
namespace {

std::expected<MigrationReport, MigrateError> run_migration(const MigrateOptions& options) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(options.source_dir, ec))) {
    return std::unexpected(
        MigrateError{MigrateErrorKind::SourceNotFound, path_text(options.source_dir)});
  }
  import_logger().info("Migrating from Dunmarro: " + path_text(options.source_dir));
  MigrationReport report;
  report.dry_run = options.dry_run;
  report.target_dir = path_text(options.target_dir);
  const ImportRun run{options.source_dir, options.target_dir, options.dry_run, report};
  auto config = find_source_config(options.source_dir);
  const bool json5 = config && config->extension() == ".json";
  if (auto done = json5 ? migrate_json5_config(run) : migrate_legacy_yaml(run); !done) {
    return std::unexpected(done.error());
  }
  if (!options.dry_run) write_migration_report(report);
  return report;
}

}  // namespace

void write_migration_report(const MigrationReport& report) {
  const fs::path target = report.target_dir;
  // The folder is not created for the report: a run that wrote nothing leaves no trace.
  if (!is_folder(target)) return;
  // A failed report file is no failure of the migration, which is done.
  (void)write_text(target / "migration_report.md", render_migration_report(report));
}

std::expected<MigrationReport, MigrateError> migrate(const MigrateOptions& options) {
  switch (options.source) {
    case MigrateSource::Dunmarro:
      return run_migration(options);
    case MigrateSource::LangChain:
      return std::unexpected(
          MigrateError{MigrateErrorKind::UnsupportedSource,
                       "LangChain migration is not yet supported. Coming soon!"});
    case MigrateSource::AutoGPT:
      return std::unexpected(MigrateError{MigrateErrorKind::UnsupportedSource,
                                          "AutoGPT migration is not yet supported. Coming soon!"});
  }
  return std::unexpected(MigrateError{MigrateErrorKind::UnsupportedSource, "unknown source"});
}

}  // namespace velmiros::migrate
