// The open command: find or start the server, print its address and open it in the browser.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <iostream>
#include <thread>

#include "base/flags.h"
#include "base/process.h"
#include "client.h"
#include "commands.h"

// Finds or starts the server, prints its address on standard output and, unless told not to,
// passes it to xdg-open. CmdOpen checks the flags before OpenUI touches a server. The address is
// printed before the browser is tried, so a failed launch costs only a message on standard error
// and the command still succeeds.
extern char** environ;

namespace emberline::cmd {

void OpenBrowser(const std::string& address) {
  const std::string program = base::LookPath("xdg-open");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets /dev/null for all three standard streams, so its output cannot mix with the
  // command's.
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (err != 0) throw base::ErrnoError("start", program, err);
  // Reaps the child without making the caller wait for it; otherwise it would stay a zombie for as
  // long as this process lives.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void OpenUI(const std::string& data_dir, uint16_t port, bool no_browser) {
  std::function<void(std::string_view)> progress;
  // Progress goes to standard error, leaving the address on standard output for scripts.
  if (no_browser)
    progress = [](std::string_view text) { std::cerr << "status: " << text << "\n" << std::flush; };
  const Found server = EnsureServer(base::Context::Background(), data_dir, port, progress);
  std::cout << server.base_url << "\n" << std::flush;
  if (no_browser) return;
  try {
    OpenBrowser(server.base_url);
  } catch (const std::exception& e) {
    std::cerr << "could not open a browser (" << e.what() << "); open " << server.base_url << " yourself\n"
              << std::flush;
  }
}

int CmdOpen(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline open", std::cerr);
    auto data_dir = DataDirFlag(flags);
    const int64_t* port =
        flags.Int("port", 0, "port for a server this starts (default: 4344 or the next free one)");
    const bool* no_browser = flags.Bool("no-browser", false, "print the URL instead of opening a browser");
    ParseFlags(flags, args);
    // Checked before the cast to uint16_t, which would turn 65536 into 0, the default.
    if (*port < 0 || *port > 65535) {
      std::cerr << "open: bad --port " << *port << "\n";
      throw base::Error(ErrUsage);
    }
    OpenUI(data_dir(), static_cast<uint16_t>(*port), *no_browser);
  });
}

}  // namespace emberline::cmd
