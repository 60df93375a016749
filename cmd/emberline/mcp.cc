// The mcp command: the MCP tool server on standard input and output over the local server's API, with a
// session cache fed by a passive subscription to the event stream.

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "base/signals.h"
#include "commands.h"
#include "mcp/server.h"
#include "mcp_backend.h"
#include "proc/proc.h"

namespace emberline::cmd {

int CmdMCP(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline mcp", std::cerr);
    auto data_dir = DataDirFlag(flags);
    const int64_t* port =
        flags.Int("port", 0, "port for a server this starts (default: 4344 or the next free one)");
    ParseFlags(flags, args);
    if (!flags.Args().empty()) {
      std::cerr << "mcp: unexpected argument " << base::Quote(flags.Args().front()) << "\n" << std::flush;
      throw base::Error(ErrUsage);
    }
    if (*port < 0 || *port > 65535) {
      std::cerr << "mcp: bad --port " << *port << "\n" << std::flush;
      throw base::Error(ErrUsage);
    }
    const std::string dir = data_dir();
    char cwd[4096];
    mcp::Options o;
    o.backend = std::make_shared<ApiBackend>(dir, static_cast<uint16_t>(*port));
    o.version = std::string(kVersion);
    o.pid = ::getpid();
    o.cwd = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    o.parent = [](int64_t pid) { return proc::Parent(pid); };
    mcp::Server server(std::move(o));
    ::signal(SIGPIPE, SIG_IGN);
    base::SignalContext signals(base::Context::Background(), {SIGINT});
    try {
      server.Serve(signals.ctx(), 0, 1);
    } catch (...) {
      signals.Release();
      throw;
    }
    signals.Release();
  });
}

}  // namespace emberline::cmd
