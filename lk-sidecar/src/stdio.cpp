#include "lk/sidecar/stdio.hpp"

#include "lk/base/secret.hpp"

#include <unistd.h>

#include <cerrno>

#include "lk/base/platform.hpp"
#include "lk/base/sync.hpp"

namespace lk::sidecar {

using base::DebugStruct;
using base::FmtResult;
using base::Formatter;

namespace {
constexpr std::size_t kBufferSize = 65536;

std::optional<std::string> progress_key(const Outgoing& item) {
  const EventItem* e = item.as_event();
  if (!e || e->event.kind() != EventKind::BackupProgress) return std::nullopt;
  return e->run_id ? "+" + *e->run_id : std::string("-");
}

bool is_sheddable_log(const Outgoing& item) {
  const EventItem* e = item.as_event();
  if (!e) return false;
  const LogRecord* r = e->event.get<LogRecord>();
  return r && (r->level == base::log::Level::Debug || r->level == base::log::Level::Trace);
}
}  // namespace

// ---- Responses and lines ------------------------------------------------------------------

FmtResult Response::describe(Formatter& f) const {
  DebugStruct s(f, "Response");
  s.field("id", id);
  if (const auto* r = std::get_if<base::Json>(&body))
    s.field("body", base::DescribeWith{[&](Formatter& g) { return base::DebugTuple(g, "Result").field(*r).finish(); }});
  else
    s.field("body", base::DescribeWith{[&](Formatter& g) {
              return base::DebugTuple(g, "Error").field(std::get<ErrorBody>(body)).finish();
            }});
  return s.finish();
}

void Outgoing::render(std::string& out, std::uint64_t seq, std::string_view ts) const {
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
    w.u64("seq", seq).str("ts", ts);
    if (e.run_id) w.str("runId", *e.run_id);
    if (e.request_id) e.request_id->write_json(w.key("requestId"));
    serialize_event(e.event, w);
  }
  w.close();
}

FmtResult Outgoing::describe(Formatter& f) const {
  if (const auto* r = std::get_if<Response>(&v_)) return base::DebugTuple(f, "Response").field(*r).finish();
  const auto& e = std::get<EventItem>(v_);
  return DebugStruct(f, "Event")
      .field("event", e.event)
      .field("run_id", e.run_id)
      .field("request_id", e.request_id)
      .finish();
}

// ---- Standard streams -----------------------------------------------------------------------

HostOutput::HostOutput(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

HostOutput::~HostOutput() { (void)flush(); }

Result<void, std::string> HostOutput::write_fd(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(base::errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_unexpected(base::errno_text(errno));
      }
      len_ = static_cast<std::size_t>(n);
      break;
    }
  }
  return std::span<const char>(buf_.get() + pos_, len_ - pos_);
}

void HostInput::consume(std::size_t n) {
  std::size_t end = std::min(len_, pos_ + n);
  // Consumed bytes may hold a password; they do not stay behind in the buffer.
  base::secure_zero(buf_.get() + pos_, end - pos_);
  pos_ = end;
}

// ---- The queue ------------------------------------------------------------------------------

void StdoutQueue::push(Outgoing item) {
  std::unique_lock lk(m_);
  if (s_.closed) return;
  std::optional<std::string> pkey = progress_key(item);
  if (pkey) {
    // Only the newest progress of a run matters; it goes to the back of the line.
    if (auto it = s_.progress_at.find(*pkey); it != s_.progress_at.end()) {
      std::uint64_t at = it->second;
      if (at >= s_.head && at - s_.head < s_.items.size()) {
        auto& slot = s_.items[static_cast<std::size_t>(at - s_.head)];
        if (slot) {
          slot.reset();
          --s_.live;
        }
      }
      s_.progress_at.erase(it);
    }
  } else if (is_sheddable_log(item) && s_.live >= kShedThreshold) {
    ++s_.dropped;
    if (!s_.dropped_since) s_.dropped_since = base::SystemTime::now();
    return;
  }
  const auto started = base::MonoClock::now();
  bool warned = false;
  for (;;) {
    if (s_.closed) return;
    if (s_.live < kQueueCapacity) {
      if (pkey) s_.progress_at[*pkey] = s_.head + s_.items.size();
      s_.items.emplace_back(std::move(item));
      ++s_.live;
      ++ready_;
      bool wake = writer_waiting_;
      lk.unlock();
      if (wake) ready_cv_.notify_one();
      return;
    }
    std::uint32_t seen = progress_;
    ++progress_waiters_;
    progress_cv_.wait_for(lk, wait_slice_, [&] { return progress_ != seen; });
    --progress_waiters_;
    if (!warned && base::MonoClock::now() - started >= stall_warning_) {
      warned = true;
      lk.unlock();
      base::diag("stdout has not drained for 30 s; the sidecar keeps working");
      lk.lock();
    }
  }
}

std::optional<Outgoing> StdoutQueue::pop_front_locked() {
  while (!s_.items.empty()) {
    std::optional<Outgoing> slot = std::move(s_.items.front());
    s_.items.pop_front();
    std::uint64_t at = s_.head++;
    if (!slot) continue;
    --s_.live;
    if (auto key = progress_key(*slot)) {
      auto it = s_.progress_at.find(*key);
      if (it != s_.progress_at.end() && it->second == at) s_.progress_at.erase(it);
    }
    return slot;
  }
  return std::nullopt;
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

FmtResult StdoutQueue::State::describe(Formatter& f) const {
  std::vector<const Outgoing*> live_items;
  for (const auto& slot : items)
    if (slot) live_items.push_back(&*slot);
  auto list = base::DescribeWith{[&](Formatter& g) {
    auto l = base::debug_list(g);
    for (const Outgoing* o : live_items) l.entry(*o);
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
  s.field("ready", base::CondvarMark{}).field("progress", base::CondvarMark{}).field("broken", broken_);
  return s.finish();
}

void push_outgoing(StdoutQueue& queue, Outgoing item) { queue.push(std::move(item)); }

void write_outgoing(StdoutQueue& q, std::unique_ptr<OutputStream> out) {
  std::uint64_t seq = 0;
  bool flush_pending = false;
  auto on_failure = [&](const std::string& why) {
    if (!q.broken_.exchange(true)) base::diag("stdout failed (" + why + "); stopping output");
  };
  // Items are taken a batch at a time, so a writer among many producers takes the lock
  // twice per batch rather than twice per line.
  constexpr std::size_t kBatch = 64;
  std::vector<Outgoing> batch;
  batch.reserve(kBatch);
  for (;;) {
    enum class Act { Item, Flush, Finish } act;
    bool wake_progress = false;
    batch.clear();
    {
      std::unique_lock lk(q.m_);
      for (;;) {
        while (batch.size() < kBatch) {
          std::optional<Outgoing> next = q.pop_front_locked();
          if (!next) break;
          batch.push_back(std::move(*next));
        }
        if (!batch.empty()) {
          act = Act::Item;
          break;
        }
        if (q.s_.dropped != 0 && !q.s_.closed) {
          base::SystemTime since = q.s_.dropped_since.value_or(base::SystemTime::now());
          batch.push_back(Outgoing::event(Event(LogDropped{q.s_.dropped, base::format_timestamp(since)})));
          q.s_.dropped = 0;
          q.s_.dropped_since.reset();
          act = Act::Item;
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
        std::uint32_t seen = q.ready_;
        q.writer_waiting_ = true;
        q.ready_cv_.wait(lk, [&] { return q.ready_ != seen; });
        q.writer_waiting_ = false;
      }
      q.s_.writing = act != Act::Finish;
      if (act == Act::Finish) q.s_.finished = true;
      ++q.progress_;
      wake_progress = q.progress_waiters_ > 0;
    }
    if (wake_progress) q.progress_cv_.notify_all();

    if (act == Act::Finish) {
      out.reset();
      return;
    }
    if (act == Act::Flush) {
      flush_pending = false;
      if (auto r = out->flush(); !r) on_failure(r.error());
    } else {
      for (const Outgoing& item : batch) {
        flush_pending = true;
        if (q.broken()) continue;  // discarded unwritten
        std::string line;
        line.reserve(128);
        std::uint64_t this_seq = item.as_event() ? seq + 1 : 0;
        std::string ts = item.as_event() ? base::format_timestamp(base::SystemTime::now()) : std::string();
        item.render(line, this_seq, ts);
        if (item.as_event()) seq = this_seq;
        line += '\n';
        if (auto r = out->write_all(line); !r) on_failure(r.error());
      }
      batch.clear();  // nothing taken outlives its handling
    }
    {
      std::lock_guard lk(q.m_);
      // Lines still in the output buffer are not written yet: the shutdown's drain must wait
      // for the flush, or the process could end with the last answers unwritten.
      q.s_.writing = flush_pending;
      ++q.progress_;
      wake_progress = q.progress_waiters_ > 0;
    }
    if (wake_progress) q.progress_cv_.notify_all();
  }
}

void stdout_thread_main(std::shared_ptr<StdoutQueue> queue, std::unique_ptr<OutputStream> out) {
  write_outgoing(*queue, std::move(out));
  queue.reset();
}

}  // namespace lk::sidecar
