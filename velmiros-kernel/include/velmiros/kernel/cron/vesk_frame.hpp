// The frame a `vesk_run` job hands its program, as the JSON text the program reads; a frame
// that cannot be written as JSON fails the run and counts as a failure of its job.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/cron_error.hpp"

namespace velmiros::kernel {

class CronScheduler;

// Compact JSON text of the frame, or the JSON writer's error (a text that is not UTF-8).
std::expected<std::string, CronError> frame_json_text(const nlohmann::json& frame);

// The text unchanged; else "vesk frame JSON: " and the writer's error, recorded as the job's
// failure in the store and returned as the run's error.
std::expected<std::string, CronError> frame_json_or_fail(
    std::expected<std::string, CronError> framed, CronScheduler& jobs, const base::Uuid& job_id);

}  // namespace velmiros::kernel
