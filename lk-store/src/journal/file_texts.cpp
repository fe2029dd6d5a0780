/*
 * Holds the texts kept per file (paths, digests, times) in little memory while giving back exactly
 * the text that was put in. DigestText and TimeText share CompactText, whose raw bytes hold either
 * a packed value or a pointer to a string on the heap, as state_ tells. Their assign packs a text
 * only when unpacking would spell it the same, and otherwise keeps the string. PathText either
 * owns its bytes or borrows them from elsewhere, and copying or moving a borrowed one makes an
 * owned copy.
 */
#include "lk/store/journal/file_texts.hpp"

#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "lk/base/time.hpp"
#include "lk/store/journal/record.hpp"

namespace lk::store {

namespace {

constexpr char kDigestDigits[] = "0123456789abcdef";

int digest_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the journal's form
}

// An absent text prints without quotes, which tells it from an empty one, printed as "".
std::ostream& print_text_or_none(std::ostream& os, const std::optional<std::string>& text) {
  if (!text) return os << "(none)";
  return os << '"' << *text << '"';
}

}  // namespace

// ---- CompactText

namespace detail {

namespace {

// Meaningful only in the Text state. The pointer is copied out because a byte array need not be
// aligned for one.
template <std::size_t N>
std::string* heap_text_at(const std::array<std::uint8_t, N>& raw) {
  std::string* p = nullptr;
  std::memcpy(&p, raw.data(), sizeof p);
  return p;
}

}  // namespace

// A text gets a string of its own here; copying the raw bytes alone would leave two objects owning
// one pointer.
template <std::size_t N>
CompactText<N>::CompactText(const CompactText& other) {
  if (other.state_ == State::Text) {
    set_text(other.other_text());
  } else {
    raw_ = other.raw_;
    state_ = other.state_;
  }
}

template <std::size_t N>
CompactText<N>& CompactText<N>::operator=(const CompactText& other) {
  if (this != &other) {
    // The copy, which may throw, is made before anything is released, so a failed allocation
    // leaves the old value in place.
    CompactText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <std::size_t N>
CompactText<N>& CompactText<N>::operator=(CompactText&& other) noexcept {
  if (this != &other) {
    release();
    raw_ = other.raw_;
    state_ = other.state_;
    // The string, if there was one, belongs to this object now; left in the Text state, the source
    // would free it too.
    other.state_ = State::None;
  }
  return *this;
}

template <std::size_t N>
void CompactText<N>::set_compact(const std::array<std::uint8_t, N>& raw) {
  // Must come before raw_ is overwritten, or the pointer to an old string would be lost.
  release();
  raw_ = raw;
  state_ = State::Compact;
}

template <std::size_t N>
void CompactText<N>::set_text(std::string_view text) {
  // The pointer is stored in the raw bytes, so they must have room for it; N = 8 just fits a
  // 64-bit one.
  static_assert(N >= sizeof(std::string*));
  // Made before the old text goes, which `text` may view.
  auto* p = new std::string(text);
  release();
  std::memcpy(raw_.data(), &p, sizeof p);
  state_ = State::Text;
}

template <std::size_t N>
void CompactText<N>::release() {
  if (state_ == State::Text) delete heap_text_at(raw_);
  // The raw bytes stay as they were, so a stale pointer may remain in them; only state_ keeps it
  // from being used or freed again.
  state_ = State::None;
}

template <std::size_t N>
const std::string& CompactText<N>::other_text() const {
  return *heap_text_at(raw_);
}

// The member templates are defined in this source file, so each size in use is instantiated here:
// 32 bytes for a digest, 8 for a time.
template class CompactText<32>;
template class CompactText<8>;

}  // namespace detail

// A run keeps one of each per file: the shared base adds nothing to them.
static_assert(sizeof(DigestText) == sizeof(DigestText::Bytes) + 1);
static_assert(sizeof(TimeText) == sizeof(std::int64_t) + 1);

// ---- PathText

PathText::PathText(PathText&& other) noexcept {
  if (other.owned_) {
    data_ = other.data_;
    size_ = other.size_;
    owned_ = true;
    // The source becomes an empty text that owns nothing, so its release does not free the bytes
    // taken over.
    other.data_ = "";
    other.size_ = 0;
    other.owned_ = false;
  } else {
    // A borrowed view dies with its node; the new object holds its own bytes.
    assign(other.view());
  }
}

PathText& PathText::operator=(const PathText& other) {
  if (this != &other) assign(other.view());
  return *this;
}

PathText& PathText::operator=(PathText&& other) noexcept {
  if (this == &other) return *this;
  // Only owned bytes can be taken over. A borrowed source is copied and goes on borrowing.
  if (!other.owned_) {
    assign(other.view());
    return *this;
  }
  release();
  data_ = other.data_;
  size_ = other.size_;
  owned_ = true;
  other.data_ = "";
  other.size_ = 0;
  other.owned_ = false;
  return *this;
}

PathText& PathText::operator=(std::string_view text) {
  assign(text);
  return *this;
}

void PathText::assign(std::string_view text) {
  // Journal lines are bounded far below this; a longer text would be a fault of ours.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("PathText: path too long");
  // The copy is made before release because `text` may view this object's own bytes. An empty text
  // allocates nothing and ends as the unowned "" that release sets.
  char* bytes = text.empty() ? nullptr : new char[text.size()];
  if (bytes != nullptr) std::memcpy(bytes, text.data(), text.size());
  release();
  if (bytes == nullptr) return;
  data_ = bytes;
  size_ = static_cast<std::uint32_t>(text.size());
  owned_ = true;
}

void PathText::release() {
  if (owned_) delete[] data_;
  // A literal, never freed: owned_ alone decides whether data_ goes to delete[].
  data_ = "";
  size_ = 0;
  owned_ = false;
}

// Takes the bytes without copying, so they must outlive this view and must not be this object's
// own, which release frees first. The size must fit in 32 bits.
void PathText::borrow(const char* data, std::size_t size) {
  release();
  data_ = size == 0 ? "" : data;
  size_ = static_cast<std::uint32_t>(size);
}

std::ostream& operator<<(std::ostream& os, const PathText& p) {
  return os << '"' << p.view() << '"';
}

base::FmtResult PathText::describe(base::Formatter& f) const {
  return base::describe_to(f, std::string(view()));
}

// ---- DigestText

DigestText::DigestText(const std::optional<std::string>& text) {
  if (text) assign(*text);
}

DigestText& DigestText::operator=(std::string_view text) {
  assign(text);
  return *this;
}

DigestText& DigestText::operator=(std::nullopt_t) {
  release();
  return *this;
}

// Packs 64 lower-case hex digits into 32 bytes, two digits to a byte: "3a" gives 3 << 4 | 10 =
// 0x3a. A text of another length, or with another character such as the "A" of "3A", is kept as it
// is, since unpacking could not give it back.
void DigestText::assign(std::string_view text) {
  Bytes digest{};
  bool spelled = text.size() == 64;
  for (std::size_t i = 0; spelled && i < 32; ++i) {
    const int hi = digest_digit_value(text[2 * i]);
    const int lo = digest_digit_value(text[2 * i + 1]);
    // The byte written next is then meaningless, but the loop ends and the digest is dropped for
    // the text.
    if (hi < 0 || lo < 0) spelled = false;
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (spelled) {
    set_compact(digest);
    return;
  }
  set_text(text);
}

std::string DigestText::operator*() const {
  switch (state_) {
    case State::Compact: {
      std::string out(64, '0');
      for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = kDigestDigits[raw_[i] >> 4];
        out[2 * i + 1] = kDigestDigits[raw_[i] & 0xf];
      }
      return out;
    }
    case State::Text:
      return other_text();
    case State::None:
      break;
  }
  // An absent digest reads as an empty string; has_value tells it from a text that is empty.
  return {};
}

std::string DigestText::value_or(std::string_view other) const {
  return has_value() ? **this : std::string(other);
}

std::optional<std::string> DigestText::text() const {
  if (!has_value()) return std::nullopt;
  return **this;
}

bool operator==(const DigestText& a, const DigestText& b) {
  // Comparing states first is enough because assign gives a text one form only: the same digest is
  // never packed in one object and kept as text in another.
  if (a.state_ != b.state_) return false;
  switch (a.state_) {
    case DigestText::State::Compact:
      return a.raw_ == b.raw_;
    case DigestText::State::Text:
      return a.other_text() == b.other_text();
    case DigestText::State::None:
      break;
  }
  return true;
}

bool operator==(const DigestText& a, std::string_view text) {
  switch (a.state_) {
    case DigestText::State::Compact:
      // Compared digit by digit, without building the 64-character string. Upper-case digits do
      // not match.
      if (text.size() != 64) return false;
      for (std::size_t i = 0; i < 32; ++i)
        if (text[2 * i] != kDigestDigits[a.raw_[i] >> 4] ||
            text[2 * i + 1] != kDigestDigits[a.raw_[i] & 0xf])
          return false;
      return true;
    case DigestText::State::Text:
      return a.other_text() == text;
    case DigestText::State::None:
      break;
  }
  // An absent digest equals no text, not even an empty one.
  return false;
}

std::ostream& operator<<(std::ostream& os, const DigestText& d) {
  return print_text_or_none(os, d.text());
}

base::FmtResult DigestText::describe(base::Formatter& f) const {
  return base::describe_to(f, text());
}

// ---- TimeText

TimeText::TimeText(const std::optional<std::string>& text) {
  if (text) assign(*text);
}

TimeText& TimeText::operator=(std::string_view text) {
  assign(text);
  return *this;
}

TimeText& TimeText::operator=(std::nullopt_t) {
  release();
  return *this;
}

void TimeText::assign(std::string_view text) {
  // Held as a time only when the journal's own rendering of that time is this very text.
  if (auto parsed = base::parse_timestamp(text);
      parsed && parsed->intervals <= static_cast<std::uint64_t>(INT64_MAX)) {
    // The bound checked above keeps the unsigned count from turning negative here.
    const auto t = static_cast<std::int64_t>(parsed->intervals);
    if (auto back = journal_time_text(t); back && *back == text) {
      std::array<std::uint8_t, 8> raw{};
      // Stored in the machine's own byte order, which time() reads back the same way.
      std::memcpy(raw.data(), &t, sizeof t);
      set_compact(raw);
      return;
    }
  }
  set_text(text);
}

// Only for the Compact state; in the Text state these bytes hold a pointer.
std::int64_t TimeText::time() const {
  std::int64_t t = 0;
  std::memcpy(&t, raw_.data(), sizeof t);
  return t;
}

std::string TimeText::operator*() const {
  switch (state_) {
    case State::Compact:
      return journal_time_text(time()).value_or(std::string());
    case State::Text:
      return other_text();
    case State::None:
      break;
  }
  return {};
}

std::string TimeText::value_or(std::string_view other) const {
  return has_value() ? **this : std::string(other);
}

std::optional<std::string> TimeText::text() const {
  if (!has_value()) return std::nullopt;
  return **this;
}

std::optional<std::int64_t> TimeText::file_time() const {
  // A text that was not packed gives no time, even one that parses but is spelled otherwise than
  // the journal would.
  if (state_ != State::Compact) return std::nullopt;
  return time();
}

bool operator==(const TimeText& a, const TimeText& b) {
  // As with digests, assign packs or keeps a given text the same way each time, so differing
  // states mean differing texts.
  if (a.state_ != b.state_) return false;
  switch (a.state_) {
    case TimeText::State::Compact:
      return a.time() == b.time();
    case TimeText::State::Text:
      return a.other_text() == b.other_text();
    case TimeText::State::None:
      break;
  }
  return true;
}

bool operator==(const TimeText& a, std::string_view text) {
  switch (a.state_) {
    case TimeText::State::Compact:
      // The time is rendered again for this, so the comparison is of spelling, not of the moment
      // meant.
      return journal_time_text(a.time()) == text;
    case TimeText::State::Text:
      return a.other_text() == text;
    case TimeText::State::None:
      break;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const TimeText& t) {
  return print_text_or_none(os, t.text());
}

base::FmtResult TimeText::describe(base::Formatter& f) const {
  return base::describe_to(f, text());
}

}  // namespace lk::store
