/*
 * Writes debug renderings of structs, tuples and sequences, on one line or, in multiline mode,
 * with each entry ending its own line. The builders' punctuation goes through the formatter, which
 * indents by its current depth. In multiline mode the first entry raises that depth and the
 * finishing call lowers it, so a builder left unfinished would shift everything rendered after it.
 */
#include "lk/base/describe.hpp"

namespace lk::base {

FmtResult Formatter::write(std::string_view piece) {
  if (!multiline_) {
    if (!sink_.write(piece)) return make_unexpected(FmtError{});
    return {};
  }
  // Indent each line as it starts, so nested renderings need not know their depth.
  std::string pad(static_cast<std::size_t>(depth_) * 4, ' ');
  while (!piece.empty()) {
    // Padding waits for a line's first character, so blank lines get no trailing spaces and a
    // dedent made after a newline still applies to the closing bracket.
    if (line_start_ && piece.front() != '\n') {
      if (!pad.empty() && !sink_.write(pad)) return make_unexpected(FmtError{});
      line_start_ = false;
    }
    std::size_t nl = piece.find('\n');
    std::string_view chunk = nl == std::string_view::npos ? piece : piece.substr(0, nl + 1);
    if (!sink_.write(chunk)) return make_unexpected(FmtError{});
    if (nl != std::string_view::npos) line_start_ = true;
    piece.remove_prefix(chunk.size());
  }
  return {};
}

void DebugStruct::open_field(std::string_view name) {
  if (f_.multiline()) {
    if (!any_) {
      put(" {\n");
      f_.indent();
    }
  } else {
    put(any_ ? ", " : " { ");
  }
  any_ = true;
  put(name);
  put(": ");
}

void DebugStruct::close_field() {
  if (f_.multiline()) put(",\n");
}

FmtResult DebugStruct::finish() {
  // Without fields no brace was opened, so none is closed.
  if (any_) {
    if (f_.multiline()) {
      f_.dedent();
      put("}");
    } else {
      put(" }");
    }
  }
  return result_;
}

FmtResult DebugStruct::finish_non_exhaustive() {
  if (f_.multiline()) {
    // With no fields the brace is still unopened; the indent here balances the dedent below.
    if (!any_) {
      put(" {\n");
      f_.indent();
    }
    put("..\n");
    f_.dedent();
    put("}");
  } else {
    put(any_ ? ", .. }" : " { .. }");
  }
  return result_;
}

void DebugTuple::open_item() {
  if (f_.multiline()) {
    if (!any_) {
      put("(\n");
      f_.indent();
    }
  } else {
    put(any_ ? ", " : "(");
  }
  any_ = true;
}

void DebugTuple::close_item() {
  if (f_.multiline()) put(",\n");
}

FmtResult DebugTuple::finish() {
  if (any_) {
    if (f_.multiline()) f_.dedent();
    // An empty tuple writes parentheses only when it has no name.
    put(")");
  } else if (name_.empty()) {
    put("()");
  }
  return result_;
}

void DebugSeq::open_item() {
  if (f_.multiline()) {
    if (!any_) {
      put("\n");
      f_.indent();
    }
  } else if (any_) {
    put(", ");
  }
  any_ = true;
}

void DebugSeq::close_item() {
  if (f_.multiline()) put(",\n");
}

FmtResult DebugSeq::finish() {
  // An empty sequence never indented, so it must not dedent.
  if (any_ && f_.multiline()) f_.dedent();
  char c[2] = {close_, 0};
  put(c);
  return result_;
}

FmtResult describe_text(Formatter& f, std::string_view text) {
  std::string out = "\"";
  append_escaped_debug(out, text);
  out += '"';
  return f.write(out);
}

FmtResult describe_f64(Formatter& f, double v) {
  std::string out;
  append_debug_double(out, v);
  return f.write(out);
}

}  // namespace lk::base
