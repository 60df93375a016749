#pragma once
// The table of the six tools: names, titles, descriptions, input schemas and bodies. Built once, then
// only read; thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "mcp/server.h"

namespace emberline::mcp {

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  base::Json schema;
  bool read_only = false;
  std::function<base::Json(Server&, const base::Context&, std::string_view)> run;
};

/// The "initialize" instructions text.
extern const std::string_view kInstructions;

/// The tool of that name; null when there is none.
[[nodiscard]] const Tool* FindTool(std::string_view name);
/// The "tools/list" result: {"tools": [...]} in registration order.
[[nodiscard]] base::Json ToolList();

}  // namespace emberline::mcp
