// A real IMAP server for tests: dovecot on a free loopback port with implicit TLS (a self-signed
// certificate for "localhost" that `ca_file` holds), one user from a password file, and a
// Maildir that `deliver` drops messages into; its configuration in a temporary folder, started
// in the foreground and ended with the test. `available()` is false when the program is not
// installed (scripts/setup installs it).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/listening_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

class DovecotServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/dovecot";

  static bool available() { return ::access(kProgram, X_OK) == 0; }

  DovecotServer(std::string username, std::string password)
      : port_(free_port()), username_(std::move(username)), password_(std::move(password)) {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    certified_ = make_localhost_certificate(dir_.path());
    // Mail is never accessed as root: as root the mailbox belongs to "nobody".
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::string internal_user;
    if (uid == 0) {
      if (const passwd* nobody = ::getpwnam("nobody")) {
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
      }
    } else if (const passwd* self = ::getpwuid(uid)) {
      internal_user = self->pw_name;
    }
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir() / sub);
    for (auto& entry : fs::recursive_directory_iterator(dir_.path() / "home")) {
      // Not run as root the files are this user's already; a failed hand-over shows as the
      // server refusing the mailbox.
      (void)::chown(entry.path().c_str(), uid, gid);
    }
    // As above.
    (void)::chown((dir_.path() / "home").c_str(), uid, gid);
    write_file(dir_.path() / "passwd", username_ + ":{PLAIN}" + password_ + "\n");
    fs::permissions(dir_.path() / "passwd", fs::perms::others_read, fs::perm_options::add);
    std::string d = dir_.path().string();
    std::string config =
        "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = " + d +
        "/dovecot.log\nprotocols = imap\nlisten = 127.0.0.1\nssl = required\n"
        "ssl_cert = <" +
        d + "/cert.pem\nssl_key = <" + d +
        "/key.pem\n"
        "auth_mechanisms = plain login\nauth_failure_delay = 0\nfirst_valid_uid = 0\n"
        "mail_location = maildir:~/Maildir\n"
        "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
        "  inet_listener imaps {\n    port = " +
        std::to_string(port_) +
        "\n    ssl = yes\n  }\n}\n"
        "service anvil {\n  chroot =\n}\nservice imap-login {\n  chroot =\n}\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " +
        d +
        "/passwd\n}\n"
        "userdb {\n  driver = static\n  args = uid=" +
        std::to_string(uid) + " gid=" + std::to_string(gid) + " home=" + d + "/home/%u\n}\n";
    if (!internal_user.empty()) {
      config += "default_internal_user = " + internal_user +
                "\ndefault_login_user = " + internal_user + "\n";
    }
    write_file(dir_.path() / "dovecot.conf", config);
    pid_ = spawn({kProgram, "-F", "-c", (dir_.path() / "dovecot.conf").string()}, {},
                 (dir_.path() / "stdout.log").string());
    wait_port_listening(port_, std::chrono::seconds(10));
  }
  ~DovecotServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::seconds(5));
  }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool certified() const { return certified_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  std::string log() const {
    return file_text(dir_.path() / "dovecot.log") + file_text(dir_.path() / "stdout.log");
  }

  // Drops one message (its whole text, headers included) into the user's INBOX as unseen.
  void deliver(const std::string& message) {
    std::string name = std::to_string(++delivered_) + ".test.local";
    write_file(maildir() / "new" / name, message);
    struct stat home {};
    ::stat(maildir().c_str(), &home);
    // As for the mailbox's own files: a failure shows as the message missing from the INBOX.
    (void)::chown((maildir() / "new" / name).c_str(), home.st_uid, home.st_gid);
  }
  // How many messages of the INBOX carry the seen flag.
  std::size_t seen_count() const {
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(maildir() / "cur")) {
      std::string name = entry.path().filename().string();
      auto flags = name.find(":2,");
      if (flags != std::string::npos && name.find('S', flags) != std::string::npos) ++seen;
    }
    return seen;
  }

 private:
  std::filesystem::path maildir() const { return dir_.path() / "home" / username_ / "Maildir"; }

  TestDir dir_;
  std::uint16_t port_;
  std::string username_;
  std::string password_;
  bool certified_ = false;
  pid_t pid_ = -1;
  int delivered_ = 0;
};

}  // namespace velmiros::test_support
