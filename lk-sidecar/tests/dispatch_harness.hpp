// A dispatcher wired to a scriptable backend, a pipe as standard input and a captured
// standard output, with intake running on its own thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "backend_fakes.hpp"
#include "capture.hpp"
#include "lk/sidecar/dispatch.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar::testing {

// Each disk.space and backup.discard call takes the next scripted step; read_buid answers
// at once. A blocked step waits until released; a token-aware one also ends on its token.
class FakeBackend final : public NotBuiltBackend {
 public:
  // Throw leaves the backend call as a std::runtime_error, so the dispatcher's handling of a
  // panicking handler can be exercised.
  enum class Step { Answer, Block, BlockUntilCancelled, Throw };

  // Appends behind the steps still queued. A call that finds the list empty behaves as Answer, so
  // a test scripts only the calls it wants to hold or break.
  void script(std::vector<Step> steps) {
    std::lock_guard lk(m_);
    steps_.insert(steps_.end(), steps.begin(), steps.end());
  }
  // The flag is never cleared: blocked calls return, and so does every later Block step or stuck
  // read_buid. A test that still needs a call held must not release before that.
  void release_all() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Calls whose token-aware wait ended on their token, not on a release.
  std::size_t ended_on_token() const {
    std::lock_guard lk(m_);
    return ended_on_token_;
  }
  // read_buid then waits for a release before answering, whatever its token says: usbmuxd
  // is stuck, so only an answer prepared beforehand can reach the host in time.
  void block_status_until_released() {
    std::lock_guard lk(m_);
    block_status_ = true;
  }
  // read_buid calls so far: usbmuxd exchanges of "service.status".
  std::size_t status_calls() const {
    std::lock_guard lk(m_);
    return status_calls_;
  }
  // Waits until `n` calls have started.
  void wait_calls(std::size_t n) {
    // take() counts a call under the lock and lets go of it only when it waits or returns, so a
    // Block step is already waiting when this returns. There is no time limit: a call that never
    // starts hangs the test.
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return calls_ >= n; });
  }

  base::FmtResult describe(base::Formatter& f) const override { return f.write("FakeBackend"); }
  Result<void, std::string> set_usbmuxd_endpoint(std::string_view text) override {
    auto parsed = wire::parse_endpoint(text);
    if (!parsed) return make_unexpected(parsed.error().display());
    std::lock_guard lk(m_);
    endpoint_ = parsed->text();
    return {};
  }
  std::string usbmuxd_endpoint() const override {
    std::lock_guard lk(m_);
    return endpoint_;
  }
  ServiceStatus read_buid(const wire::Deadline&, const wire::CancelToken&) const override {
    {
      // The inner scope gives the mutex back before usbmuxd_endpoint() below takes it again;
      // std::mutex is not recursive, so holding it across that call would deadlock. The call is
      // counted before the wait, so a stuck one shows in status_calls().
      std::unique_lock lk(m_);
      ++status_calls_;
      cv_.wait(lk, [&] { return !block_status_ || released_; });
    }
    ServiceStatus s;
    s.reachable = true;
    s.latency_ms = 1;
    s.endpoint = usbmuxd_endpoint();
    return s;
  }
  Result<std::vector<usbmux::DeviceRecord>, ServiceProblem> list_devices(
      const wire::Deadline&, const wire::CancelToken&) const override {
    std::lock_guard lk(m_);
    return devices_;
  }
  // What list_devices answers: a USB device per serial, numbered from 1.
  void set_devices(const std::vector<std::string>& serials) {
    std::lock_guard lk(m_);
    devices_.clear();
    std::uint32_t id = 1;
    for (const auto& s : serials) {
      usbmux::DeviceRecord r;
      r.device_id.value = id++;
      r.udid = usbmux::serial_to_udid(s);
      r.connection = usbmux::ConnectionType::usb();
      devices_.push_back(std::move(r));
    }
  }
  Result<WatchStart, ServiceProblem> watch_devices() const override {
    return make_unexpected(ServiceProblem{ProblemKind::Unresponsive, "no watcher here"});
  }
  // What pair_device does: `pair` when set, else AlreadyPaired at once.
  using PairStep = std::function<Result<PairResult, ErrorBody>(
      std::optional<WaitPolicy>, const wire::CancelToken&, const PairWaitCallback&)>;
  // Read on the calling thread without m_, as `disable`, `start` and `plan` are. Set these before
  // sending the request that uses them.
  PairStep pair;
  Result<PairResult, ErrorBody> pair_device(const usbmux::DeviceRecord&,
                                            std::optional<WaitPolicy> wait,
                                            std::optional<std::string>,
                                            const wire::CancelToken& token,
                                            const PairWaitCallback& on_waiting) const override {
    if (pair) return pair(wait, token, on_waiting);
    return PairResult{pairing::PairingOutcome::already_paired(), std::chrono::nanoseconds(0), 0};
  }
  // What disable_encryption does: `disable` when set, else the base's answer.
  using DisableStep = std::function<Result<DisableResult, ErrorBody>(
      const usbmux::DeviceRecord&, base::SecretString, const ConfirmCallback&)>;
  DisableStep disable;
  Result<DisableResult, ErrorBody> disable_encryption(
      const usbmux::DeviceRecord& device, base::SecretString password,
      const wire::CancelToken& token, const ConfirmCallback& on_confirm) const override {
    if (disable) return disable(device, std::move(password), on_confirm);
    return NotBuiltBackend::disable_encryption(device, std::move(password), token, on_confirm);
  }
  // What start_backup does: `start` when set, else the base's answer.
  using StartStep = std::function<Result<backup::AttemptOutcome, backup::BackupError>(
      const StartRequest&, backup::RunReporter&, const wire::CancelToken&)>;
  StartStep start;
  Result<backup::AttemptOutcome, backup::BackupError> start_backup(
      const StartRequest& request, backup::RunReporter& reporter,
      const wire::CancelToken& token) const override {
    {
      // The lock covers the count alone. `start` may block for long or call back into this object,
      // which would deadlock if m_ were still held.
      std::lock_guard lk(m_);
      ++starts_;
    }
    if (start) return start(request, reporter, token);
    return NotBuiltBackend::start_backup(request, reporter, token);
  }
  std::size_t starts() const {
    std::lock_guard lk(m_);
    return starts_;
  }
  using PlanStep = std::function<Result<PlanDecision, ErrorBody>(const BackupPlanParams&)>;
  PlanStep plan;
  Result<PlanDecision, ErrorBody> plan_backup(const BackupPlanParams& params,
                                              const wire::CancelToken& token) const override {
    if (plan) return plan(params);
    return NotBuiltBackend::plan_backup(params, token);
  }
  Result<std::uint64_t, ErrorBody> discard_run(const BackupDiscardParams&,
                                               const wire::CancelToken& token) const override {
    // The token is passed on, so BlockUntilCancelled can end here with an error instead of a
    // result.
    if (!take(&token)) return make_unexpected(error_body(ErrorCode::DestinationBusy, "stopped"));
    return 7;
  }
  Result<DiskSpace, ErrorBody> disk_space(std::string_view) const override {
    // This call gets no token, so a BlockUntilCancelled step acts as Block here and only
    // release_all() ends it.
    if (!take(nullptr)) return make_unexpected(error_body(ErrorCode::DestinationBusy, "stopped"));
    return DiskSpace{100, 200};
  }

 private:
  // False when a token-aware wait ended on the token.
  bool take(const wire::CancelToken* token) const {
    std::unique_lock lk(m_);
    Step step = Step::Answer;
    if (!steps_.empty()) {
      // Taken and erased under the lock, so two workers never get the same step. Steps go out in
      // the order calls start, which with several workers need not be the order of the request
      // lines.
      step = steps_.front();
      steps_.erase(steps_.begin());
    }
    ++calls_;
    cv_.notify_all();
    switch (step) {
      case Step::Answer:
        return true;
      case Step::Throw:
        throw std::runtime_error("scripted panic");
      case Step::Block:
        cv_.wait(lk, [&] { return released_; });
        return true;
      case Step::BlockUntilCancelled:
        // Cancelling does not notify cv_, so the token is polled every 5 ms. With a null token
        // only the release can end the loop.
        while (!released_ && !(token && token->is_cancelled()))
          cv_.wait_for(lk, std::chrono::milliseconds(5));  // the token has no hook for this lock
        // A release wins over a cancel seen at the same moment: the call then counts as released
        // and succeeds.
        if (!released_) ++ended_on_token_;
        return released_;
    }
    return true;
  }

  // Mutable, like the counters and the script, because the backend's calls are const and still
  // have to lock and record.
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::vector<Step> steps_;
  mutable std::size_t calls_ = 0;
  mutable std::size_t ended_on_token_ = 0;
  mutable std::size_t starts_ = 0;
  mutable std::size_t status_calls_ = 0;
  bool block_status_ = false;
  bool released_ = false;
  std::string endpoint_ = "127.0.0.1:27015";
  std::vector<usbmux::DeviceRecord> devices_;
};

class Harness {
 public:
  // Takes the level in its stored form, one above the LogLevel value: the default 3 is stored as 3
  // and becomes LogLevel 2 in the handle. It must be at least 1.
  explicit Harness(std::uint8_t level_plus_one = 3) {
    backend = std::make_shared<FakeBackend>();
    queue = std::make_shared<StdoutQueue>();
    out = std::make_shared<Captured>();
    // The thread holds its own references to the queue and the capture and touches no harness
    // member. It is joined after the destructor closes the queue.
    writer = std::thread(
        [q = queue, o = out] { stdout_thread_main(q, std::make_unique<CaptureOutput>(o)); });
    registry = std::make_shared<DeviceRegistry>(backend);
    registry->set_sink(EventSink{queue});
    shared = std::make_shared<Shared>(SidecarConfig{}, EventSink{queue}, registry);
    // This target is shared by the whole process, so two harnesses alive at once would overwrite
    // each other's sink and level.
    auto target = LogTarget::process();
    target->set_sink(EventSink{queue});
    target->store_level(level_plus_one);
    *shared->log.lock() = LogHandle{static_cast<LogLevel>(level_plus_one - 1), target};
    int fds[2];
    make_pipe(fds);
    in_fd = fds[1];
    input = std::make_unique<HostInput>(fds[0]);
    read_fd = fds[0];
    // Started only after `shared` and `input` exist, since the thread uses both at once. Its
    // return value is the exit code that wait_exit() hands out.
    reader = std::thread([this] { code.set_value(read_requests(*shared, *input)); });
    exit_code = code.get_future();
  }
  // The order matters. Closing the input gives read_requests its end of file, so the reader can be
  // joined; then blocked handlers are released, the queue is closed and the writer joined. The
  // read end is closed only once no thread reads it, and the process-wide log target is put back
  // for the next test.
  ~Harness() {
    close_input();
    if (reader.joinable()) reader.join();
    backend->release_all();
    queue->close();
    if (writer.joinable()) writer.join();
    close_fd(read_fd);
    LogTarget::process()->set_sink(std::nullopt);
    LogTarget::process()->store_level(3);
  }

  void send(const std::string& line) { (void)write_all(in_fd, line + "\n"); }
  void send_raw(const std::string& bytes) { (void)write_all(in_fd, bytes); }
  // May be called twice: the -1 makes the destructor's call do nothing after a test has closed the
  // input itself.
  void close_input() {
    if (in_fd >= 0) close_fd(in_fd);
    in_fd = -1;
  }
  void hello() {
    send(R"({"id":"hello","method":"hello","params":{"protocol":{"min":1,"max":1},"client":"t"}})");
    auto r = response(base::Json("hello"));
    // Aborts the whole test program, because without an accepted hello the requests that follow
    // would be refused as not ready.
    if (!r.contains("result")) std::abort();
  }

  // The response line with this id (the n-th of them, from 0); null JSON after 10 s.
  base::Json response(const base::Json& id, std::size_t nth = 0) {
    // Events carry "seq" and responses do not. Ids compare by JSON type, so 2 and "2" select
    // different responses.
    return wait_line([&](const base::Json& j) { return !j.contains("seq") && j["id"] == id; }, nth);
  }
  template <class P>
  base::Json wait_line(P pred, std::size_t nth = 0) {
    std::unique_lock lk(out->m);
    base::Json found;
    // Each wake-up parses the whole capture again and counts matches from its start. Nothing is
    // consumed: asking twice gives the same line, and the second answer to an id needs nth = 1.
    // The predicate runs with out->m held, so it must not call text().
    out->cv.wait_for(lk, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (auto& j : parse(out->text))
        if (pred(j) && seen++ == nth) {
          found = j;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<base::Json> lines() { return out->lines(); }
  int wait_exit() {
    // Gives -1 if the reader is still running after 20 s. Call it once per harness: get() empties
    // the future.
    if (exit_code.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return -1;
    return exit_code.get();
  }
  std::string text() {
    std::lock_guard lk(out->m);
    return out->text;
  }

  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<StdoutQueue> queue;
  std::shared_ptr<Captured> out;
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<Shared> shared;

 private:
  static std::vector<base::Json> parse(const std::string& text) {
    std::vector<base::Json> v;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      // A tail without its newline is still being written and is left for the next look:
      // "{}\n{\"a" yields one value.
      if (nl == std::string::npos) break;
      v.push_back(base::Json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return v;
  }

  std::thread writer;
  std::thread reader;
  int in_fd = -1;
  int read_fd = -1;
  std::unique_ptr<HostInput> input;
  std::promise<int> code;
  std::future<int> exit_code;
};

}  // namespace lk::sidecar::testing
