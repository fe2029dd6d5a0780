// Shell commands for the end-to-end tests that set up volumes and mounts around the program.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace e2e {

// A shell command's exit status; what it printed, in `out` when given.
inline int shell(const std::string& command, std::string* out = nullptr) {
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return -1;
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
  const int status = ::pclose(f);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (out != nullptr) *out = text;
  return status;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace e2e
