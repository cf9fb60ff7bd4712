// The desktop program over GTK 3 and WebKitGTK: start-up, the window `main`, the page's
// command bridge, the tray, notifications, a single running instance and the orderly stop.
#include "velmiros/desktop/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_file.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/base/version.hpp"
#include "velmiros/desktop/app_context/application_context.hpp"
#include "velmiros/desktop/commands.hpp"
#include "velmiros/desktop/embedded_server.hpp"
#include "velmiros/desktop/notices.hpp"
#include "velmiros/desktop/product_analytics/desktop_reports.hpp"
#include "velmiros/desktop/sidecar.hpp"
#include "velmiros/desktop/support_commands.hpp"
#include "velmiros/desktop/tray/tray_menu.hpp"
#include "velmiros/desktop/updater.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/desktop/vesk_upstream/vesk_upstream.hpp"
#include "velmiros/desktop/vesk_version/vesk_pypi_notify.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/kernel/dunmarro_workspace/learnings_export.hpp"
#include "velmiros/kernel/home_dir/home_dir_setup.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

const base::Logger kLog("velmiros_desktop");
const base::Logger kNotifyLog("velmiros_desktop::os_notify");
const base::Logger kTrayLog("velmiros_desktop::tray");
const base::Logger kShortcutLog("velmiros_desktop::shortcuts");
// The daemon's start and stop lines, as the embedded server writes them.
const base::Logger kServerLog("velmiros_desktop::server");
constexpr const char* kAppId = kAppIdentifier.data();
// The label of the one window and of its web view.
constexpr std::string_view kMainLabel = "main";

struct Shell {
  DesktopHost context;
  DesktopContext app;
  std::unique_ptr<ServerHandle> server;
  std::optional<SidecarProcess> sidecar;
  std::string origin;
  std::string bridge_token = base::to_simple_string(base::new_uuid_v4());
  std::string program_name;
  std::filesystem::path icon_path;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* agents_item = nullptr;
  GtkWidget* status_item = nullptr;
  GtkWidget* workspace_item = nullptr;
  GtkWidget* launch_item = nullptr;
  bool system_prefers_dark = false;
  int load_retries = 0;
  std::string page_url;
  bool page_requested = false;
  std::jthread forwarder;
  std::jthread refresher;
  std::jthread startup_update;
  std::jthread periodic_update;
  std::jthread startup_bootstrap;
  std::jthread vesk_pypi_task;
  // The first-open event and, with the kernel in this process, the daily reports.
  std::unique_ptr<DesktopAnalyticsTasks> analytics;
  // The daemon of this home that was already running: the window attaches to it.
  std::optional<std::string> attached_daemon;
  bool restart_requested = false;
  std::string program_path;
  std::vector<std::string> arguments;
};

Shell* g_shell = nullptr;

std::string executable_path(const char* fallback) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(fallback) : path.string();
}

std::filesystem::path app_data_dir() {
  const char* config = g_get_user_config_dir();
  return std::filesystem::path(config ? config : ".") / kAppId;
}

// The installer's data folder: computed only, neither created nor checked.
std::filesystem::path vesk_app_data_dir() {
  return app_data_dir() / "vesk";
}

bool switched_off(const char* name) {
  return auto_bootstrap_switched_off(base::process_env().get(name));
}

// The program's mark, drawn once into the user's own data folder (a fixed name in the shared
// temporary folder could be a link planted by another user); the tray and the notifications
// read it from there. Written under a name of this process and renamed into place, so that a
// second instance starting at the same time never reads a half-written file.
std::filesystem::path write_icon_file() {
  return write_notification_icon(app_data_dir());
}

}  // namespace

namespace {

// The program's mark, a disc on a clear ground, as a PNG of `width` by `height` pixels named
// `name` in `folder`.
std::filesystem::path write_mark(const std::filesystem::path& folder, std::string_view name,
                                 int width, int height) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  auto path = folder / std::string(name);
  auto partial = path;
  partial += "." + std::to_string(::getpid()) + ".part";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  if (!pixbuf) return {};
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int radius = std::min(width, height) / 2 - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      int dx = x - width / 2, dy = y - height / 2;
      bool inside = dx * dx + dy * dy <= radius * radius;
      p[0] = 0x5b;
      p[1] = 0x6c;
      p[2] = 0xff;
      p[3] = inside ? 0xff : 0x00;
    }
  }
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    if (error) g_error_free(error);
    std::filesystem::remove(partial, code);
    return {};
  }
  std::filesystem::rename(partial, path, code);
  if (code) {
    std::filesystem::remove(partial, code);
    return {};
  }
  return path;
}

}  // namespace

std::filesystem::path write_notification_icon(const std::filesystem::path& folder) {
  return write_mark(folder, "velmiros-notification-icon.png", kIconWidth, kIconHeight);
}

std::filesystem::path write_tray_icon(const std::filesystem::path& folder) {
  return write_mark(folder, "velmiros-tray-icon.png", kTrayIconSize, kTrayIconSize);
}

namespace {

void show_main_window() {
  if (!g_shell || !g_shell->window) return;
  gtk_widget_show(g_shell->window);
  gtk_window_deiconify(GTK_WINDOW(g_shell->window));
  gtk_window_present(GTK_WINDOW(g_shell->window));
}

// Shows a notification from any thread without waiting for it.
void post_desktop_notification(std::string title, std::string body) {
  if (!g_shell) return;
  std::string icon =
      g_shell->icon_path.empty() ? g_shell->program_name : g_shell->icon_path.string();
  std::thread([title = std::move(title), body = std::move(body), icon = std::move(icon)] {
    NotifyNotification* notice = notify_notification_new(title.c_str(), body.c_str(), icon.c_str());
    GError* error = nullptr;
    if (notify_notification_show(notice, &error)) {
      kNotifyLog.debug("Desktop notification posted", {{"title", title}});
    } else {
      kNotifyLog.warn(std::string("Desktop notification failed: ") +
                      (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
    }
    g_object_unref(notice);
  }).detach();
}

void apply_window_theme(const std::string& mode) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean dark = mode == "dark" ? TRUE : mode == "light" ? FALSE : g_shell->system_prefers_dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// Opens a URL with the default handler (browser, mail program); the handler's text on failure.
std::expected<void, DesktopError> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(DesktopError::process(std::move(text)));
  }
  return {};
}

// The desktop's own notification settings, where the desktop has such a page: GNOME's and
// KDE's settings programs. Elsewhere there is nothing to open.
std::expected<void, std::string> open_notification_settings() {
  const std::vector<std::vector<std::string>> candidates = {
      {"gnome-control-center", "notifications"},
      {"systemsettings", "kcm_notifications"},
      {"systemsettings5", "kcm_notifications"}};
  for (const auto& argv : candidates) {
    gchar* found = g_find_program_in_path(argv[0].c_str());
    if (!found) continue;
    std::vector<gchar*> args;
    args.push_back(found);
    for (std::size_t i = 1; i < argv.size(); ++i)
      args.push_back(const_cast<gchar*>(argv[i].c_str()));
    args.push_back(nullptr);
    GError* error = nullptr;
    const bool started = g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
                                       nullptr, nullptr, &error);
    g_free(found);
    if (started) return {};
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return std::unexpected(std::string("This desktop has no notification settings to open"));
}

gboolean quit_for_restart(gpointer) {
  if (g_shell) g_shell->restart_requested = true;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The open dialog on the window's thread; the page's call waits for the answer.
std::expected<std::optional<std::filesystem::path>, DesktopError> pick_file(const FilePick& pick) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      pick.title.c_str(), g_shell && g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
      nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, pick.filter_name.c_str());
  for (const auto& extension : pick.extensions) {
    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  std::expected<std::optional<std::filesystem::path>, DesktopError> chosen =
      std::optional<std::filesystem::path>();
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) {
      chosen = std::optional<std::filesystem::path>(name);
      g_free(name);
    } else {
      chosen = std::unexpected(DesktopError::invalid_input("Invalid file path"));
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// --- the page's command bridge ---

struct LateReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string answer;
};

gboolean send_late_reply(gpointer data) {
  std::unique_ptr<LateReply> late(static_cast<LateReply*>(data));
  JSCValue* out = jsc_value_new_from_json(late->context, late->answer.c_str());
  webkit_script_message_reply_return_value(late->reply, out);
  g_object_unref(out);
  g_object_unref(late->context);
  webkit_script_message_reply_unref(late->reply);
  return G_SOURCE_REMOVE;
}

nlohmann::json refusal(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

nlohmann::json command_answer(const std::string& command,
                              const std::optional<CommandReply>& result) {
  if (!result) return refusal(not_found_text(command));
  if (*result) return {{"ok", true}, {"value", base::parse_json_or_discarded(**result)}};
  return refusal(result->error().text());
}

// The shell's own command groups: the page follows host events through the event group;
// the other granted shell commands have no handler here.
nlohmann::json shell_command_answer(const std::string& key) {
  if (key == shell_command_key("event", "listen") ||
      key == shell_command_key("event", "unlisten")) {
    return {{"ok", true}, {"value", nullptr}};
  }
  return refusal(not_found_text(key));
}

void reply_now(WebKitScriptMessageReply* reply, JSCValue* value, const nlohmann::json& answer) {
  JSCValue* out = jsc_value_new_from_json(jsc_value_get_context(value), answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_json(value, 0);
  auto message = base::parse_json_or_discarded(text ? text : "");
  g_free(text);
  if (!message.is_object() || message.value("token", nlohmann::json()) != g_shell->bridge_token) {
    kLog.warn("Refused a desktop command that did not come through the page's bridge");
    webkit_script_message_reply_return_error_message(reply,
                                                     "Desktop commands are not available here");
    return TRUE;
  }
  if (!message.contains("command") || !message["command"].is_string()) {
    reply_now(reply, value, refusal("invalid desktop command message"));
    return TRUE;
  }
  std::string command = message["command"].get<std::string>();
  // Every call is checked against the grants of the window `main`: the page's address, the
  // window's and the web view's labels.
  const char* uri = g_shell->view ? webkit_web_view_get_uri(g_shell->view) : nullptr;
  const char* window = g_shell->window ? gtk_widget_get_name(g_shell->window) : "";
  if (!g_shell->app.authority->check(command, window ? window : "", kMainLabel,
                                     CallOrigin::remote(uri ? uri : ""))) {
    kLog.warn("Refused a desktop command that the page's grants do not name",
              {{"command", command}, {"uri", base::url_for_log(uri ? uri : "")}});
    reply_now(reply, value, refusal(not_allowed_text(command)));
    return TRUE;
  }
  if (command.starts_with("plugin:")) {
    reply_now(reply, value, shell_command_answer(command));
    return TRUE;
  }
  std::string args = message.contains("args") ? message["args"].dump() : "{}";
  if (runs_as_task(command)) {
    // Network waits run off the window's thread; the page is answered when they end.
    auto* late = new LateReply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                               {}};
    std::thread([late, command, args] {
      auto result = invoke_handler(g_shell->context, command, args);
      late->answer = command_answer(command, result).dump();
      g_idle_add(send_late_reply, late);
    }).detach();
    return TRUE;
  }
  reply_now(reply, value, command_answer(command, invoke_handler(g_shell->context, command, args)));
  return TRUE;
}

// A server that is still starting (or briefly overloaded) answers the first load with an
// error; the window tries its own page again instead of staying on the error page.
constexpr int kMaxLoadRetries = 60;

gboolean retry_page_load(gpointer) {
  if (g_shell && g_shell->view) webkit_web_view_reload(g_shell->view);
  return G_SOURCE_REMOVE;
}

gboolean load_own_page(gpointer) {
  if (g_shell && g_shell->view && !g_shell->page_requested) {
    g_shell->page_requested = true;
    webkit_web_view_load_uri(g_shell->view, g_shell->page_url.c_str());
  }
  return G_SOURCE_REMOVE;
}

// A service worker kept from an earlier run answers for the page before the server does, with
// whatever it was given then: one that cannot fetch fails every load. The window's stores hold
// the daemon's page alone, and the page registers its worker afresh each time it loads.
void load_page_without_old_workers(const std::string& url) {
  g_shell->page_url = url;
  webkit_website_data_manager_clear(
      webkit_web_view_get_website_data_manager(g_shell->view),
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0, nullptr,
      [](GObject* manager, GAsyncResult* result, gpointer) {
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                                 nullptr);
        load_own_page(nullptr);
      },
      nullptr);
  // A store that does not answer holds the page back no longer than this.
  g_timeout_add_seconds(2, load_own_page, nullptr);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  std::string failed = uri ? uri : "";
  kLog.warn("Page load failed: " + failed + ": " + (error ? error->message : "unknown error"));
  if (!uri_has_origin(failed, g_shell->origin) || g_shell->load_retries >= kMaxLoadRetries)
    return FALSE;
  ++g_shell->load_retries;
  g_timeout_add_seconds(1, retry_page_load, nullptr);
  return FALSE;
}

gboolean on_window_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);  // closing the window never ends the program
  return TRUE;
}

// --- the tray ---

void set_menu_label(GtkWidget* item, const std::string& text) {
  if (item) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
}

std::uint64_t uptime_seconds() {
  auto elapsed = std::chrono::steady_clock::now() - g_shell->context.started_at;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

void on_browser(GtkMenuItem*, gpointer) {
  (void)open_uri("http://127.0.0.1:" + std::to_string(g_shell->context.port));
}

void on_quit(GtkMenuItem*, gpointer) {
  kTrayLog.info("Quit requested from system tray");
  const std::uint64_t running = registered_agent_count(g_shell->context);
  if (running == 0) {
    gtk_main_quit();
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL,
                             "%s", quit_question(running).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quit VelmirOS?");
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (answer == GTK_RESPONSE_OK) {
    kTrayLog.info("User confirmed quit with " + std::to_string(running) + " agent(s) running");
    gtk_main_quit();
  } else {
    kTrayLog.info("User cancelled quit");
  }
}

void on_open_config(GtkMenuItem*, gpointer) {
  std::error_code ec;
  std::filesystem::create_directories(g_shell->context.home, ec);
  if (!g_shell->context.open_path) return;
  if (auto opened = g_shell->context.open_path(g_shell->context.home); !opened) {
    kTrayLog.warn("Failed to open config dir: " + opened.error().text());
  }
}

void on_check_updates(GtkMenuItem*, gpointer) {
  std::thread([] { tray_update_check(g_shell->context); }).detach();
}

std::filesystem::path skills_workspace() {
  return kernel::skills_workspace_dir(g_shell->context.kernel->config().dunmarro_workspace,
                                      g_shell->context.home, runtime::process_env());
}

void on_open_learnings(GtkMenuItem*, gpointer) {
  if (!g_shell->context.kernel) return;
  const auto folder = skills_workspace() / ".learnings";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) kTrayLog.warn("create .learnings: " + ec.message());
  if (auto opened = g_shell->context.open_path(folder); !opened) {
    kTrayLog.warn("open .learnings: " + opened.error().text());
  }
}

void on_run_digest(GtkMenuItem*, gpointer) {
  if (!g_shell->context.kernel || !g_shell->context.kernel->config().dunmarro_workspace.enabled) {
    return;
  }
  std::thread([root = skills_workspace()] {
    auto summary = kernel::export_learnings(root);
    if (summary) {
      g_shell->context.notify("Skills workspace digest updated", summary->daily.string());
    } else {
      kTrayLog.warn("Skills workspace digest: " + summary.error().text());
      g_shell->context.notify("Skills workspace digest failed", summary.error().text());
    }
  }).detach();
}

void on_launch_at_login(GtkCheckMenuItem* item, gpointer) {
  const auto& autostart = *g_shell->context.autostart;
  auto enabled = autostart.is_enabled();
  if (enabled && *enabled) {
    if (auto changed = autostart.disable(); !changed) {
      kTrayLog.warn("Failed to disable autostart: " + changed.error().text());
    }
  } else if (auto changed = autostart.enable(); !changed) {
    kTrayLog.warn("Failed to enable autostart: " + changed.error().text());
  }
  auto now = autostart.is_enabled();
  const bool state = now && *now;
  kTrayLog.info(std::string("Autostart toggled: ") + (state ? "true" : "false"));
  // The check mark follows what was stored, without toggling again.
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_launch_at_login), nullptr);
  gtk_check_menu_item_set_active(item, state);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_launch_at_login), nullptr);
}

// --- the Help menu and the global shortcuts ---

void open_help_link(GtkMenuItem*, gpointer data) {
  (void)open_uri(static_cast<const char*>(data));  // a failure is dropped silently
}

void on_notification_settings(GtkMenuItem*, gpointer) {
  // A menu action: there is nobody to report a failure to.
  (void)open_notification_settings();
}

void on_generate_diagnostics(GtkMenuItem*, gpointer) {
  std::thread([port = g_shell->context.port, home = g_shell->context.home] {
    auto outcome = request_support_bundle(port, home);
    if (!outcome) kLog.warn("Diagnostics bundle failed: " + outcome.error().text());
    auto [title, body] = diagnostics_bundle_notice(outcome);
    g_shell->context.notify(std::move(title), std::move(body));
  }).detach();
}

// Keeps the menu's link texts alive for the life of the program.
std::vector<std::unique_ptr<std::string>>& help_links() {
  static std::vector<std::unique_ptr<std::string>> links;
  return links;
}

GtkWidget* build_help_menu() {
  const DesktopLinks& links = g_shell->context.links;
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* help = gtk_menu_item_new_with_mnemonic("_Help");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(help), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), help);
  auto link_item = [&](const char* id, const std::string& label, std::string url) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_name(item, id);
    help_links().push_back(std::make_unique<std::string>(std::move(url)));
    g_signal_connect(item, "activate", G_CALLBACK(open_help_link),
                     const_cast<char*>(help_links().back()->c_str()));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  auto action_item = [&](const char* id, const char* label,
                         void (*action)(GtkMenuItem*, gpointer)) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    gtk_widget_set_name(item, id);
    g_signal_connect(item, "activate", G_CALLBACK(action), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  link_item("help_support_email", "Get Help (Email)…",
            "mailto:" + links.support_mailbox + "?subject=VelmirOS%20Support");
  action_item("help_notification_settings", "Notification Settings…", on_notification_settings);
  add_separator(menu);
  link_item("help_vesk_terms", "Terms of Service…", links.website + "/terms");
  link_item("help_vesk_privacy", "Privacy Policy…", links.website + "/privacy");
  add_separator(menu);
  link_item("help_vesk_website", "Website — " + links.website_domain, links.website + "/");
  link_item("help_vesk_x", "X — @veskcode", links.x_account);
  link_item("help_telegram", "Telegram — VESK Portal", links.telegram_portal);
  link_item("help_vesk_github", "VESK Compiler on GitHub…", links.vesk_repository);
  add_separator(menu);
  action_item("help_generate_diagnostics", "Generate Diagnostics Bundle…", on_generate_diagnostics);
  return bar;
}

// Sends the page event `navigate` with the view to open.
void emit_navigate(const char* view) {
  if (!g_shell || !g_shell->view) return;
  const std::string script =
      std::string("window.dispatchEvent(new CustomEvent('navigate', {detail: ") +
      nlohmann::json(view).dump() + "}));";
  webkit_web_view_evaluate_javascript(
      g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          kShortcutLog.warn(std::string("Failed to emit navigate event: ") + error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

// Called for a press of a registered shortcut (the binder reports no releases).
void handle_global_shortcut(const char* /*keystring*/, void* data) {
  show_main_window();
  if (data) emit_navigate(static_cast<const char*>(data));
}

void register_global_shortcuts() {
  struct Shortcut {
    const char* keys;
    const char* view;
  };
  static constexpr Shortcut kShortcuts[] = {
      {"<Ctrl><Alt>space", nullptr}, {"<Ctrl><Alt>a", "agents"}, {"<Ctrl><Alt>h", "chat"}};
  // Global keys exist only on an X11 display; elsewhere the program runs without them.
  if (!keybinder_supported()) {
    kLog.warn("Failed to register global shortcuts: global keys need an X11 display");
    return;
  }
  keybinder_init();
  // The list is taken whole: when one shortcut cannot be bound, the program runs without any.
  for (std::size_t i = 0; i < std::size(kShortcuts); ++i) {
    const auto& shortcut = kShortcuts[i];
    if (keybinder_bind(shortcut.keys, handle_global_shortcut, const_cast<char*>(shortcut.view))) {
      continue;
    }
    for (std::size_t j = 0; j < i; ++j) {
      keybinder_unbind(kShortcuts[j].keys, handle_global_shortcut);
    }
    kLog.warn(std::string("Failed to register global shortcuts: cannot bind ") + shortcut.keys);
    return;
  }
}

// What the tray does when an entry is chosen; the information lines do nothing.
void on_tray_menu_event(std::string_view id) {
  if (id == kTrayShow) {
    show_main_window();
  } else if (id == kTrayBrowser) {
    on_browser(nullptr, nullptr);
  } else if (id == kTrayOpenConfig) {
    on_open_config(nullptr, nullptr);
  } else if (id == kTrayCheckUpdates) {
    on_check_updates(nullptr, nullptr);
  } else if (id == kTrayRunDigest) {
    on_run_digest(nullptr, nullptr);
  } else if (id == kTrayOpenLearnings) {
    on_open_learnings(nullptr, nullptr);
  } else if (id == kTrayQuit) {
    on_quit(nullptr, nullptr);
  }
}

void on_tray_item(GtkMenuItem* item, gpointer) {
  on_tray_menu_event(gtk_widget_get_name(GTK_WIDGET(item)));
}

std::optional<std::uint32_t> workspace_pending() {
  if (!g_shell->context.kernel) return std::nullopt;
  return skills_workspace_pending(g_shell->context.kernel->config().dunmarro_workspace,
                                  g_shell->context.home, runtime::process_env());
}

std::string tray_tooltip() {
  if (!g_shell->context.kernel) return std::string(default_tray_tooltip());
  return tray_tooltip_text(g_shell->context.kernel->config().dunmarro_workspace,
                           g_shell->context.home, runtime::process_env());
}

void setup_tray() {
  auto launch = g_shell->context.autostart->is_enabled();
  const auto entries = tray_menu_entries({.agents = registered_agent_count(g_shell->context),
                                          .uptime_seconds = uptime_seconds(),
                                          .workspace_pending = workspace_pending(),
                                          .launch_at_login = launch && *launch});
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = nullptr;
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case TrayEntryKind::Separator:
        add_separator(menu);
        continue;
      case TrayEntryKind::Check:
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        g_signal_connect(item, "toggled", G_CALLBACK(on_launch_at_login), nullptr);
        break;
      case TrayEntryKind::Plain:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), nullptr);
        break;
    }
    gtk_widget_set_name(item, entry.id.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (entry.id == kTrayShow) show = item;
    if (entry.id == kTrayAgentsInfo) g_shell->agents_item = item;
    if (entry.id == kTrayStatusInfo) g_shell->status_item = item;
    if (entry.id == kTrayWorkspaceInfo) g_shell->workspace_item = item;
    if (entry.id == kTrayLaunchAtLogin) g_shell->launch_item = item;
  }
  gtk_widget_show_all(menu);

  const auto tray_icon = write_tray_icon(app_data_dir());
  std::string icon = tray_icon.empty() ? "application-x-executable" : tray_icon.string();
  g_shell->indicator =
      app_indicator_new(kAppId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(g_shell->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(g_shell->indicator, tray_tooltip().c_str());
  app_indicator_set_menu(g_shell->indicator, GTK_MENU(menu));
  // The indicator has no left-click event; its primary action is the first entry.
  app_indicator_set_secondary_activate_target(g_shell->indicator, show);
}

struct TrayTexts {
  std::string agents;
  std::string status;
  std::string workspace;
  std::string title;
};

gboolean apply_tray_texts(gpointer data) {
  std::unique_ptr<TrayTexts> texts(static_cast<TrayTexts*>(data));
  if (!g_shell) return G_SOURCE_REMOVE;
  set_menu_label(g_shell->agents_item, texts->agents);
  set_menu_label(g_shell->status_item, texts->status);
  set_menu_label(g_shell->workspace_item, texts->workspace);
  if (g_shell->indicator) app_indicator_set_title(g_shell->indicator, texts->title.c_str());
  return G_SOURCE_REMOVE;
}

void tray_refresh_loop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, stop, std::chrono::seconds(90), [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    auto* texts =
        new TrayTexts{tray_agents_line(registered_agent_count(g_shell->context)),
                      tray_status_line(uptime_seconds()), tray_workspace_line(workspace_pending()),
                      g_shell->context.kernel ? tray_tooltip() : std::string(kSidecarTrayTooltip)};
    g_idle_add(apply_tray_texts, texts);
  }
}

// --- a single running instance ---

// An abstract socket per user session: the first instance listens, a later one asks it to come
// forward and ends.
int claim_single_instance() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One instance per user session: the session's runtime folder is part of the name.
  const char* runtime = g_get_user_runtime_dir();
  std::string name = std::string("velmiros-desktop-") + std::to_string(::getuid()) + ":" +
                     (runtime ? runtime : "");
  if (name.size() > sizeof(address.sun_path) - 1) name.resize(sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) {
    return fd;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);  // the listener may close first
    ::close(fd);
    return -2;  // another instance runs
  }
  ::close(fd);
  return -1;
}

gboolean on_second_instance(gint fd, GIOCondition, gpointer) {
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client >= 0) ::close(client);
  show_main_window();
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

bool auto_bootstrap_switched_off(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return false;
  std::string lower(*value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "0" || lower == "false";
}

std::string daemon_origin(unsigned port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

bool uri_has_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

namespace {

// The daemon the window shows: one already serving this home, the sidecar when asked for, or
// the embedded server.
void start_daemon(Shell& shell, const std::filesystem::path& home) {
  // The sidecar program is kept current in every mode, so that it is there when asked for.
  DesktopHost sidecar_updates;
  sidecar_updates.home = home;
  if (auto key = base::process_env().get("VELMIROS_DESKTOP_UPDATE_PUBKEY")) {
    sidecar_updates.updater_public_key = *key;
  }
  spawn_sidecar_updater(std::move(sidecar_updates));
  // Two kernels on one home would overwrite each other's data: a daemon already serving this
  // home is used as it is, as the sidecar would be.
  shell.attached_daemon = running_daemon_address(home);
  if (shell.attached_daemon) {
    auto port = kernel::socket_address_port(*shell.attached_daemon);
    kLog.info("A VelmirOS daemon already runs for this home on http://" + *shell.attached_daemon +
              "; attaching to it");
    shell.context.port = *port;
    shell.context.sidecar_agent_count = [port = *port] { return sidecar_agent_count(port); };
  } else if (use_sidecar(base::process_env().get("VELMIROS_DESKTOP_USE_SIDECAR"))) {
    auto sidecar = wait_for_sidecar(home, sidecar_exe_path(home));
    if (!sidecar) fail_start("Failed to start VelmirOS server: " + sidecar.error().text());
    kServerLog.info("VelmirOS sidecar daemon on http://127.0.0.1:" + std::to_string(sidecar->port));
    shell.sidecar = *sidecar;
    shell.context.port = sidecar->port;
    shell.context.sidecar_agent_count = [port = sidecar->port] {
      return sidecar_agent_count(port);
    };
  } else {
    // The embedded daemon keeps its log in the home, as the daemon command does.
    base::add_log_file(home / "logs" / "daemon.log", kDaemonLogBytes, kDaemonLogCopies);
    // The window's daemon listens where `velmiros start` listens on this home: MARLQUIN_LISTEN
    // when set, else the configuration's api_listen, so that the clients the guide describes
    // (the OpenAI SDK, MCP, the WebSocket) find it at the same address either way.
    auto server = start_embedded_server({.home = home});
    if (!server) fail_start("Failed to start VelmirOS server: " + server.error().text());
    shell.server = std::move(*server);
    shell.context.port = shell.server->port();
    shell.context.kernel = shell.server->kernel();
    // Announced like a started daemon, so that no other program boots a second kernel here.
    auto info = kernel::current_daemon_info(shell.server->listen_addr());
    if (auto written = kernel::write_daemon_info(home, info); !written) {
      kLog.warn("cannot write daemon.json: " + written.error().text());
    }
  }
}

// A host event for the page's listeners, sent from the window's thread.
struct PageEvent {
  std::string script;
};

gboolean send_page_event(gpointer data) {
  std::unique_ptr<PageEvent> event(static_cast<PageEvent*>(data));
  if (g_shell && g_shell->view) {
    webkit_web_view_evaluate_javascript(g_shell->view, event->script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void emit_page_event(std::string_view name, const std::string& payload_json) {
  auto* event =
      new PageEvent{"window.__VELMIROS_DESKTOP__ && window.__VELMIROS_DESKTOP__.event.__dispatch(" +
                    nlohmann::json(std::string(name)).dump() + ", " + payload_json + ");"};
  g_idle_add(send_page_event, event);
}

// The installer's context, the same before the window exists and after.
VeskBootstrapContext vesk_bootstrap_context(const std::filesystem::path& home) {
  return VeskBootstrapContext{
      .vesk_dir = vesk_app_data_dir(),
      .resource_root = std::filesystem::path(executable_path("velmiros-desktop")).parent_path(),
      .home = home,
      .app_data_dir = app_data_dir(),
      .env = kernel::vesk_child_environment()};
}

// The installer's view of the desktop: its data folder, the program's resources beside it,
// the page's events and the library sync.
std::shared_ptr<VeskHost> vesk_host(const std::filesystem::path& home) {
  auto host = std::make_shared<VeskHost>();
  host->context = [home]() -> std::expected<VeskBootstrapContext, DesktopError> {
    return vesk_bootstrap_context(home);
  };
  host->emit = emit_page_event;
  host->library_sync = [weak = std::weak_ptr<VeskHost>(host)](VeskRuntimeStatus& status) {
    auto self = weak.lock();
    if (!self) return;
    auto context = self->context();
    if (!context) return;
    run_vesk_library_sync(*context, self->library, status);
  };
  return host;
}

// What the commands reach of the desktop: its preferences, autostart entry, folders, the opening
// of paths and links, notifications, the update key and the restart.
void wire_desktop_context(Shell& shell, int argc, char** argv) {
  shell.context.started_at = std::chrono::steady_clock::now();
  shell.context.prefs = std::make_shared<PrefsStore>(app_data_dir() / "desktop_ui_prefs.json");
  shell.context.autostart = std::make_shared<Autostart>(
      std::filesystem::path(g_get_user_config_dir()) / "autostart" / "velmiros-desktop.desktop",
      executable_path(argv[0]));
  shell.context.open_path =
      [](const std::filesystem::path& folder) -> std::expected<void, DesktopError> {
    std::string uri = "file://" + folder.string();
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return std::unexpected(DesktopError::process(std::move(text)));
    }
    return {};
  };
  shell.context.on_theme_mode = [](const std::string& mode) { apply_window_theme(mode); };
  shell.context.app_data_dir = app_data_dir();
  shell.context.open_url = open_uri;
  shell.context.open_notification_settings = []() -> std::expected<void, DesktopError> {
    if (auto opened = open_notification_settings(); !opened) {
      return std::unexpected(DesktopError::process(std::move(opened.error())));
    }
    return {};
  };
  shell.context.pick_file = pick_file;
  shell.context.downloads_dir = []() -> std::optional<std::filesystem::path> {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!folder) return std::nullopt;
    return std::filesystem::path(folder);
  };
  shell.context.notify = [](std::string title, std::string body) {
    post_desktop_notification(std::move(title), std::move(body));
  };
  if (auto key = base::process_env().get("VELMIROS_DESKTOP_UPDATE_PUBKEY")) {
    shell.context.updater_public_key = *key;
  }
  shell.program_path = executable_path(argv[0]);
  for (int i = 0; i < argc; ++i) shell.arguments.emplace_back(argv[i]);
  shell.context.restart = [] { g_idle_add(quit_for_restart, nullptr); };
  shell.context.vesk = vesk_host(shell.context.home);
  shell.context.vesk->after_upgrade = [weak = std::weak_ptr<VeskHost>(shell.context.vesk),
                                       kernel = std::weak_ptr<kernel::Kernel>(shell.context.kernel),
                                       port = shell.context.port] {
    auto self = weak.lock();
    if (!self) return;
    if (auto context = self->context()) after_vesk_pip_upgrade(*context, kernel.lock(), port);
  };
}

// The window `main` on the daemon's page, with the bridge script and the help menu.
void build_main_window(Shell& shell) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefers_dark = FALSE;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
  shell.system_prefers_dark = prefers_dark;
  std::string theme = normalize_theme_mode(shell.context.prefs->load().theme_mode);
  shell.origin = daemon_origin(shell.context.port);
  std::string url = shell.origin + "/?velmiros_theme=" + theme;
  // The window is the operator: it signs the page in with the home's token, which the page
  // takes out of the address at once and trades for a session of its own.
  if (auto token = api::read_operator_token(shell.context.home)) url += "&token=" + *token;

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(shell.window, kMainLabel.data());
  gtk_window_set_title(GTK_WINDOW(shell.window), shell.app.config.product_name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), 1440, 900);
  GdkGeometry limits{};
  limits.min_width = 800;
  limits.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(shell.window), GTK_WIN_POS_CENTER);
  if (!shell.icon_path.empty())
    gtk_window_set_icon_from_file(GTK_WINDOW(shell.window), shell.icon_path.c_str(), nullptr);
  apply_window_theme(theme);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_window_delete), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::velmiros",
                   G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmiros",
                                                                         nullptr);
  for (const auto& source : shell.app.page_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), build_help_menu(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(shell.window), column);
  g_signal_connect(shell.view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  load_page_without_old_workers(url);
  gtk_widget_show_all(shell.window);
}

// The kernel's notices forwarded to the desktop, the tray's status refresh and the update checks.
void start_background_tasks(Shell& shell) {
  shell.analytics = std::make_unique<DesktopAnalyticsTasks>(
      DesktopAnalyticsHost{.app_data_dir = shell.context.app_data_dir,
                           .app_version = std::string(base::kVersion),
                           .home = shell.context.home,
                           .kernel = shell.context.kernel});
  if (shell.context.kernel && shell.context.kernel->event_bus()) {
    auto bus = shell.context.kernel->event_bus();
    shell.forwarder = std::jthread([bus](std::stop_token stop) {
      forward_kernel_notifications(*bus, stop, [](Notice notice) {
        post_desktop_notification(std::move(notice.title), std::move(notice.body));
      });
    });
  }
  // Without the refresh the tray's lines would stand still for the whole run; a thread that
  // cannot be started ends the program with the reason rather than through terminate.
  try {
    shell.refresher = std::jthread(tray_refresh_loop);
  } catch (const std::system_error&) {
    fail_start("failed to spawn thread");
  }
  shell.startup_update =
      std::jthread([](std::stop_token stop) { startup_update_task(g_shell->context, stop); });
  if (!switched_off("VELMIROS_VESK_AUTO_BOOTSTRAP")) {
    // The bootstrap once more beside the window, where the page sees its progress and a
    // failure is announced (the one before the daemon was silent).
    // Its children end when the window closes and the thread is asked to stop.
    shell.startup_bootstrap = std::jthread([host = shell.context.vesk](std::stop_token stop) {
      kernel::ScopedVeskStop scope(stop);
      report_vesk_setup_at_start(run_vesk_bootstrap(*host),
                                 [](std::string title, std::string body) {
                                   post_desktop_notification(std::move(title), std::move(body));
                                 });
    });
  }
  if (vesk_pypi_notify_wanted(base::process_env().get("VELMIROS_VESK_PYPI_NOTIFY"))) {
    shell.vesk_pypi_task = std::jthread(
        [host = shell.context.vesk, app_data = shell.context.app_data_dir](std::stop_token stop) {
          VeskPypiTaskHost task{
              .app_data_dir = app_data,
              .check =
                  [host] {
                    auto context = host->context();
                    return context ? check_vesk_package_versions(*context, context->pypi_base,
                                                                 host->library)
                                   : VeskVersionReport{};
                  },
              .upgrade = [host] { return run_desktop_auto_pip_upgrade(*host); },
              .after_upgrade =
                  [host] {
                    if (host->after_upgrade) host->after_upgrade();
                  },
              .notify = [](std::string title,
                           std::string body) { post_desktop_notification(title, body); }};
          vesk_pypi_auto_upgrade_task(task, stop);
        });
  }
  if (!switched_off("VELMIROS_DESKTOP_UPDATE_PERIODIC")) {
    shell.periodic_update =
        std::jthread([](std::stop_token stop) { periodic_update_task(g_shell->context, stop); });
  }
}

// The background tasks stopped, then the daemon: the embedded server shut down, or the sidecar
// stopped; a daemon attached to is left running.
void stop_shell(Shell& shell, int instance_fd) {
  shell.analytics.reset();
  shell.refresher = {};
  shell.forwarder = {};
  shell.startup_update = {};
  shell.periodic_update = {};
  shell.startup_bootstrap = {};
  shell.vesk_pypi_task = {};
  if (shell.server) {
    shell.server->shutdown();
  } else {
    if (shell.sidecar) stop_sidecar(*shell.sidecar);
    kServerLog.info("VelmirOS embedded server stopped");
  }
  if (instance_fd >= 0) ::close(instance_fd);
}

// The setup step once the application exists: the window `main` on the daemon's dashboard,
// the tray, the shortcuts and the background tasks.
void desktop_setup(Shell& shell, bool bootstrap_switched_off) {
  build_main_window(shell);
  setup_tray();
  register_global_shortcuts();
  if (bootstrap_switched_off) {
    kLog.info("Skipping VESK auto-bootstrap (VELMIROS_VESK_AUTO_BOOTSTRAP=0)");
  }
  start_background_tasks(shell);
  kLog.info("VelmirOS Desktop window created");
}

}  // namespace

int desktop_run(int argc, char** argv) {
  // Before any thread: the environment snapshot, logging and the variable children inherit.
  ::setenv("VELMIROS_EMBEDDED_DESKTOP", "1", 1);
  base::process_env().set("VELMIROS_EMBEDDED_DESKTOP", "1");
  base::init_logging(kDesktopLogFilter);
  kLog.info("Starting VelmirOS Desktop...");
  bool bootstrap_switched_off = switched_off("VELMIROS_VESK_AUTO_BOOTSTRAP");

  // A second start brings the running window forward and ends before it touches the home: a
  // bootstrap or a kernel of its own would work on the files the running instance uses.
  int instance_fd = claim_single_instance();
  if (instance_fd == -2) return 0;

  auto shell = std::make_unique<Shell>();
  g_shell = shell.get();
  shell->program_name = std::filesystem::path(executable_path(argv[0])).filename().string();
  auto home = kernel::prepared_home_dir();
  if (!home) fail_start("Failed to start VelmirOS server: " + home.error().message);
  shell->context.home = *home;

  // The runtime is made ready before the daemon boots, so that the daemon finds it; no window
  // exists yet, so the steps' progress goes nowhere.
  if (!bootstrap_switched_off) {
    auto context = vesk_bootstrap_context(*home);
    // Before the application exists its resource folder is searched for, an explicit one first.
    context.resource_root =
        prelaunch_resource_root(base::process_env().get("VELMIROS_BUNDLED_RESOURCE_ROOT"),
                                std::filesystem::path(executable_path("velmiros-desktop")));
    auto prelaunch = vesk_prelaunch_bootstrap(context);
    if (prelaunch) {
      kLog.info("VESK prelaunch bootstrap OK");
    } else {
      kLog.warn("VESK prelaunch bootstrap incomplete (daemon will retry repair): " +
                prelaunch.error().text());
    }
  }

  start_daemon(*shell, *home);
  kLog.info("VelmirOS server running on port " + std::to_string(shell->context.port));

  // The application.
  if (!gtk_init_check(&argc, &argv))
    fail_start("Failed to build the desktop application: no display");
  shell->program_name = shell->program_name.empty() ? "velmiros-desktop" : shell->program_name;
  notify_init(shell->program_name.c_str());
  shell->icon_path = write_icon_file();
  if (instance_fd >= 0) g_unix_fd_add(instance_fd, G_IO_IN, on_second_instance, nullptr);
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  wire_desktop_context(*shell, argc, argv);

  // The built-in context, made before the window: the commands of the window `main` are
  // granted to the daemon's own page alone.
  auto app = request_application_context({.remote_origins = {daemon_origin(shell->context.port)},
                                          .bridge_token = shell->bridge_token,
                                          .update_feed_url = shell->context.stable_feed_url,
                                          .update_public_key = shell->context.updater_public_key});
  if (!app) fail_start(app.error().text());
  shell->app = std::move(*app);

  desktop_setup(*shell, bootstrap_switched_off);

  gtk_main();
  kLog.info("Desktop application asked to exit");

  kLog.info("Desktop application closed; shutting down the embedded server");
  stop_shell(*shell, instance_fd);
  const bool restart = shell->restart_requested;
  std::vector<std::string> arguments = shell->arguments;
  std::string program = shell->program_path;
  g_shell = nullptr;
  if (restart) {
    // The installed update starts in this process's place, after the instance lock is gone.
    std::vector<char*> args;
    for (auto& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace velmiros::desktop
