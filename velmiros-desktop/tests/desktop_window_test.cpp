// The built desktop program on a virtual display: the window `main` opens on the daemon's
// page (checked on a screenshot), a second start hands over to the running one, and SIGTERM
// stops the embedded daemon cleanly.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "process_helpers.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/daemon_lifecycle.hpp"
#include "velmiros/desktop/desktop_shell.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

extern char** environ;

namespace velmiros::desktop {
namespace {

using namespace std::chrono_literals;

using testing::file_text;
using testing::spawn;
using testing::wait_exit;

// An X server of its own on a display number it picks itself.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                 {}, (dir / "xvfb.log").string(), fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = ::read(fds[0], &c, 1);
      if (n == 1 && c == '\n') break;
      if (n == 1) number += c;
      if (n == 0) break;
      if (n < 0) std::this_thread::sleep_for(20ms);
    }
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, 5s);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct ScreenCheck {
  std::size_t accent_pixels = 0;  // the dashboard's accent colour (buttons) and the logo's gold
  std::size_t distinct_colours = 0;
  std::size_t probe_green = 0;  // painted by the bridge probe page when every check held
  std::size_t probe_red = 0;    // painted when one failed
  bool shows_page() const { return accent_pixels > 200 && distinct_colours > 50; }
};

std::optional<ScreenCheck> screenshot(const std::string& display,
                                      const std::filesystem::path& png) {
  std::filesystem::remove(png);
  pid_t pid = spawn({"import", "-display", display, "-window", "root", png.string()}, {},
                    (png.parent_path() / "import.log").string());
  if (pid < 0 || wait_exit(pid, 20s) != 0) return std::nullopt;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return std::nullopt;
  ScreenCheck check;
  std::set<std::uint32_t> colours;
  int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
      auto near = [p](int r, int g, int b) {
        return std::abs(p[0] - r) < 12 && std::abs(p[1] - g) < 12 && std::abs(p[2] - b) < 12;
      };
      if (near(0xe0, 0x91, 0x3a) || near(0xe8, 0xb0, 0x4c)) ++check.accent_pixels;
      if (p[0] == 0x00 && p[1] == 0xc8 && p[2] == 0x53) ++check.probe_green;
      if (p[0] == 0xd5 && p[1] == 0x00 && p[2] == 0x00) ++check.probe_red;
    }
  }
  g_object_unref(image);
  check.distinct_colours = colours.size();
  return check;
}

// Screenshots until `done` holds for one or the time is up; the last one taken.
template <class Done>
std::optional<ScreenCheck> wait_for_screen(const std::string& display,
                                           const std::filesystem::path& dir, Done done) {
  std::optional<ScreenCheck> shown;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    shown = screenshot(display, dir / "window.png");
    if (shown && done(*shown)) break;
    std::this_thread::sleep_for(1s);
  }
  return shown;
}

// The environment of a desktop run on `display` with its own home, settings and session.
// The session bus named is one that does not exist: with none named at all, the toolkit's
// accessibility layer forks a bus launcher from the started program's main thread, and a
// child forked from a process whose other threads hold the sanitizer's allocator lock can
// hang before it execs, and the window with it.
std::vector<std::string> desktop_env(const std::string& display, const std::filesystem::path& home,
                                     const std::filesystem::path& dir,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-session-bus").string(),
      "VELMIROS_HOME=" + home.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
      // The web view's stores (service workers among them) of this
      // test alone: another test's page on the same port is not ours.
      "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "XDG_RUNTIME_DIR=" + dir.string(), "VELMIROS_LOG=info", "NO_COLOR=1",
      "ASAN_OPTIONS=detect_leaks=0",
      // No bootstrap of the language runtime (it would run pip), and no hourly check of its
      // package (it would ask the package index).
      "VELMIROS_VESK_AUTO_BOOTSTRAP=0", "VELMIROS_VESK_PYPI_NOTIFY=0",
      // No look-up of the sidecar program's releases on the code-hosting site.
      "VELMIROS_SIDECAR_AUTO_UPDATE=0"};
  // A free port of this test's own, unless the test names an address.
  if (std::ranges::none_of(
          extra, [](const std::string& e) { return e.starts_with("MARLQUIN_LISTEN="); })) {
    env.push_back("MARLQUIN_LISTEN=127.0.0.1:0");
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t kernel_pid_of(const std::filesystem::path& home) {
  auto info = kernel::read_live_daemon_info(home);
  return info ? static_cast<pid_t>(info->pid) : -1;
}

// Without a filter of its own the desktop writes the `marlquin` lines and none of the program's.
TEST(DesktopStart, DefaultLogFilterAndBootstrapSwitch) {
  for (const char* value : {static_cast<const char*>(nullptr), "not a filter=loud=yes"}) {
    auto settings = base::log_settings_from(value, nullptr, kDesktopLogFilter);
    EXPECT_FALSE(settings.filter.enabled(base::LogLevel::info, "velmiros_kernel::boot"));
    EXPECT_FALSE(settings.filter.enabled(base::LogLevel::info, "vesk_runtime"));
    EXPECT_TRUE(settings.filter.enabled(base::LogLevel::info, "marlquin"));
    EXPECT_TRUE(settings.filter.enabled(base::LogLevel::info, "marlquin.vesk_bundle"));
    EXPECT_FALSE(settings.filter.enabled(base::LogLevel::debug, "marlquin.mcp.stderr"));
    EXPECT_FALSE(settings.filter.enabled(base::LogLevel::warn, "velmiros_desktop"));
    EXPECT_FALSE(settings.filter.enabled(base::LogLevel::warn, "velmiros_desktop::sidecar"));
    EXPECT_FALSE(settings.filter.enabled(base::LogLevel::info, "other_library"));
  }
  auto asked = base::log_settings_from("velmiros_desktop=info", nullptr, kDesktopLogFilter);
  EXPECT_TRUE(asked.filter.enabled(base::LogLevel::info, "velmiros_desktop"));

  for (const char* off : {"0", "false", "FALSE", "False"}) {
    EXPECT_TRUE(auto_bootstrap_switched_off(off)) << off;
  }
  for (const char* on : {" false", "no", "00", "", "1", "\xff"}) {
    EXPECT_FALSE(auto_bootstrap_switched_off(on)) << on;
  }
  EXPECT_FALSE(auto_bootstrap_switched_off(std::nullopt));
}

// The notification icon is a 222 by 191 picture with an alpha channel, the tray's a 32 by 32
// one, and a second write replaces the file an earlier run left behind.
TEST(DesktopStart, NotificationAndTrayIconFiles) {
  struct Case {
    std::filesystem::path (*write)(const std::filesystem::path&);
    const char* name;
    int width, height;
  };
  const Case cases[] = {{write_notification_icon, "velmiros-notification-icon.png", 222, 191},
                        {write_tray_icon, "velmiros-tray-icon.png", 32, 32}};
  for (const auto& c : cases) {
    test_support::TestDir dir;
    const auto folder = dir.path() / "icons";
    std::filesystem::create_directories(folder);
    const auto stale = folder / c.name;
    std::ofstream(stale) << "left by an earlier run";
    const auto path = c.write(folder);
    ASSERT_EQ(path, stale);
    GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    ASSERT_NE(image, nullptr) << c.name;
    EXPECT_EQ(gdk_pixbuf_get_width(image), c.width) << c.name;
    EXPECT_EQ(gdk_pixbuf_get_height(image), c.height) << c.name;
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image)) << c.name;
    g_object_unref(image);
  }
}

TEST(DesktopWindow, OpensOnTheDaemonsPageAndStopsCleanly) {
  test_support::TestDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  VirtualDisplay display(dir.path());
  ASSERT_FALSE(display.name().empty()) << file_text(dir.path() / "xvfb.log");

  // Before the program runs the screen is empty: the check tells a page from a blank screen.
  auto blank = screenshot(display.name(), dir.path() / "blank.png");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->shows_page());

  const std::uint16_t port = test_support::free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto env = desktop_env(display.name(), home, dir.path(), {"MARLQUIN_LISTEN=" + listen});
  auto log = dir.path() / "desktop.log";
  pid_t desktop = spawn({test_support::test_path("desktop").string()}, env, log.string());
  ASSERT_GT(desktop, 0);

  auto shown = wait_for_screen(display.name(), dir.path(),
                               [](const ScreenCheck& s) { return s.shows_page(); });
  ASSERT_TRUE(shown && shown->shows_page())
      << "accent pixels " << (shown ? shown->accent_pixels : 0) << ", colours "
      << (shown ? shown->distinct_colours : 0) << "\n"
      << file_text(log);

  auto text = file_text(log);
  // The embedded server listens where the daemon command would, at MARLQUIN_LISTEN's address,
  // and the window loaded the page from it.
  auto at = text.find("VelmirOS embedded server listening on http://" + listen + "\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("method=GET path=/ status=200"), std::string::npos) << text;
  EXPECT_EQ(read_daemon_lifecycle(home), (DaemonLifecycle{1, 0, 0, false}));

  // A second start brings the running window forward and ends without a daemon of its own.
  // Without a filter in VELMIROS_LOG it writes none of the desktop's own lines.
  auto quiet = env;
  std::erase(quiet, std::string("VELMIROS_LOG=info"));
  pid_t second = spawn({test_support::test_path("desktop").string()}, quiet,
                       (dir.path() / "second.log").string());
  EXPECT_EQ(wait_exit(second, 30s), 0);
  EXPECT_EQ(read_daemon_lifecycle(home).total_boots, 1u);
  EXPECT_EQ(file_text(dir.path() / "second.log").find("Starting VelmirOS Desktop..."),
            std::string::npos);

  ::kill(desktop, SIGTERM);
  EXPECT_EQ(wait_exit(desktop, 60s), 0) << file_text(log);
  EXPECT_NE(file_text(log).find("VelmirOS embedded server stopped"), std::string::npos);
  EXPECT_EQ(read_daemon_lifecycle(home), (DaemonLifecycle{1, 0, 1, true}));
}

// Calls the page's command bridge from the daemon's own page, then from the same daemon under
// another origin (localhost instead of 127.0.0.1), and paints the outcome for the screenshot.
// Each row: a command, its arguments, and the text its call is refused with (null: it runs).
constexpr const char* kBridgeProbe = R"JS(
(function () {
  function paint(colour, why) {
    document.documentElement.style.background = colour;
    document.body.innerHTML = '';
    document.body.style.background = colour;
    document.title = why;
  }
  function fail(why) { paint('#d50000', String(why)); }
  var desktop = window.__VELMIROS_DESKTOP__;
  if (!desktop) return fail('no bridge');
  function expect(row) {
    return desktop.invoke(row[0], row[1]).then(function (value) {
      if (row[2] !== null) throw row[0] + ' ran: ' + JSON.stringify(value);
      return value;
    }, function (error) {
      if (error !== row[2]) throw row[0] + ': ' + error;
    });
  }
  function all(rows) {
    return rows.reduce(function (done, row) { return done.then(function () { return expect(row); }); },
                       Promise.resolve());
  }
  if (location.hostname === 'localhost') {
    all([['set_dashboard_theme_mode', { mode: 'dark' },
          'Command set_dashboard_theme_mode not allowed by ACL'],
         ['plugin:window|is_visible', {}, 'Command plugin:window|is_visible not allowed by ACL']])
      .then(function () { paint('#00c853', 'ok'); }).catch(fail);
    return;
  }
  all([
    ['get_port', {}, 'Command get_port not allowed by ACL'],
    ['set_autostart', { enabled: true }, 'Command set_autostart not allowed by ACL'],
    ['no_such_command', {}, 'Command no_such_command not allowed by ACL'],
    ['plugin:shell|execute', {}, 'Command plugin:shell|execute not allowed by ACL'],
    ['plugin:window|close', {}, 'Command plugin:window|close not allowed by ACL'],
    ['plugin:window|is_visible', {}, 'Command is_visible not found'],
    ['set_dashboard_theme_mode', { mode: 'light' }, null],
  ]).then(function () {
    // A granted installer command reaches its handler: the status of a runtime not installed.
    return desktop.invoke('vesk_status').then(function (status) {
      if (status.ok !== false || status.wheel_path !== null) throw 'vesk_status ' + JSON.stringify(status);
    });
  }).then(function () {
    return desktop.event.listen('vesk-bootstrap-progress', function () {});
  }).then(function () {
    // A message that bypasses the bridge (as a frame of another origin would send it).
    return window.webkit.messageHandlers.velmiros.postMessage({ command: 'get_port', args: {} })
      .then(function () { throw 'message without the token answered'; }, function () {});
  }).then(function () {
    location.href = 'http://localhost:' + location.port + '/';
  }).catch(fail);
})();
)JS";

TEST(DesktopWindow, PageCommandsRunOnlyWhenTheWindowsGrantsNameThem) {
  test_support::TestDir dir;
  auto home = dir.path() / "home";
  // The dashboard as installed in the home directory, with the probe after the chat page.
  auto page = home / "dashboard" / "current";
  std::filesystem::create_directories(page);
  std::filesystem::copy(test_support::test_path("dashboard"), page,
                        std::filesystem::copy_options::recursive);
  auto chat = file_text(page / "js" / "pages" / "chat.js");
  std::ofstream(page / "js" / "pages" / "chat.js", std::ios::trunc) << chat << kBridgeProbe;
  VirtualDisplay display(dir.path());
  ASSERT_FALSE(display.name().empty()) << file_text(dir.path() / "xvfb.log");
  auto config = dir.path() / "config";
  auto env = desktop_env(display.name(), home, dir.path());
  auto log = dir.path() / "desktop.log";
  pid_t desktop = spawn({test_support::test_path("desktop").string()}, env, log.string());
  ASSERT_GT(desktop, 0);

  auto shown = wait_for_screen(display.name(), dir.path(), [](const ScreenCheck& s) {
    return (s.probe_green > 100000 || s.probe_red > 100000);
  });
  ASSERT_TRUE(shown);
  EXPECT_GT(shown->probe_green, 100000u) << "red " << shown->probe_red << "\n" << file_text(log);
  EXPECT_NE(file_text(log).find("Refused a desktop command that the page's grants do not name"),
            std::string::npos);
  EXPECT_NE(
      file_text(log).find("Refused a desktop command that did not come through the page's bridge"),
      std::string::npos);
  EXPECT_NE(file_text(config / "ai.velmiros.desktop" / "desktop_ui_prefs.json")
                .find("\"theme_mode\": \"light\""),
            std::string::npos);
  ::kill(desktop, SIGTERM);
  EXPECT_EQ(wait_exit(desktop, 60s), 0);
}

TEST(DesktopWindow, SidecarModeShowsTheSidecarsPageAndStopsIt) {
  test_support::TestDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "bin");
  std::filesystem::create_symlink(test_support::test_path("daemon"), home / "bin" / "velmiros");
  VirtualDisplay display(dir.path());
  ASSERT_FALSE(display.name().empty()) << file_text(dir.path() / "xvfb.log");
  auto env = desktop_env(display.name(), home, dir.path(),
                         {"VELMIROS_DESKTOP_USE_SIDECAR= Yes ", "MARLQUIN_LISTEN=127.0.0.1:0"});
  auto log = dir.path() / "desktop.log";
  pid_t desktop = spawn({test_support::test_path("desktop").string()}, env, log.string());
  ASSERT_GT(desktop, 0);
  auto shown = wait_for_screen(display.name(), dir.path(),
                               [](const ScreenCheck& s) { return s.shows_page(); });
  ASSERT_TRUE(shown && shown->shows_page())
      << "accent pixels " << (shown ? shown->accent_pixels : 0) << ", colours "
      << (shown ? shown->distinct_colours : 0) << "\n"
      << file_text(log);
  auto text = file_text(log);
  EXPECT_NE(text.find("velmiros_desktop::server: VelmirOS sidecar daemon on http://127.0.0.1:"),
            std::string::npos)
      << text;
  // The daemon is the sidecar: this process booted no kernel of its own.
  EXPECT_EQ(text.find("VelmirOS embedded server bound"), std::string::npos);
  auto sidecar_pid = kernel_pid_of(home);
  ASSERT_GT(sidecar_pid, 0);
  ::kill(desktop, SIGTERM);
  EXPECT_EQ(wait_exit(desktop, 60s), 0) << file_text(log);
  EXPECT_NE(file_text(log).find("velmiros_desktop::server: VelmirOS embedded server stopped"),
            std::string::npos);
  EXPECT_NE(::kill(sidecar_pid, 0), 0);  // the sidecar has ended with the desktop
  EXPECT_EQ(read_daemon_lifecycle(home), (DaemonLifecycle{1, 0, 1, true}));
}

TEST(DesktopWindow, AttachesToTheDaemonAlreadyServingItsHome) {
  test_support::TestDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  // A daemon started on its own serves the home first.
  pid_t daemon = spawn({test_support::test_path("daemon").string(), "start"},
                       {"VELMIROS_HOME=" + home.string(), "MARLQUIN_LISTEN=127.0.0.1:0",
                        "ASAN_OPTIONS=detect_leaks=0"},
                       (dir.path() / "daemon.log").string());
  ASSERT_GT(daemon, 0);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (kernel_pid_of(home) != daemon && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(kernel_pid_of(home), daemon) << file_text(dir.path() / "daemon.log");

  VirtualDisplay display(dir.path());
  ASSERT_FALSE(display.name().empty()) << file_text(dir.path() / "xvfb.log");
  // Opened twice on the same address: the second window's page comes through the service
  // worker the first one registered.
  for (const char* run : {"first", "second"}) {
    auto log = dir.path() / (std::string("desktop-") + run + ".log");
    pid_t desktop = spawn({test_support::test_path("desktop").string()},
                          desktop_env(display.name(), home, dir.path()), log.string());
    ASSERT_GT(desktop, 0);
    auto shown = wait_for_screen(display.name(), dir.path(),
                                 [](const ScreenCheck& s) { return s.shows_page(); });
    ASSERT_TRUE(shown && shown->shows_page()) << run << "\n" << file_text(log);
    auto text = file_text(log);
    EXPECT_NE(text.find("A VelmirOS daemon already runs for this home on http://127.0.0.1:"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Page load failed"), std::string::npos) << run << "\n" << text;
    // No second kernel: the home was booted once, by the daemon.
    EXPECT_EQ(text.find("VelmirOS embedded server bound"), std::string::npos);
    EXPECT_EQ(read_daemon_lifecycle(home).total_boots, 1u);

    // Quitting the window leaves the daemon it did not start running.
    ::kill(desktop, SIGTERM);
    EXPECT_EQ(wait_exit(desktop, 60s), 0) << file_text(log);
    EXPECT_EQ(::kill(daemon, 0), 0);
    EXPECT_EQ(kernel_pid_of(home), daemon);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "velmiros-desktop" / "serviceworkers"));
  ::kill(daemon, SIGTERM);
  EXPECT_EQ(wait_exit(daemon, 60s), 0);
}

}  // namespace
}  // namespace velmiros::desktop
