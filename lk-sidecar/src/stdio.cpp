#include "lk/sidecar/stdio.hpp"

#include <algorithm>
#include <cstring>

#include "lk/base/platform.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/sync.hpp"
#include "lk/base/thread.hpp"
#include "process_os.hpp"

namespace lk::sidecar {

using base::DebugStruct;
using base::FmtResult;
using base::Formatter;

namespace {
constexpr std::size_t kBufferSize = 65536;

// While lines stream in (at least kStreamLines within kStreamWindow), the writer, once it has
// emptied the queue and flushed, first waits this long without asking to be woken, so a steady
// stream costs its producers no wake-up calls; then it sleeps until a push wakes it. It also
// waits this long once before taking fewer than kBatchLines, so it takes a stream in batches.
// Answers to a host that waits for each one never come that fast, so they never wait for this.
constexpr auto kWriterLinger = std::chrono::microseconds(50);
constexpr auto kStreamWindow = std::chrono::microseconds(100);
constexpr std::size_t kStreamLines = 32;
constexpr std::size_t kBatchLines = 256;
// A line this large is moved into the queue rather than copied under the lock.
constexpr std::size_t kBigLine = 16384;
// A producer's rendering buffer, and the writer's, keep no more than this between lines.
constexpr std::size_t kKeptLineCapacity = 16384;
// The writer's batch buffers always keep this much memory, and more for this long after a
// batch last needed it.
constexpr std::size_t kKeptBatchText = std::size_t{1} << 20;
constexpr std::size_t kKeptBatchLines = 16384;
constexpr auto kKeepBurstMemory = std::chrono::seconds(1);
// Replaced progress lines are squeezed out once they outnumber or outweigh the waiting lines
// and pass these floors.
constexpr std::size_t kGoneLinesFloor = 64;
constexpr std::size_t kGoneBytesFloor = 65536;

std::optional<std::string> progress_key(const Outgoing& item) {
  const EventItem* e = item.as_event();
  if (!e || e->event.kind() != EventKind::BackupProgress) return std::nullopt;
  return e->run_id ? "+" + *e->run_id : std::string("-");
}

// The queue's lock is held for a few pointer moves; a thread that finds it
// taken spins a moment before it sleeps, since sleeping and being woken costs
// far more than the wait.
void lock_spinning(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 100; ++i) {
    if (lk.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lk.lock();
}

// The time text of the current millisecond, formatted once per millisecond.
class TimestampCache {
 public:
  std::string_view now() {
    base::SystemTime t = base::SystemTime::now();
    std::uint64_t ms = t.intervals / 10'000;
    if (text_.empty() || ms != ms_) {
      text_ = base::format_timestamp(t);
      ms_ = ms;
    }
    return text_;
  }

 private:
  std::uint64_t ms_ = 0;
  std::string text_;
};

bool is_sheddable_log(const Outgoing& item) {
  const EventItem* e = item.as_event();
  if (!e) return false;
  const LogRecord* r = e->event.get<LogRecord>();
  return r && (r->level == base::log::Level::Debug || r->level == base::log::Level::Trace);
}
}  // namespace

// ---- Responses and lines
// ------------------------------------------------------------------

FmtResult Response::describe(Formatter& f) const {
  DebugStruct s(f, "Response");
  s.field("id", id);
  if (const auto* r = std::get_if<base::Json>(&body))
    s.field("body", base::DescribeWith{[&](Formatter& g) {
              return base::DebugTuple(g, "Result").field(*r).finish();
            }});
  else
    s.field("body", base::DescribeWith{[&](Formatter& g) {
              return base::DebugTuple(g, "Error").field(std::get<ErrorBody>(body)).finish();
            }});
  return s.finish();
}

void Outgoing::render(std::string& out, std::uint64_t seq, std::string_view ts) const {
  if (std::holds_alternative<Response>(v_)) {
    render_unstamped(out);
    return;
  }
  base::JsonObjectWriter w(out);
  w.u64("seq", seq).str("ts", ts);
  const auto& e = std::get<EventItem>(v_);
  if (e.run_id) w.str("runId", *e.run_id);
  if (e.request_id) e.request_id->write_json(w.key("requestId"));
  serialize_event(e.event, w);
  w.close();
}

void Outgoing::render_unstamped(std::string& out) const {
  base::JsonObjectWriter w(out);
  if (const auto* r = std::get_if<Response>(&v_)) {
    std::string& o = w.key("id");
    if (r->id)
      r->id->write_json(o);
    else
      o += "null";
    if (const auto* result = std::get_if<base::Json>(&r->body))
      w.value("result", *result);
    else
      std::get<ErrorBody>(r->body).write_json(w.key("error"));
  } else {
    const auto& e = std::get<EventItem>(v_);
    if (e.run_id) w.str("runId", *e.run_id);
    if (e.request_id) e.request_id->write_json(w.key("requestId"));
    serialize_event(e.event, w);
  }
  w.close();
}

FmtResult Outgoing::describe(Formatter& f) const {
  if (const auto* r = std::get_if<Response>(&v_))
    return base::DebugTuple(f, "Response").field(*r).finish();
  const auto& e = std::get<EventItem>(v_);
  return DebugStruct(f, "Event")
      .field("event", e.event)
      .field("run_id", e.run_id)
      .field("request_id", e.request_id)
      .finish();
}

// ---- Standard streams
// -----------------------------------------------------------------------

HostOutput::HostOutput(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

HostOutput::~HostOutput() { (void)flush(); }

Result<void, std::string> HostOutput::write_fd(std::string_view bytes) {
  return detail::write_descriptor(fd_, bytes);
}

Result<void, std::string> HostOutput::write_all(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kBufferSize) {
    auto r = flush();
    if (!r) return r;
  }
  if (bytes.size() >= kBufferSize) return write_fd(bytes);
  buf_.append(bytes);
  return {};
}

Result<void, std::string> HostOutput::flush() {
  if (buf_.empty()) return {};
  auto r = write_fd(buf_);
  buf_.clear();
  return r;
}

HostInput::HostInput(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}

Result<std::span<const char>, std::string> HostInput::fill_buf() {
  if (pos_ >= len_) {
    pos_ = len_ = 0;
    auto n = detail::read_descriptor(fd_, buf_.get(), kBufferSize);
    if (!n) return make_unexpected(std::move(n.error()));
    len_ = *n;
  }
  return std::span<const char>(buf_.get() + pos_, len_ - pos_);
}

void HostInput::consume(std::size_t n) {
  std::size_t end = std::min(len_, pos_ + n);
  // Consumed bytes may hold a password; they do not stay behind in the buffer.
  base::secure_zero(buf_.get() + pos_, end - pos_);
  pos_ = end;
}

// ---- The queue
// ------------------------------------------------------------------------------

void StdoutQueue::append_locked(Line::Kind kind, std::string& text,
                                std::optional<std::string> progress_key) {
  Lines& q = s_.items;
  Line line{kind, false, 0, 0};
  const std::size_t size = text.size();
  // Counted only once the line is wholly in: should memory run out half way,
  // the bytes already copied are never looked at.
  if (size >= kBigLine) {
    line.big = true;
    line.at = static_cast<std::uint32_t>(q.big.size());
    q.big.push_back(std::move(text));
    text = std::string();
  } else {
    line.at = static_cast<std::uint32_t>(q.text.size());
    line.size = static_cast<std::uint32_t>(size);
    q.text.append(text);
  }
  q.lines.push_back(line);
  s_.bytes += size;
  ++s_.live;
  if (progress_key) s_.progress_at[std::move(*progress_key)] = q.lines.size() - 1;
  live_hint_.store(s_.live, std::memory_order_relaxed);
}

void StdoutQueue::retire_locked(std::size_t index) {
  Lines& q = s_.items;
  Line& line = q.lines[index];
  std::size_t size = line.big ? q.big[line.at].size() : line.size;
  if (line.big) std::string().swap(q.big[line.at]);
  line.kind = Line::Kind::Gone;
  --s_.live;
  s_.bytes -= size;
  ++s_.gone;
  if (!line.big) s_.gone_bytes += size;
  if (s_.gone > std::max(s_.live, kGoneLinesFloor) ||
      s_.gone_bytes > std::max(s_.bytes, kGoneBytesFloor))
    compact_locked();
}

void StdoutQueue::compact_locked() {
  Lines& q = s_.items;
  // The progress lines' places, in queue order, to be moved along with their lines.
  std::vector<std::size_t*> places;
  places.reserve(s_.progress_at.size());
  for (auto& [key, at] : s_.progress_at) places.push_back(&at);
  std::sort(places.begin(), places.end(), [](auto* a, auto* b) { return *a < *b; });
  auto place = places.begin();
  std::size_t kept = 0, text_end = 0, big_end = 0;
  for (std::size_t i = 0; i < q.lines.size(); ++i) {
    // A place left on a replaced line is about to be set anew by its replacement.
    while (place != places.end() && **place < i) ++place;
    Line line = q.lines[i];
    if (line.kind == Line::Kind::Gone) continue;
    if (line.big) {
      if (big_end != line.at) q.big[big_end] = std::move(q.big[line.at]);
      line.at = static_cast<std::uint32_t>(big_end++);
    } else {
      if (text_end != line.at)
        std::memmove(q.text.data() + text_end, q.text.data() + line.at, line.size);
      line.at = static_cast<std::uint32_t>(text_end);
      text_end += line.size;
    }
    if (place != places.end() && **place == i) **place++ = kept;
    q.lines[kept++] = line;
  }
  q.lines.resize(kept);
  q.text.resize(text_end);
  q.big.resize(big_end);
  s_.gone = 0;
  s_.gone_bytes = 0;
}

void StdoutQueue::take_all_locked(Lines& out) {
  std::swap(out, s_.items);
  s_.live = 0;
  s_.bytes = 0;
  s_.gone = 0;
  s_.gone_bytes = 0;
  s_.progress_at.clear();  // none of them is queued any more
  live_hint_.store(0, std::memory_order_relaxed);
}

void StdoutQueue::push(Outgoing item) {
  const bool sheddable = is_sheddable_log(item);
  if (sheddable && live_hint_.load(std::memory_order_relaxed) >= kShedThreshold) {
    // Most likely shed: decided under the lock before any rendering is spent on
    // it.
    std::lock_guard lk(m_);
    if (s_.closed) return;
    if (s_.live >= kShedThreshold) {
      ++s_.dropped;
      if (!s_.dropped_since) s_.dropped_since = base::SystemTime::now();
      return;
    }
  }

  // Rendered here, outside the lock, into this thread's own buffer, so producers
  // render in parallel and the lock is held only to copy the line in.
  struct RenderTag {};
  std::string& mine = base::per_thread<RenderTag, std::string>();
  mine.clear();
  Line::Kind kind = item.as_event() ? Line::Kind::Event : Line::Kind::Response;
  try {
    item.render_unstamped(mine);
    mine += '\n';
  } catch (const std::exception& e) {
    kind = Line::Kind::Unrenderable;
    mine.assign(e.what());
  }
  std::optional<std::string> pkey = progress_key(item);
  {
    Outgoing released = std::move(item);  // its payload is freed before the lock is taken
  }
  struct Trim {
    std::string& s;
    ~Trim() {
      if (s.capacity() > kKeptLineCapacity) std::string().swap(s);
    }
  } trim{mine};

  std::unique_lock lk(m_, std::defer_lock);
  lock_spinning(lk);
  if (s_.closed) return;
  if (pkey) {
    // Only the newest progress of a run matters: the queued one is dropped and
    // the new one goes to the back, so the queue never holds two for one run.
    if (auto it = s_.progress_at.find(*pkey); it != s_.progress_at.end()) {
      retire_locked(it->second);
      append_locked(kind, mine, std::move(pkey));
      ++ready_;
      bool wake = writer_waiting_;
      lk.unlock();
      if (wake) ready_cv_.notify_one();
      return;
    }
  } else if (sheddable && s_.live >= kShedThreshold) {
    ++s_.dropped;
    if (!s_.dropped_since) s_.dropped_since = base::SystemTime::now();
    return;
  }
  std::optional<base::Instant> started;  // read only once the push has to wait
  bool warned = false;
  for (;;) {
    if (s_.closed) return;
    const std::size_t n = s_.live;
    if (n < kQueueCapacity && (n == 0 || s_.bytes + mine.size() <= kQueueBytes)) {
      append_locked(kind, mine, std::move(pkey));
      ++ready_;
      bool wake = writer_waiting_;
      lk.unlock();
      if (wake) ready_cv_.notify_one();
      return;
    }
    if (!started) started = base::MonoClock::now();
    std::uint32_t seen = progress_;
    ++progress_waiters_;
    progress_cv_.wait_for(lk, wait_slice_, [&] { return progress_ != seen; });
    --progress_waiters_;
    if (!warned && base::MonoClock::now() - *started >= stall_warning_) {
      warned = true;
      lk.unlock();
      base::diag("stdout has not drained for 30 s; the sidecar keeps working");
      lk.lock();
    }
  }
}

void StdoutQueue::close() {
  {
    std::lock_guard lk(m_);
    s_.closed = true;
    ++ready_;
    ++progress_;
  }
  ready_cv_.notify_all();
  progress_cv_.notify_all();
}

bool StdoutQueue::drain_wait(base::Instant deadline) {
  std::unique_lock lk(m_);
  for (;;) {
    if ((s_.live == 0 && !s_.writing) || s_.finished) return true;
    std::uint32_t seen = progress_;
    ++progress_waiters_;
    bool changed = progress_cv_.wait_until(lk, deadline, [&] { return progress_ != seen; });
    --progress_waiters_;
    if (!changed) return (s_.live == 0 && !s_.writing) || s_.finished;
  }
}

std::size_t StdoutQueue::queued() const {
  std::lock_guard lk(m_);
  return s_.live;
}

std::size_t StdoutQueue::waiting_producers() const {
  std::lock_guard lk(m_);
  return progress_waiters_;
}

FmtResult StdoutQueue::State::describe(Formatter& f) const {
  auto list = base::DescribeWith{[&](Formatter& g) {
    auto l = base::debug_list(g);
    for (const Line& line : items.lines) {
      if (line.kind == Line::Kind::Gone) continue;
      std::string_view text = items.view(line);
      if (line.kind != Line::Kind::Unrenderable && !text.empty()) text.remove_suffix(1);
      std::string_view name = line.kind == Line::Kind::Event      ? "Event"
                              : line.kind == Line::Kind::Response ? "Response"
                                                                  : "Unrenderable";
      l.entry(base::DescribeWith{
          [&](Formatter& h) { return base::DebugTuple(h, name).field(text).finish(); }});
    }
    return l.finish();
  }};
  return DebugStruct(f, "Queue")
      .field("items", list)
      .field("dropped", dropped)
      .field("dropped_since", dropped_since)
      .field("closed", closed)
      .field("writing", writing)
      .field("finished", finished)
      .finish();
}

FmtResult StdoutQueue::describe(Formatter& f) const {
  DebugStruct s(f, "Shared");
  s.field("queue", base::DescribeWith{[&](Formatter& g) {
            std::unique_lock lk(m_, std::try_to_lock);
            return base::describe_guarded(g, "Mutex", lk.owns_lock(), s_);
          }});
  s.field("ready", base::CondvarMark{})
      .field("progress", base::CondvarMark{})
      .field("broken", broken_);
  return s.finish();
}

void push_outgoing(StdoutQueue& queue, Outgoing item) { queue.push(std::move(item)); }

void write_outgoing(StdoutQueue& q, std::unique_ptr<OutputStream> out) {
  std::uint64_t seq = 0;
  bool flush_pending = false;
  auto on_failure = [&](std::string_view why) {
    if (!q.broken_.exchange(true))
      base::diag("stdout failed (" + std::string(why) + "); stopping output");
  };
  auto write = [&](std::string_view bytes) {
    if (auto r = out->write_all(bytes); !r) on_failure(r.error());
  };
  TimestampCache clock;
  std::string head;  // an event's "seq" and "ts", put in front of its producer's members
  std::string line;  // a line the writer renders itself
  // The writer takes every queued line at once, in constant time, so it holds
  // the lock about once per batch however long the batch is, and producers find
  // room at once.
  StdoutQueue::Lines batch;
  base::Instant last_full_batch = base::MonoClock::now();
  auto oversized = [](const StdoutQueue::Lines& l) {
    return l.text.capacity() > kKeptBatchText || l.lines.capacity() > kKeptBatchLines;
  };
  bool handled = false;  // something was taken and handled since the lock was last held
  bool lingered = false;
  bool streaming = false;
  base::Instant window_start = base::MonoClock::now();
  std::size_t window_lines = 0;
  for (;;) {
    enum class Act { Lines, Dropped, Flush, Finish } act;
    bool wake_progress = false;
    std::optional<Outgoing> dropped_event;
    {
      std::unique_lock lk(q.m_, std::defer_lock);
      lock_spinning(lk);
      if (handled) {
        // Lines still in the output buffer are not written yet: the shutdown's
        // drain must wait for the flush, or the process could end with the last
        // answers unwritten.
        handled = false;
        q.s_.writing = flush_pending;
        ++q.progress_;
        wake_progress = q.progress_waiters_ > 0;
      }
      for (;;) {
        if (q.s_.live != 0) {
          if (streaming && !lingered && q.s_.live < kBatchLines && !q.s_.closed &&
              q.progress_waiters_ == 0) {
            // A few lines of a stream: more are coming, and taking them in larger
            // batches keeps the writer off the lock the producers need.
            lingered = true;
            std::uint32_t seen = q.ready_;
            q.ready_cv_.wait_for(lk, kWriterLinger, [&] { return q.ready_ != seen; });
            continue;
          }
          q.take_all_locked(batch);
          act = Act::Lines;
          break;
        }
        if (q.s_.dropped != 0 && !q.s_.closed) {
          base::SystemTime since = q.s_.dropped_since.value_or(base::SystemTime::now());
          dropped_event =
              Outgoing::event(Event(LogDropped{q.s_.dropped, base::format_timestamp(since)}));
          q.s_.dropped = 0;
          q.s_.dropped_since.reset();
          act = Act::Dropped;
          break;
        }
        if (flush_pending) {
          act = Act::Flush;
          break;
        }
        if (q.s_.closed) {
          act = Act::Finish;
          break;
        }
        if (wake_progress) {
          // Whoever waits for the drain learns of it before the writer sleeps.
          wake_progress = false;
          q.progress_cv_.notify_all();
        }
        std::uint32_t seen = q.ready_;
        if (streaming && !lingered) {
          lingered = true;
          q.ready_cv_.wait_for(lk, kWriterLinger, [&] { return q.ready_ != seen; });
          continue;
        }
        if (oversized(q.s_.items) || oversized(batch)) {
          // The stream has ended: what a burst made the buffers hold is given back
          // before the writer sleeps (the queue's own holds nothing now).
          if (oversized(q.s_.items)) std::swap(q.s_.items, batch);
          lk.unlock();
          batch = StdoutQueue::Lines{};
          lk.lock();
          continue;
        }
        q.writer_waiting_ = true;
        q.ready_cv_.wait(lk, [&] { return q.ready_ != seen; });
        q.writer_waiting_ = false;
      }
      if (act == Act::Lines) {
        lingered = false;
        base::Instant now = base::MonoClock::now();
        if (now - window_start > kStreamWindow) {
          window_start = now;
          window_lines = 0;
        }
        window_lines += batch.lines.size();
        streaming = window_lines >= kStreamLines;
      }
      q.s_.writing = act != Act::Finish;
      if (act == Act::Finish) q.s_.finished = true;
      ++q.progress_;
      wake_progress = wake_progress || q.progress_waiters_ > 0;
    }
    if (wake_progress) q.progress_cv_.notify_all();
    handled = true;

    if (act == Act::Finish) {
      out.reset();
      return;
    }
    if (act == Act::Flush) {
      flush_pending = false;
      if (auto r = out->flush(); !r) on_failure(r.error());
    } else if (act == Act::Dropped) {
      flush_pending = true;
      if (!q.broken()) {
        line.clear();
        dropped_event->render(line, ++seq, clock.now());
        line += '\n';
        write(line);
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
      }
    } else {
      using Kind = StdoutQueue::Line::Kind;
      for (const StdoutQueue::Line& item : batch.lines) {
        if (item.kind == Kind::Gone) continue;
        flush_pending = true;
        if (q.broken()) continue;  // discarded unwritten
        std::string_view text = batch.view(item);
        if (item.kind == Kind::Unrenderable) {
          on_failure(text);
        } else if (item.kind == Kind::Response) {
          write(text);
        } else {
          // The producer's object gets "seq" and "ts" in front of its members.
          text.remove_prefix(1);
          head.assign("{\"seq\":");
          base::append_json_u64(head, ++seq);
          head += ",\"ts\":\"";
          head += clock.now();
          head += text.front() != '}' ? std::string_view("\",") : std::string_view("\"");
          write(head);
          write(text);
        }
      }
      // The buffers go back to the queue with their memory, so a stream, however
      // fast, allocates nothing and touches no new pages; what a burst made them
      // hold is given back once batches have stayed small for a while.
      if (batch.text.size() * 4 >= batch.text.capacity() ||
          batch.lines.size() * 4 >= batch.lines.capacity())
        last_full_batch = base::MonoClock::now();
      if (oversized(batch) && base::MonoClock::now() - last_full_batch > kKeepBurstMemory) {
        batch = StdoutQueue::Lines{};
      } else {
        batch.text.clear();
        batch.lines.clear();
        batch.big.clear();
        batch.big.shrink_to_fit();
      }
    }
  }
}

void stdout_thread_main(std::shared_ptr<StdoutQueue> queue, std::unique_ptr<OutputStream> out) {
  write_outgoing(*queue, std::move(out));
  queue.reset();
}

}  // namespace lk::sidecar
