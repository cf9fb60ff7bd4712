// The JSON form of a procedure's verification block.
#include "velmiros/types/learning/procedure_verification.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

nlohmann::json procedure_verification_json(const ProcedureVerification& verification) {
  return to_json(write_value(verification, kJsonWriting));
}

VELMIROS_RECORD_CODEC_DEFINITION(ProcedureVerification)

}  // namespace velmiros::types
