// A real SMTP server for tests: aiosmtpd (Python) on a free loopback port, with STARTTLS
// required or TLS from the first byte, one login that it checks, and every accepted message
// written to a file; its script, certificate ("localhost", `ca_file`) and messages in a
// temporary folder. `available()` is false when Python's aiosmtpd is missing (scripts/setup
// installs it).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/listening_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

// Runs a Python mail server as a child process and hands its accepted mail to the test through a
// folder. The constructor prepares the certificate, mail folder and script, spawns the server and
// then waits for its port. From there the two sides share only files: the script writes one file
// per message, and messages() and wait_messages() read them back. The destructor stops the child
// before the temporary folder goes away.
class SmtpServer {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  // Having the interpreter is not enough, so a child process tries the import; Python exits with a
  // non-zero status when it fails. Each call starts a new interpreter and may block for up to 20
  // seconds.
  static bool available() {
    if (::access(kPython, X_OK) != 0) return false;
    TestDir probe;
    pid_t pid = spawn({kPython, "-c", "import aiosmtpd.controller"}, {},
                      (probe.path() / "probe.log").string());
    return pid > 0 && wait_exit(pid, std::chrono::seconds(20)) == 0;
  }

  enum class Tls { StartTls, Implicit };

  SmtpServer(Tls tls, std::string username, std::string password) : port_(free_port()) {
    certified_ = make_localhost_certificate(dir_.path());
    // The script opens files in this folder without creating it, and directory_iterator in
    // messages() throws when it is missing, so it must exist before either runs.
    std::filesystem::create_directories(dir_.path() / "mail");
    write_file(dir_.path() / "server.py", kScript);
    // The seven arguments after the script path must keep the order in which kScript unpacks
    // sys.argv[1:8]: port, mode, certificate, key, mail folder, user, password.
    pid_ = spawn(
        {kPython, (dir_.path() / "server.py").string(), std::to_string(port_),
         tls == Tls::Implicit ? "implicit" : "starttls", (dir_.path() / "cert.pem").string(),
         (dir_.path() / "key.pem").string(), (dir_.path() / "mail").string(), username, password},
        {}, (dir_.path() / "server.log").string());
    wait_port_listening(port_, std::chrono::seconds(20));
  }
  ~SmtpServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::seconds(5));
  }
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool certified() const { return certified_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  std::string log() const { return file_text(dir_.path() / "server.log"); }

  // The accepted messages so far, oldest first: the envelope ("from", "to" lines), an empty
  // line, then the message as received.
  std::vector<std::string> messages() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "mail")) {
      // The script writes each message under a .tmp name and renames it to .eml when complete, so
      // skipping other extensions keeps half-written messages out.
      if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    // Directory iteration has no fixed order. The names are counters padded to six digits, so
    // sorting them as text gives the order of arrival: 000009 comes before 000010.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file_text(file));
    return out;
  }
  // Waits up to 10 s for `count` messages.
  std::vector<std::string> wait_messages(std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (messages().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return messages();
  }

 private:
  // Python reads the indentation of this raw string as it stands, so its top-level lines must stay
  // at the left margin. The message counter lives in the process and starts at 0, making the first
  // file 000001.eml.
  static constexpr const char* kScript = R"PY(
import asyncio, os, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

port, mode, cert, key, folder, user, password = sys.argv[1:8]
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
count = [0]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        name = os.path.join(folder, "%06d" % count[0])
        with open(name + ".tmp", "wb") as out:
            out.write(("from " + envelope.mail_from + "\n").encode())
            for rcpt in envelope.rcpt_tos:
                out.write(("to " + rcpt + "\n").encode())
            out.write(b"\n" + envelope.original_content)
        os.rename(name + ".tmp", name + ".eml")
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == user.encode() and auth_data.password == password.encode()
    return AuthResult(success=ok, handled=False)

kwargs = dict(authenticator=authenticator, auth_require_tls=True)
if mode == "implicit":
    controller = Controller(Handler(), hostname="127.0.0.1", port=int(port), ssl_context=context,
                            server_hostname="localhost", server_kwargs=kwargs)
else:
    controller = Controller(Handler(), hostname="127.0.0.1", port=int(port), tls_context=context,
                            require_starttls=True, server_kwargs=kwargs)
controller.start()
print("listening", flush=True)
try:
    while True:
        time.sleep(1)
except KeyboardInterrupt:
    pass
)PY";

  // Declared first, so it exists before the constructor body uses it and is removed last, after
  // the destructor body has waited for the child.
  TestDir dir_;
  std::uint16_t port_;
  bool certified_ = false;
  pid_t pid_ = -1;
};

}  // namespace velmiros::test_support
