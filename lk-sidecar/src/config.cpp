/*
 * Turns command line text into arguments and arguments into the sidecar's configuration. The
 * splitter works on UTF-16 text and follows the Windows quoting rules; the parser takes arguments
 * already split and stops at the first one it does not know.
 */
#include "lk/sidecar/config.hpp"

#include "lk/base/text.hpp"

namespace lk::sidecar {

Result<SidecarConfig, std::string> parse_command_line(const std::vector<std::string>& args) {
  SidecarConfig cfg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stdio") continue;
    if (a == "--version") {
      cfg.print_version = true;
    } else if (a == "--usbmuxd") {
      // The value is whatever comes next, even if it looks like an option; it is not checked here.
      if (i + 1 >= args.size()) return make_unexpected(std::string("--usbmuxd needs a value"));
      cfg.usbmuxd = args[++i];
    } else {
      return make_unexpected("unknown argument " + base::quoted(a));
    }
  }
  return cfg;
}

std::vector<std::u16string> split_windows_command_line(std::u16string_view line) {
  std::vector<std::u16string> args;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  std::size_t i = 0;
  const std::size_t n = line.size();
  if (n == 0) return args;

  std::u16string cur;
  if (line[0] == u'"') {
    for (i = 1; i < n && line[i] != u'"'; ++i) cur += line[i];
    if (i < n) ++i;  // the closing quote
  } else {
    for (; i < n && !blank(line[i]); ++i) cur += line[i];
  }
  args.push_back(std::move(cur));
  cur.clear();
  while (i < n && blank(line[i])) ++i;

  bool in_quotes = false;
  // Anything after the blanks starts an argument, even a pair of quotes with nothing inside.
  bool started = false;
  while (i < n) {
    const char16_t c = line[i];
    if (blank(c) && !in_quotes) {
      args.push_back(std::move(cur));
      cur.clear();
      started = false;
      while (i < n && blank(line[i])) ++i;
      continue;
    }
    started = true;
    if (c == u'\\') {
      std::size_t count = 0;
      while (i < n && line[i] == u'\\') {
        ++count;
        ++i;
      }
      if (i < n && line[i] == u'"') {
        // Before a quote, each pair of backslashes gives one. Three and a quote give \" as text;
        // two and a quote give one backslash, and the quote is left for the next round to open or
        // close with.
        cur.append(count / 2, u'\\');
        if (count % 2 == 1) {
          cur += u'"';
          ++i;
        }
      } else {
        // With no quote after them, backslashes stand for themselves, as in a\\b.
        cur.append(count, u'\\');
      }
    } else if (c == u'"' && in_quotes) {
      ++i;
      // Inside quotes, a doubled quote is one literal quote and the quoted part goes on: "a""b"
      // gives a"b.
      if (i < n && line[i] == u'"') {
        cur += u'"';
        ++i;
      } else {
        in_quotes = false;
      }
    } else if (c == u'"') {
      in_quotes = true;
      ++i;
    } else {
      cur += c;
      ++i;
    }
  }
  // A quote still open at the end closes there.
  if (started) args.push_back(std::move(cur));
  return args;
}

}  // namespace lk::sidecar
