// Creating an agent (from manifest text, a template folder's agent.toml, optionally checked
// against a signed copy), replacing a running agent's manifest, and cloning an agent under a new
// name with its identity files and presentation.
#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/channel_bridge_control.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_names.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/store_warning.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {
namespace {

// Three handlers put a manifest through a chain of checks, and the first failed check returns its
// own reply, so the kernel is changed only after the last one passes. Creation takes its text from
// the body or a template, compares it with the signed copy if there is one, parses it and spawns
// the agent. An update follows a similar path for an agent that is already registered, then brings
// agent.toml in line. A clone starts from a snapshot of the source instead of client text, spawns
// first, and then fills in files and identity, because the copy's workspace is known only after
// the spawn. Creation and cloning end by announcing the new agent to the channels when there are
// any.
constexpr std::string_view kCreatePath = "/api/agents";
using routes::kClonePath;
using routes::kUpdatePath;
// Compared with std::string::size(), so it counts bytes; a text of exactly 1048576 bytes still
// passes.
constexpr std::size_t kMaxManifestBytes = 1'048'576;
// Compared with text::utf8_length rather than size(). The clone handler's refusal spells out 256
// as a literal, so change both together.
constexpr std::size_t kMaxCloneNameChars = 256;
constexpr std::string_view kSpawnHint = "Spawn an agent or pick a valid id from GET /api/agents.";

// The instance is built on the first call and then shared; C++ guarantees that concurrent first
// calls build it once.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

// The limit in the message is built from the constant, so the text follows a change of the limit
// by itself.
Response too_large_manifest(const Request& request, std::string_view path) {
  return api_error(
      413, request, std::string(path), "Manifest too large",
      "Manifest exceeds maximum size (" + std::to_string(kMaxManifestBytes) + " bytes).",
      "Trim embedded assets or split into smaller manifests.");
}

// What a client's manifest may not claim, whichever way it was signed; 400 otherwise.
std::optional<Response> refuse_client_manifest(const Request& request, std::string_view path,
                                               const types::AgentManifest& manifest,
                                               const types::KernelConfig& config) {
  // The client check runs only when the name has passed, so the reply carries the message of the
  // first rule broken, not a list of them.
  auto valid = kernel::validate_agent_name(manifest.name);
  if (valid) valid = kernel::check_client_manifest(manifest, config);
  if (valid) return std::nullopt;
  return api_error(400, request, std::string(path), "Manifest rejected", valid.error().message,
                   "Agent names are folder names; tags beginning with \"hand:\" are reserved; a "
                   "workspace must lie inside the workspaces folder.");
}

// The manifest text of a creation: the body's own, else the named template's agent.toml; the
// refusal otherwise.
std::expected<std::string, Response> creation_manifest_text(routes::SpawnRequest& body,
                                                            const types::KernelConfig& config,
                                                            const Request& request) {
  // Trimming only decides whether there is any text; what is returned keeps its outer white space.
  // The text is moved out, so body.manifest_toml must not be read afterwards. When a body has both
  // a manifest and a template, the manifest wins and the template is ignored.
  if (!text::trim_white_space(body.manifest_toml).empty()) return std::move(body.manifest_toml);
  // Reached with a manifest of nothing but white space too, which counts as no manifest.
  if (!body.template_name) {
    return std::unexpected(
        api_error(400, request, std::string(kCreatePath), "Missing manifest",
                  "Either 'manifest_toml' or 'template' is required in the JSON body.",
                  "Paste a manifest TOML or set template to a folder name under "
                  "~/.velmiros/agents/."));
  }
  // The name becomes a folder in the path built below, so it has to pass this check before the
  // path is put together.
  const std::string& name = *body.template_name;
  if (!routes::valid_template_name(name)) {
    return std::unexpected(
        api_error(400, request, std::string(kCreatePath), "Invalid template name",
                  "Template names may only contain letters, numbers, hyphens, and underscores.",
                  "Pick a template folder name under ~/.velmiros/agents/<name>/ without special "
                  "characters."));
  }
  // The size limit is not applied here: the caller measures the returned text, so a template and a
  // pasted manifest meet the same limit.
  auto file = base::read_whole_file(config.home_dir / "agents" / name / "agent.toml");
  // A file that is not UTF-8 gets the same 404 as one that cannot be read.
  if (!file || !text::is_valid_utf8(*file)) {
    return std::unexpected(
        api_error(404, request, std::string(kCreatePath), "Template not found",
                  "No agent.toml at ~/.velmiros/agents/" + name +
                      "/agent.toml (or VELMIROS_HOME equivalent).",
                  "Copy an example into agents/ or pass manifest_toml in the request body."));
  }
  return std::move(*file);
}

// The signature proves that the text is the one that was signed; it grants nothing, so the
// manifest meets the same checks as an unsigned one afterwards. The refusal of a signature that
// does not verify or of a text that differs from the signed one.
std::optional<Response> refuse_signed_manifest(const AppState& state,
                                               const std::string& signed_manifest,
                                               const std::string& manifest_text,
                                               const Request& request) {
  // On success this yields the text inside the signed envelope, which is still to be compared with
  // the text that will be parsed.
  auto signed_text = kernel::verify_agent_manifest_signature(signed_manifest);
  if (!signed_text) {
    const std::string error = signed_text.error().text();
    logger().warn("Manifest signature verification failed: " + error);
    // The audit trail can be absent; the refusal is then only logged, and the 403 is sent all the
    // same.
    if (state.kernel->audit) {
      // The trail logs an entry it cannot store; the new entry's hash is not needed here.
      (void)state.kernel->audit->insert_audit_entry("system", types::AuditAction::AuthAttempt,
                                                    "manifest signature verification failed",
                                                    "error: " + error);
    }
    return api_error(403, request, std::string(kCreatePath),
                     "Manifest signature verification failed",
                     "Signature or public key could not validate this manifest: " + error,
                     "Regenerate the signed manifest or disable signing for development.");
  }
  // Only outer white space is forgiven: a signed text that ends in an extra newline matches, while
  // an extra space between two words is a mismatch.
  if (text::trim_white_space(*signed_text) != text::trim_white_space(manifest_text)) {
    logger().warn("Signed manifest content does not match manifest_toml");
    return api_error(400, request, std::string(kCreatePath), "Signed manifest mismatch",
                     "Verified signed_manifest content does not match manifest_toml.",
                     "Ensure the TOML you sign is identical to manifest_toml.");
  }
  // An empty optional tells the caller to go on; it is not a reply.
  return std::nullopt;
}

}  // namespace

Response post_api_agents(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<routes::SpawnRequest>(request);
  if (!body) return std::move(body.error());
  // Without a kernel there is no configuration to check against and nothing to spawn in, so
  // creation stops here with a 500.
  auto core = routes::kernel_of(state);
  if (!core) {
    return api_error(500, request, std::string(kCreatePath), "Agent spawn failed",
                     std::string(routes::kKernelGone));
  }
  // A reference into the kernel, so core has to stay in scope for as long as config is used.
  const auto& config = core->config();

  auto text = creation_manifest_text(*body, config, request);
  if (!text) return std::move(text.error());
  const std::string manifest_text = std::move(*text);
  // Measured before the signature check and the parser, so neither has to work on an oversized
  // text.
  if (manifest_text.size() > kMaxManifestBytes) {
    return too_large_manifest(request, kCreatePath);
  }
  // The signature is optional: a body without signed_manifest goes straight to parsing.
  if (body->signed_manifest) {
    if (auto refused =
            refuse_signed_manifest(*state, *body->signed_manifest, manifest_text, request)) {
      return std::move(*refused);
    }
  }

  // What gets parsed is manifest_text, not the signed copy; after the comparison above the two can
  // differ only in outer white space.
  auto manifest = types::parse_agent_manifest_toml(manifest_text);
  if (!manifest) {
    const std::string error = manifest.error().toml_text();
    logger().warn("Invalid manifest TOML: " + error);
    return api_error(400, request, std::string(kCreatePath), "Invalid manifest format",
                     "TOML parse error: " + error,
                     "Validate agent.toml against the AgentManifest schema.");
  }
  if (auto refused = refuse_client_manifest(request, kCreatePath, *manifest, config)) {
    return std::move(*refused);
  }
  // Copied now because the manifest is moved into the spawn, while the announcement and the reply
  // still need the name.
  const std::string name = manifest->name;
  auto id = core->agents().spawn_agent(std::move(*manifest));
  if (!id) {
    const std::string error = id.error().text();
    logger().warn("Spawn failed: " + error);
    // The kind of error is consulted only when boot_failed is false. A name already in use then
    // becomes a 409 the client can solve by renaming; every other failure is a 500.
    if (!id.error().boot_failed &&
        id.error().error.kind == kernel::KernelErrorKind::AgentAlreadyExists) {
      return api_error(409, request, std::string(kCreatePath), "Agent already exists", error,
                       "Choose another name; GET /api/agents lists the names in use.");
    }
    return api_error(500, request, std::string(kCreatePath), "Agent spawn failed", error,
                     "Check kernel logs, provider configuration, and agent manifest constraints.");
  }
  if (state->channels) state->channels->announce_agent(name, *id);
  nlohmann::json reply = {{"agent_id", base::to_string(*id)}, {"name", name}};
  return Response::json(201, reply.dump());
}

Response put_api_agents_id_update(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<routes::AgentUpdateRequest>(request);
  if (!body) return std::move(body.error());
  // The reply sends this text back as the client wrote it, whereas creation and cloning print the
  // id from its parsed form.
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kUpdatePath);
  auto core = routes::kernel_of(state);
  // Checked before the manifest is looked at, so an unknown id gets the not-registered reply even
  // when its manifest is broken too. The snapshot speaks only for this moment, which is why the
  // result of the update is checked again below.
  if (!core || !core->agents().registry().agent_entry_snapshot(*id)) {
    return routes::agent_not_registered(request, kUpdatePath, std::string(kSpawnHint));
  }
  if (body->manifest_toml.size() > kMaxManifestBytes) {
    return too_large_manifest(request, kUpdatePath);
  }
  auto manifest = types::parse_agent_manifest_toml(body->manifest_toml);
  if (!manifest) {
    return api_error(400, request, std::string(kUpdatePath), "Invalid manifest",
                     manifest.error().toml_text(), "Fix agent.toml syntax and retry.");
  }
  if (auto refused = refuse_client_manifest(request, kUpdatePath, *manifest, core->config())) {
    return std::move(*refused);
  }
  // The manifest is moved away here, so later lines use what the update returned.
  auto updated = core->agents().update_agent_manifest(*id, std::move(*manifest));
  if (!updated) return routes::kernel_error_response(request, kUpdatePath, updated.error());
  // Comes after the error check, so a manifest the kernel refused never reaches this step.
  sync_agent_toml(*core, *updated);
  nlohmann::json reply = {
      {"agent_id", id_text},
      {"name", updated->name},
      {"note",
       "Manifest applied to the running kernel and persisted. Autonomous schedule loops "
       "(continuous / periodic / proactive triggers) were reloaded without a daemon restart. "
       "Session memory was cleared for safety."},
      {"status", "ok"}};
  return Response::json(200, reply.dump());
}

namespace {

// The same eight names as the list in agent_file_routes.cpp. A name added only here would be
// copied to clones but could not be listed or read through the file routes.
constexpr std::string_view kIdentityFiles[] = {"SOUL.md",      "IDENTITY.md", "USER.md",
                                               "TOOLS.md",     "MEMORY.md",   "AGENTS.md",
                                               "BOOTSTRAP.md", "HEARTBEAT.md"};

// Copies the identity files the source workspace holds as regular files over those of the
// copy's workspace; a file that fails to copy is skipped.
void copy_identity_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Passing an error code selects the filesystem overloads that report failure through it instead
  // of throwing, so trouble with one file cannot abort a clone that already exists.
  std::error_code ec;
  // Links in the workspace path itself are followed here, once, and a workspace that does not
  // exist ends the copy with nothing done.
  const auto source = std::filesystem::canonical(from, ec);
  if (ec) return;
  const auto target = std::filesystem::canonical(to, ec);
  if (ec) return;
  for (auto name : kIdentityFiles) {
    // The next test looks at the entry itself without following it, so links, folders and missing
    // files are all passed over.
    const auto file = source / name;
    // A link could hand the copy a file from outside the source's workspace.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) continue;
    // Without overwrite_existing, a file already present in the new workspace would make the copy
    // fail and would stay in place of the source's.
    std::filesystem::copy_file(file, target / name,
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

}  // namespace

Response post_api_agents_id_clone(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<routes::CloneAgentRequest>(request);
  if (!body) return std::move(body.error());
  auto id = base::parse_uuid_any_form(routes::id_param(request));
  if (!id) return routes::invalid_agent_id(request, kClonePath, false);
  const std::string& new_name = body->new_name;
  if (text::utf8_length(new_name) > kMaxCloneNameChars) {
    return api_error(413, request, std::string(kClonePath), "Name too long",
                     "Name exceeds max length (256 chars).");
  }
  // Kept apart from the name rules below so that a blank name gets a message of its own.
  if (text::trim_white_space(new_name).empty()) {
    return api_error(400, request, std::string(kClonePath), "Invalid new_name",
                     "new_name cannot be empty.");
  }
  if (auto valid = kernel::validate_agent_name(new_name); !valid) {
    return api_error(400, request, std::string(kClonePath), "Invalid new_name",
                     valid.error().message);
  }
  auto core = routes::kernel_of(state);
  // A missing kernel is folded into the same empty result as an unknown id, so both get one reply.
  auto source = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!source) {
    return routes::agent_not_registered(request, kClonePath,
                                        std::string("Use GET /api/agents to list agents."));
  }
  // Works on a copy, since the source's workspace and identity are still needed further down.
  types::AgentManifest manifest = source->manifest;
  manifest.name = new_name;
  // With the source's workspace left in, both agents would be set to the same directory, and the
  // file copy below would have one folder as source and target.
  manifest.workspace.reset();
  auto copy = core->agents().spawn_agent(std::move(manifest));
  if (!copy) return routes::kernel_error_response(request, kClonePath, copy.error());
  auto& registry = core->agents().registry();
  // A fresh snapshot is needed because the manifest was moved into the spawn and its workspace had
  // been cleared; the path to copy into comes from the registered entry.
  auto copied = registry.agent_entry_snapshot(*copy);
  // If either agent has no workspace the files are skipped, and the clone still succeeds.
  if (source->manifest.workspace && copied && copied->manifest.workspace) {
    copy_identity_files(*source->manifest.workspace, *copied->manifest.workspace);
  }
  // The copy was registered just above; only a kill in between makes this fail, and then there
  // is no copy left to give the identity.
  (void)registry.set_agent_identity(*copy, source->identity);
  // The identity lives in the agent's row as well, so the copy's presentation outlives a restart.
  if (auto entry = registry.agent_entry_snapshot(*copy)) {
    // The entry is a new snapshot because the earlier one predates the identity; saving that one
    // would store the copy without it. A failed save is only a warning, and the client still gets
    // its 201.
    kernel::warn_if_store_failed(core->memory()->agents().save_agent(kernel::stored_form(*entry)),
                                 "store the clone's identity", *copy);
  }
  if (state->channels) state->channels->announce_agent(new_name, *copy);
  nlohmann::json reply = {{"agent_id", base::to_string(*copy)}, {"name", new_name}};
  return Response::json(201, reply.dump());
}

}  // namespace velmiros::api
