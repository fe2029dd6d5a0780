/*
 * Turns a run folder id and a sequence number into 32 characters of text and back: sixteen id
 * bytes, then the number in eight, six bits to a character.
 */
#include "lk/store/run/resume_token.hpp"

namespace lk::store {
namespace {

// A character's index is its value, so value_of must change along with the order here.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

base::FmtResult ResumeToken::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ResumeToken")
      .field("run_folder_id", run_folder_id)
      .field("last_seq", last_seq)
      .finish();
}

std::string encode_resume_token(const ResumeToken& token) {
  std::uint8_t bytes[24];
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = token.run_folder_id[i];
  // Highest byte first: a last_seq of 258 ends in the bytes 1, 2.
  for (std::size_t i = 0; i < 8; ++i)
    bytes[16 + i] = static_cast<std::uint8_t>(token.last_seq >> (56 - 8 * i));
  std::string out;
  out.reserve(32);
  // Three bytes fill four characters exactly, so nothing is padded: 0, 1, 2 give the values 0, 0,
  // 4, 2, written "AAEC".
  for (std::size_t i = 0; i < 24; i += 3) {
    std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  return out;
}

std::optional<ResumeToken> decode_resume_token(std::string_view text) {
  // 24 bytes are exactly 32 characters; no other length, padding or alphabet passes.
  if (text.size() != 32) return std::nullopt;
  std::uint8_t bytes[24];
  for (std::size_t i = 0, o = 0; i < 32; i += 4, o += 3) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = value_of(text[i + k]);
      // Tested before the cast, which would turn -1 into set bits across the whole group.
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    bytes[o] = static_cast<std::uint8_t>(v >> 16);
    bytes[o + 1] = static_cast<std::uint8_t>(v >> 8);
    bytes[o + 2] = static_cast<std::uint8_t>(v);
  }
  ResumeToken t;
  for (std::size_t i = 0; i < 16; ++i) t.run_folder_id[i] = bytes[i];
  // Undoes the encoder's split: final bytes 1, 2 give 1 * 256 + 2 = 258.
  for (std::size_t i = 0; i < 8; ++i) t.last_seq = (t.last_seq << 8) | bytes[16 + i];
  return t;
}

}  // namespace lk::store
