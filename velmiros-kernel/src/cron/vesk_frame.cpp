// A `vesk_run` job's frame as JSON text, and the failure of a frame that has none.
#include "velmiros/kernel/cron/vesk_frame.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/kernel/cron/cron_scheduler.hpp"

namespace velmiros::kernel {

std::expected<std::string, CronError> frame_json_text(const nlohmann::json& frame) {
  try {
    return frame.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(CronError::of(CronErrorKind::InvalidInput, error.what()));
  }
}

std::expected<std::string, CronError> frame_json_or_fail(
    std::expected<std::string, CronError> framed, CronScheduler& jobs, const base::Uuid& job_id) {
  if (framed) return std::move(*framed);
  std::string message = "vesk frame JSON: " + framed.error().text();
  jobs.record_cron_failure(job_id, message);
  return std::unexpected(CronError::of(framed.error().kind, std::move(message)));
}

}  // namespace velmiros::kernel
