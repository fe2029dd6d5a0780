/*
 * Writes, reads and judges the lease lines by which a run's lock file tells who holds it. A claim
 * becomes one line of text with lease_line_text and comes back through parse_lease_line; the last
 * whole line of the file is the one that counts. judge_lease weighs that line and the file's age
 * to say whether another holder is live. LeaseKeeper keeps its own claim young from a thread that
 * writes the line again at an interval, and shares the outcome with the holder under one mutex.
 */
#include "lk/store/run/lease.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "lk/base/log.hpp"
#include "lk/base/platform.hpp"
#include "lk/base/thread.hpp"
#include "lk/base/time.hpp"
#include "lk/store/journal/record.hpp"
#include "run/host_name.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace lk::store {

namespace {

// Every line is far shorter: a tail this long always holds the last whole one.
constexpr std::size_t kTailBytes = 2048;
// The claims of takers that meet at one moment; a file that grew more is not read further.
constexpr std::size_t kClaimBytes = 64 * 1024;
constexpr std::size_t kHostMax = 64;
constexpr std::size_t kRunIdMax = 200;

// One token: no space, no line break, nothing a reader could take for either.
std::string token_of(std::string_view text, std::size_t max, std::string_view empty) {
  // The limit counts bytes, and each byte outside the plain set becomes one underscore: "my pc"
  // gives "my_pc", and a two-byte UTF-8 letter gives "__".
  std::string out;
  for (char c : text.substr(0, max)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_' || c == ':';
    out.push_back(plain ? c : '_');
  }
  return out.empty() ? std::string(empty) : out;
}

std::uint64_t process_id() {
#ifdef _WIN32
  return static_cast<std::uint64_t>(::_getpid());
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

std::string fresh_nonce() {
  auto r = base::random_u64();
  // Without the random source, this moment and this process still tell the claim apart.
  const std::uint64_t v = r ? *r : base::SystemTime::now().intervals ^ (process_id() << 40);
  // Sixteen digits fit the 32 characters that lease_line_text keeps, so the nonce read back equals
  // the one held.
  return fmt::format("{:016x}", v);
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole token must be the number: "12x" stops at the "x" and is refused, as is a value too
  // large for T.
  return ec == std::errc() && p == text.data() + text.size();
}

// Splits off the text up to the next space.
std::optional<std::string_view> next_token(std::string_view& rest) {
  const auto space = rest.find(' ');
  // A token counts only with a space after it, so the last field of a line is never taken here and
  // stays in `rest`.
  if (space == std::string_view::npos) return std::nullopt;
  auto token = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  if (token.empty()) return std::nullopt;
  return token;
}

// Accepts a line that starts with one or more digits and then a space; what follows the space is
// not looked at.
bool is_legacy_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(space),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A single read may bring less than asked, so this goes on until `max` bytes or the end of the
// file; a shorter result means the end was reached, not a failure.
Result<std::string, IoError> read_range(FsReader& reader, std::uint64_t offset, std::size_t max) {
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    auto n = reader.read_at(
        offset + got,
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + got, max - got));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return make_unexpected(std::move(n.error()));
    }
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

// Gives for example "lease pc 1f 4242 <start> <nonce> <run id>", with the view in hex and the
// process id in decimal. An empty run id leaves a space at the end of the line, which
// parse_lease_line needs to find the end of the nonce.
std::string lease_line_text(const LeaseLine& lease) {
  return fmt::format("lease {} {:x} {} {} {} {}\n", token_of(lease.host, kHostMax, "unknown"),
                     lease.view, lease.pid, token_of(lease.start, 40, "-"),
                     token_of(lease.nonce, 32, "-"), token_of(lease.run_id, kRunIdMax, ""));
}

std::optional<LeaseLine> parse_lease_line(std::string_view line) {
  std::string_view rest = line;
  LeaseLine out;
  auto word = next_token(rest);
  if (!word || *word != "lease") return std::nullopt;
  auto host = next_token(rest);
  auto view = next_token(rest);
  auto pid = next_token(rest);
  auto start = next_token(rest);
  auto nonce = next_token(rest);
  if (!host || !view || !pid || !start || !nonce) return std::nullopt;
  if (!parse_number(*view, out.view, 16) || !parse_number(*pid, out.pid, 10)) return std::nullopt;
  // The run id is whatever is left: it may be empty, but a further space means that the line has
  // another shape.
  if (rest.find_first_of(" \n\r") != std::string_view::npos) return std::nullopt;
  out.host = std::string(*host);
  out.start = std::string(*start);
  out.nonce = std::string(*nonce);
  out.run_id = std::string(rest);
  return out;
}

// The host goes through token_of here already, so that judge_lease can compare it with a host read
// back from a file. Each call draws a new nonce, so a claim must be made once and kept.
LeaseLine own_lease(std::uint64_t view, std::string_view run_id) {
  LeaseLine out;
  out.host = token_of(host_name().value_or(""), kHostMax, "unknown");
  out.view = view;
  out.pid = process_id();
  out.start =
      journal_time_text(static_cast<std::int64_t>(base::SystemTime::now().intervals)).value_or("-");
  out.nonce = fresh_nonce();
  out.run_id = token_of(run_id, kRunIdMax, "");
  return out;
}

// Answers none when there is no lock file. Otherwise only the tail is read, and `last` tells what
// kind of line ends the file.
Result<std::optional<LockContent>, IoError> read_lock_content(const StoreFs& fs,
                                                              const Path& lock_file) {
  auto reader = fs.open(lock_file);
  if (!reader) {
    if (classify_io_error(reader.error()) == IoClass::NotFound) return std::nullopt;
    return make_unexpected(std::move(reader.error()));
  }
  auto size = (*reader)->size();
  if (!size) return make_unexpected(std::move(size.error()));
  LockContent out;
  out.size = *size;
  // A file of 5000 bytes is read from 2952 on; one of 2048 bytes or less is read from its start.
  const std::uint64_t from = *size > kTailBytes ? *size - kTailBytes : 0;
  auto tail = read_range(**reader, from, kTailBytes);
  if (!tail) return make_unexpected(std::move(tail.error()));
  std::string_view text = *tail;
  if (text.empty()) return out;
  out.last = LockContent::Last::Other;
  // Only whole lines count.
  const auto end = text.rfind('\n');
  if (end == std::string_view::npos) return out;
  text = text.substr(0, end);
  const auto begin = text.rfind('\n');
  // With no line break before it, the line began ahead of the tail and its start is cut off, so it
  // stays Other.
  if (begin == std::string_view::npos && from > 0) return out;
  const std::string_view line = begin == std::string_view::npos ? text : text.substr(begin + 1);
  if (auto lease = parse_lease_line(line)) {
    out.last = LockContent::Last::Lease;
    out.lease = std::move(*lease);
  } else if (is_legacy_line(line)) {
    out.last = LockContent::Last::Legacy;
  }
  return out;
}

// The offset should be at the start of a line, or the first claim is lost. Lines that are no lease
// are passed over, and so is a last line without its line break; the claims keep the order of the
// file.
Result<std::vector<LeaseLine>, IoError> read_claims_from(const StoreFs& fs, const Path& lock_file,
                                                         std::uint64_t offset) {
  auto reader = fs.open(lock_file);
  if (!reader) return make_unexpected(std::move(reader.error()));
  auto text = read_range(**reader, offset, kClaimBytes);
  if (!text) return make_unexpected(std::move(text.error()));
  std::vector<LeaseLine> out;
  std::string_view rest = *text;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    if (auto lease = parse_lease_line(rest.substr(0, end))) out.push_back(std::move(*lease));
    rest.remove_prefix(end + 1);
  }
  return out;
}

// Measures the age by the file system's own clock, since this computer's may differ: a small file
// made beside the lock gives the present time, and the lock's modification time is taken from it.
Result<std::chrono::milliseconds, IoError> lock_file_age(const StoreFs& fs, const Path& lock_file) {
  const Path clock = lock_file.parent_path() / ("lease-clock." + fresh_nonce());
  auto made = fs.create(clock);
  if (!made) return make_unexpected(std::move(made.error()));
  struct Removes {
    const StoreFs& fs;
    const Path& path;
    ~Removes() { (void)fs.remove_file(path); }
  } removes{fs, clock};
  // Written, so that the share stamps it with its own time.
  if (auto w = (*made)->write_all(std::string_view("t")); !w) return make_unexpected(w.error());
  if (auto f = (*made)->flush(); !f) return make_unexpected(std::move(f.error()));
  std::optional<base::SystemTime> now = (*made)->last_written();
  // The writer is let go before the file is looked at by name and before `removes` deletes it.
  made->reset();
  if (!now) {
    auto st = fs.stat(clock);
    if (!st) return make_unexpected(std::move(st.error()));
    if (*st) now = (*st)->modified;
  }
  // Looked at after the clock was read: a renewal meanwhile can only make it younger.
  auto lock = fs.stat(lock_file);
  if (!lock) return make_unexpected(std::move(lock.error()));
  if (!*lock)
    return make_unexpected(IoError::custom(IoErrorKind::NotFound, "the lock file is gone"));
  const auto written = (*lock)->modified;
  if (!now || !written) {
    return make_unexpected(
        IoError::custom(IoErrorKind::Unsupported, "the share tells no modification time"));
  }
  // A lock renewed after the clock file was written has age zero, never a negative one.
  if (written->intervals >= now->intervals) return std::chrono::milliseconds(0);
  // An interval is 100 ns, so 25,000 of them make 2 ms.
  return std::chrono::milliseconds((now->intervals - written->intervals) / 10'000);
}

Result<LeaseState, IoError> judge_lease(const StoreFs& fs, const Path& lock_file,
                                        std::uint64_t view, std::optional<LockContent>* content) {
  auto read = read_lock_content(fs, lock_file);
  if (!read) return make_unexpected(std::move(read.error()));
  // Filled before any verdict, so the caller has what was read even when the answer is None.
  if (content != nullptr) *content = *read;
  if (!*read) return LeaseState::None;
  const LockContent& c = **read;
  // An empty file is a taker's that has not claimed it yet: takers decide among themselves by
  // the first claim in the file (open_lock_writer).
  if (c.last != LockContent::Last::Lease) return LeaseState::None;
  const LeaseLine mine = own_lease(view, "");
  // A lease from this same host and view does not stand in the way, whatever its age or process
  // id.
  if (c.lease->host == mine.host && c.lease->view == view) return LeaseState::None;
  auto age = lock_file_age(fs, lock_file);
  if (!age) {
    // The lock file went away after it was read, so nobody holds it.
    if (classify_io_error(age.error()) == IoClass::NotFound) return LeaseState::None;
    LK_DEBUG("lk_store::lease", "the age of a lease could not be told; it counts as live",
             {"error", age.error().display()});
    return LeaseState::Live;
  }
  return *age > kLeaseBound ? LeaseState::Dead : LeaseState::Live;
}

// The file system and the writer are kept by pointer and must outlive the keeper. The thread
// starts in the body, once the members it uses are set; when it cannot start, the lease counts as
// lost at once.
LeaseKeeper::LeaseKeeper(const StoreFs& fs, Path lock_file, FsWriter& writer, LeaseLine claim,
                         std::chrono::milliseconds every)
    : fs_(&fs),
      lock_file_(std::move(lock_file)),
      writer_(&writer),
      claim_(std::move(claim)),
      every_(every),
      last_renewed_(std::chrono::steady_clock::now()) {
  auto t = base::spawn_named("lk-lease", [this] { run(); });
  if (t) {
    thread_ = std::move(*t);
  } else {
    lost_ = "the lease could not be renewed: no thread: " + t.error().message();
  }
}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which run() needs to see `stop_` and leave; a renewal under way is
  // waited for.
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> LeaseKeeper::lost() const {
  std::lock_guard<std::mutex> g(mu_);
  if (lost_) return lost_;
  // Half the bound, so the holder learns of the trouble before judge_lease elsewhere would call
  // the lease dead. Unlike `lost_`, this answer passes when a later renewal succeeds.
  if (std::chrono::steady_clock::now() - last_renewed_ > kLeaseBound / 2)
    return std::string("the share did not take the lease's renewal in time");
  return std::nullopt;
}

std::uint64_t LeaseKeeper::renewals() const {
  std::lock_guard<std::mutex> g(mu_);
  return renewals_;
}

// `count` is the total since the keeper was made, not a number of further renewals. True may also
// mean that the lease is lost, so the caller must ask lost() as well.
bool LeaseKeeper::wait_renewed_or_lost(std::uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return renewed_.wait_for(g, timeout, [&] { return renewals_ >= count || lost_.has_value(); });
}

// Waits a full interval before the first renewal, and ends for good once the lease is lost.
void LeaseKeeper::run() {
  std::unique_lock<std::mutex> g(mu_);
  while (!stop_ && !lost_) {
    if (wake_.wait_for(g, every_, [this] { return stop_; })) break;
    // Released because renew() takes the mutex itself and does slow file work, during which lost()
    // must still answer.
    g.unlock();
    renew();
    g.lock();
  }
}

void LeaseKeeper::renew() {
  std::optional<std::string> why;
  // Read by its name, which the holder may be moving with its folder right now: what cannot be
  // read is left to the holder's own checks of its lock, and the renewal goes to the file held.
  auto content = read_lock_content(*fs_, lock_file_);
  // The nonce tells claims apart even when host and process id agree. On a foreign claim nothing
  // is written, so the other's line stays last in the file.
  if (content && *content && (*content)->last == LockContent::Last::Lease &&
      (*content)->lease->nonce != claim_.nonce) {
    why = "another program claimed the run's lock";
  } else if (auto w = writer_->write_all(std::string_view(lease_line_text(claim_))); !w) {
    why = "the lease could not be renewed: " + w.error().display();
  } else if (auto f = writer_->flush(); !f) {
    why = "the lease could not be renewed: " + f.error().display();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (why) {
      // The first reason is the one kept.
      if (!lost_) lost_ = std::move(why);
    } else {
      ++renewals_;
      last_renewed_ = std::chrono::steady_clock::now();
    }
  }
  // Told on success and on loss alike, as wait_renewed_or_lost waits for either.
  renewed_.notify_all();
}

}  // namespace lk::store
