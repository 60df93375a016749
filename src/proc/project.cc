/*
 * Climbs from a directory to its project root by path text alone: the directory is cleaned once,
 * each step takes the textual parent, and only marker names joined to it reach the `exists`
 * callback. Everything rests on CleanPath, because the loop detects home and the top by comparing
 * strings. One lock spans cache lookup, climb and insertion.
 */
#include "proc/project.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace emberline::proc {
namespace {

constexpr std::array<std::string_view, 4> kMarkers = {".git", ".hg", ".svn", ".jj"};

std::string HomeFromEnv() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

bool StatSucceeds(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The directory part of a cleaned path: "/" for "/a", "." for "a", the path itself for "/" and ".".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Keeping the slash matters for "/a": the prefix "/" cleans to "/", where an empty prefix would
  // clean to ".".
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels only a real name before it. With none left, a relative path keeps it
      // ("../../a" stays) and a rooted one drops it ("/../a" becomes "/a").
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

ProjectOptions WithDefaults(ProjectOptions options) {
  if (!options.home) options.home = HomeFromEnv;
  if (!options.exists) options.exists = StatSucceeds;
  return options;
}

ProjectRoots::ProjectRoots(ProjectOptions options) : options_(WithDefaults(std::move(options))) {}

std::string ProjectRoots::ProjectOf(const std::string& dir) {
  if (dir.empty()) return {};
  std::lock_guard lock(mu_);
  if (const auto it = cache_.find(dir); it != cache_.end()) return it->second;

  // Compare cleaned forms, so a HOME with a trailing slash still keeps the walk out of home.
  std::string home = options_.home();
  // An empty home must stay empty: cleaned, it would be "." and end a relative climb before that
  // directory is probed. CleanPath never returns an empty string, so an empty home matches
  // nothing.
  if (!home.empty()) home = CleanPath(home);
  std::string root = dir;
  std::string p = CleanPath(dir);
  while (p != home) {
    bool marked = false;
    for (const std::string_view marker : kMarkers) {
      // Cleaning turns "//.git" at the root into "/.git", and "./.git" into ".git".
      if (options_.exists(CleanPath(p + "/" + std::string(marker)))) {
        marked = true;
        break;
      }
    }
    if (marked) {
      root = p;
      break;
    }
    std::string q = Parent(p);
    if (q == p) break;  // the file-system root, or "." for a relative path
    p = std::move(q);
  }
  cache_.emplace(dir, root);
  return root;
}

std::string ProjectOf(const std::string& dir) {
  static ProjectRoots roots;
  return roots.ProjectOf(dir);
}

}  // namespace emberline::proc
