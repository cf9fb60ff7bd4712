// A channel setup field as JSON: its definition, whether it has a value, and the value itself
// for a setting that is no secret.
#include "velmiros/api/channels/channel_field_descriptor.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/api/secrets/url_redaction.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

nlohmann::json channel_field_descriptor(const ChannelSetupField& field,
                                        const nlohmann::json* config) {
  using Json = nlohmann::json;
  bool has_value = false;
  if (field.env_var) {
    // Present means set, Unicode and not empty; a value of one space counts.
    auto value = base::process_env().get(*field.env_var);
    has_value = value && !value->empty() && text::is_valid_utf8(*value);
  }
  Json out = {{"key", field.key},
              {"label", field.label},
              {"type", setup_field_kind_name(field.type)},
              {"env_var", field.env_var ? Json(*field.env_var) : Json(nullptr)},
              {"required", field.required},
              {"has_value", has_value},
              {"placeholder", field.placeholder},
              {"advanced", field.advanced}};
  if (field.env_var || !config || !config->is_object()) return out;
  auto stored = config->find(std::string(field.key));
  if (stored == config->end()) return out;
  Json shown = *stored;
  if (field.type == SetupFieldKind::list && stored->is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& item : *stored) {
      if (!first) joined += ", ";
      first = false;
      joined += item.is_string() ? item.get<std::string>() : item.dump();
    }
    shown = joined;
  }
  // A URL's user-info and query may carry a token; a webhook's callback address is one whole.
  if (shown.is_string()) shown = shown_channel_setting(field.key, shown.get<std::string>());
  out["value"] = std::move(shown);
  if (!stored->is_null() && !(stored->is_string() && stored->get<std::string>().empty())) {
    out["has_value"] = true;
  }
  return out;
}

}  // namespace velmiros::api
