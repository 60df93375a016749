// The app command: the UI in the desktop window program, or in the browser when that program is absent,
// cannot be started or fails at once.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "base/process.h"
#include "client.h"
#include "commands.h"

namespace emberline::cmd {
namespace {

using namespace std::chrono_literals;

/// A window that fails within this time after its start did not start: the browser takes over.
constexpr auto kStartGrace = 3s;

constexpr std::string_view kDesktopName = "emberline-desktop";

/// The path of the running executable; empty when it cannot be found.
std::string SelfPath() {
  try {
    return ExecutablePath();
  } catch (const base::Error&) {
    return "";
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// The desktop program to run: EMBERLINE_DESKTOP ("none" for none), else "emberline-desktop" beside the
/// executable `self` (links resolved) or in lib/emberline under its parent directory; empty when there is
/// none.
std::string DesktopShell(const std::string& self) {
  if (const char* named = std::getenv("EMBERLINE_DESKTOP"); named != nullptr && *named != '\0')
    return std::string_view(named) == "none" ? "" : named;
  if (self.empty()) return "";
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(self, ec);
  if (ec) resolved = self;
  const std::filesystem::path dir = resolved.parent_path();
  for (const std::filesystem::path& candidate :
       {dir / kDesktopName, (dir / ".." / "lib" / "emberline" / kDesktopName).lexically_normal()}) {
    if (IsRegularFile(candidate.string())) return candidate.string();
  }
  return "";
}

/// Starts the program with the arguments, standard input from /dev/null, standard output and standard
/// error on this command's standard error, and EMBERLINE_BIN naming this executable `self` (when known).
/// The process id, or the error of the start.
pid_t StartDesktop(const std::string& program, const std::string& self, std::vector<std::string> args,
                   int& error) {
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    if (!self.empty() && e.starts_with("EMBERLINE_BIN=")) continue;
    env.push_back(std::move(e));
  }
  if (!self.empty()) env.push_back("EMBERLINE_BIN=" + self);
  args.insert(args.begin(), program);
  std::vector<char*> argv = base::CStrings(args);
  std::vector<char*> envp = base::CStrings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = -1;
  error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool Failed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

}  // namespace

int CmdApp(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline app", std::cerr);
    auto data_dir_flag = DataDirFlag(flags);
    const int64_t* port_flag =
        flags.Int("port", 0, "port for a server this starts (default: 4344 or the next free one)");
    ParseFlags(flags, args);
    if (!flags.Args().empty()) {
      std::cerr << "app: unexpected argument " << base::Quote(flags.Args().front()) << "\n";
      throw base::Error(ErrUsage);
    }
    if (*port_flag < 0 || *port_flag > 65535) {
      std::cerr << "app: bad --port " << *port_flag << "\n";
      throw base::Error(ErrUsage);
    }
    const auto port = static_cast<uint16_t>(*port_flag);
    const std::string data_dir = data_dir_flag();

    const std::string self = SelfPath();
    const std::string program = DesktopShell(self);
    if (program.empty()) return OpenUI(data_dir, port, false);

    std::vector<std::string> desktop_args = {"--data-dir", data_dir};
    if (port != 0) {
      const Found server = EnsureServer(base::Context::Background(), data_dir, port, {});
      desktop_args.insert(desktop_args.end(), {"--url", server.base_url});
    }
    int error = 0;
    const pid_t pid = StartDesktop(program, self, desktop_args, error);
    if (pid < 0) {
      std::cerr << "could not start the desktop window (" << base::ErrnoError("start", program, error).what()
                << "); opening the UI in a browser\n";
      return OpenUI(data_dir, port, false);
    }
    const ChildWaiter end(pid);
    if (const std::optional<int> early = end.WaitUntil(std::chrono::steady_clock::now() + kStartGrace)) {
      if (!Failed(*early)) return;
      std::cerr << "the desktop window did not start (" << ExitText(*early)
                << "); opening the UI in a browser\n";
      return OpenUI(data_dir, port, false);
    }
    const int status = end.Wait();
    if (Failed(status)) throw base::Error("desktop window: " + ExitText(status));
  });
}

}  // namespace emberline::cmd
