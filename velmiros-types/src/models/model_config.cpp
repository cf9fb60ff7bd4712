// Defaults, copy and routing choice of the model settings.
#include "velmiros/types/models/model_config.hpp"

#include "velmiros/types/models/task_complexity.hpp"

namespace velmiros::types {

// Supplies default and copied model settings, the text for a task complexity, and the choice of a
// model by score.
ModelConfig default_model_config() {
  return ModelConfig{};
}

ModelRoutingConfig default_model_routing_config() {
  return ModelRoutingConfig{};
}

ModelConfig clone_model_config(const ModelConfig& config) {
  return config;
}

std::string_view task_complexity_text(TaskComplexity complexity) {
  switch (complexity) {
    case TaskComplexity::Simple:
      return "simple";
    case TaskComplexity::Medium:
      return "medium";
    case TaskComplexity::Complex:
      return "complex";
  }
  // A value outside the three enumerators ends up here and is treated as complex.
  return "complex";
}

const std::string& routed_model_for_score(const ModelRoutingConfig& routing, std::uint32_t score) {
  // Both limits are exclusive and tested in ascending order. With limits 3 and 7, score 2 gets the
  // simple model, 3 and 6 the medium one, and 7 the complex one. The reference returned points
  // into routing.
  if (score < routing.simple_threshold) return routing.simple_model;
  if (score < routing.complex_threshold) return routing.medium_model;
  return routing.complex_model;
}

VELMIROS_RECORD_CODEC_DEFINITION(ModelConfig)
VELMIROS_RECORD_CODEC_DEFINITION(FallbackModel)
VELMIROS_RECORD_CODEC_DEFINITION(ModelRoutingConfig)

}  // namespace velmiros::types
