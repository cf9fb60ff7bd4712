// The verification block of a learned procedure and its JSON form.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct ProcedureVerification {
  std::vector<std::string> checks;
  std::vector<std::string> success_criteria;

  bool operator==(const ProcedureVerification&) const = default;
};
VELMIROS_RECORD(ProcedureVerification, checks, success_criteria)
VELMIROS_RECORD_CODEC(ProcedureVerification)

// An object with both lists, `checks` first.
nlohmann::json procedure_verification_json(const ProcedureVerification& verification);

}  // namespace velmiros::types
