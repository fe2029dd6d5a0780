// A transport hook that cancels a token between two operations of a loop: right after the first
// read (or write) that moves bytes, when nothing is pending for the waker to end. It notes how
// the next operation ended, so a test can tell a cancel that reached the socket (Aborted, at
// once) from one that was lost (a time-out, or bytes moved as if nothing happened).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lk/wire/transport.hpp"

namespace lk::testkit {

struct CancelBetweenRecord {
  bool cancelled = false;
  // The first read or write after the cancel: bytes moved, or its failure.
  std::optional<Result<std::size_t, wire::IoError>> next;
};

class CancelBetweenOps final : public wire::Transport {
 public:
  enum class After : std::uint8_t { Read, Write };

  CancelBetweenOps(std::unique_ptr<wire::Transport> inner, wire::CancelToken token, After after,
                   std::shared_ptr<CancelBetweenRecord> record)
      : inner_(std::move(inner)),
        token_(std::move(token)),
        after_(after),
        record_(std::move(record)) {}

  base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }
  Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override {
    return note(inner_->read(buf), After::Read);
  }
  Result<std::size_t, wire::IoError> write(std::span<const std::uint8_t> buf) override {
    return note(inner_->write(buf), After::Write);
  }
  Result<void, wire::IoError> flush() override { return inner_->flush(); }
  Result<void, wire::IoError> set_read_timeout(std::optional<std::chrono::nanoseconds> t) override {
    return inner_->set_read_timeout(t);
  }
  Result<void, wire::IoError> set_write_timeout(
      std::optional<std::chrono::nanoseconds> t) override {
    return inner_->set_write_timeout(t);
  }
  void set_read_deadline(std::optional<base::Instant> until) override {
    read_deadline_ = until;
    inner_->set_read_deadline(until);
  }
  void set_operation_cancel(std::optional<wire::CancelToken> token) override {
    operation_cancel_ = token;
    inner_->set_operation_cancel(std::move(token));
  }
  std::shared_ptr<wire::CancelHook> waker() const override { return inner_->waker(); }
  std::string description() const override { return inner_->description(); }

 private:
  Result<std::size_t, wire::IoError> note(Result<std::size_t, wire::IoError> r, After op) {
    if (record_->cancelled) {
      if (!record_->next) record_->next = r;
    } else if (op == after_ && r && *r > 0) {
      record_->cancelled = true;
      token_.cancel(wire::CancelReason::User);
    }
    return r;
  }

  std::unique_ptr<wire::Transport> inner_;
  wire::CancelToken token_;
  After after_;
  std::shared_ptr<CancelBetweenRecord> record_;
};

}  // namespace lk::testkit
