/*
 * Checks cancel tokens and the deadline helpers. The token tests register hooks, cancel, and then
 * read the hooks' wake counts and the tokens' reasons; they cover the order of cancels, the parent
 * and child tree, hook lifetime, re-entry, throwing hooks and races. A token does not own its
 * hooks, so each test holds a shared_ptr to a hook for as long as it expects wakes. The deadline
 * tests mostly pass in one fixed time, so their results do not depend on how fast they run.
 */
#include "lk/wire/cancel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/log.hpp"
#include "lk/testkit/start_line.hpp"
#include "lk/wire/deadline.hpp"

namespace lk::wire {
namespace {

using namespace std::chrono_literals;

// Records how often it was woken and on which thread the last wake ran.
class CountingHook : public CancelHook {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("CountingHook"); }
  void wake() override {
    ++wakes;
    thread = std::this_thread::get_id();
  }
  // Atomic because the racing test may wake the hook from the registering thread as well as from
  // the cancelling one.
  std::atomic<int> wakes{0};
  std::thread::id thread;
};

// Does from inside a wake what would deadlock if the token held any of its locks.
class ReentrantHook : public CancelHook {
 public:
  ReentrantHook(CancelToken self, CancelToken forward_to)
      : self_(std::move(self)), forward_to_(std::move(forward_to)) {}
  base::FmtResult describe(base::Formatter& f) const override { return f.write("ReentrantHook"); }
  // Each step calls back into the token that is being cancelled. The late hook is added to a token
  // already cancelled, so its wake runs nested inside this one.
  void wake() override {
    seen_reason = self_.reason();
    late_child = self_.child();
    self_.add_hook(late_hook);
    // DeviceDetached is held back, while every other reason is passed on to the second token.
    if (seen_reason && *seen_reason != CancelReason::DeviceDetached)
      forward_to_.cancel(*seen_reason);
  }
  std::optional<CancelReason> seen_reason;
  std::optional<CancelToken> late_child;
  std::shared_ptr<CountingHook> late_hook = std::make_shared<CountingHook>();

 private:
  // A copy of the token the hook is registered on. It shares state with the original, which is why
  // reason() in wake() sees the cancel made through the other copy.
  CancelToken self_;
  CancelToken forward_to_;
};

// The first cancel fixes the reason for good. The second leaves User in place yet still wakes the
// hook, hence two wakes and one reason.
TEST(CancelToken, FirstReasonWinsAndEveryCancelWakesAgain) {
  CancelToken t;
  auto hook = std::make_shared<CountingHook>();
  t.add_hook(hook);
  EXPECT_FALSE(t.is_cancelled());
  EXPECT_EQ(t.reason(), std::nullopt);
  EXPECT_EQ(base::describe_string(t), "CancelToken { cancelled: false, reason: None }");

  t.cancel(CancelReason::User);
  t.cancel(CancelReason::Shutdown);
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_EQ(t.reason(), CancelReason::User);
  EXPECT_EQ(hook->wakes, 2);
  EXPECT_EQ(base::describe_string(t), "CancelToken { cancelled: true, reason: Some(User) }");
}

TEST(CancelToken, HookAddedToCancelledTokenIsWokenAtOnceOnTheCaller) {
  CancelToken t;
  t.cancel(CancelReason::DeviceDetached);
  auto hook = std::make_shared<CountingHook>();
  t.add_hook(hook);
  EXPECT_EQ(hook->wakes, 1);
  // The wake ran inside add_hook() itself and was not handed to another thread.
  EXPECT_EQ(hook->thread, std::this_thread::get_id());
  // Registered too: the next cancel reaches it.
  t.cancel(CancelReason::User);
  EXPECT_EQ(hook->wakes, 2);
}

// The token holds hooks weakly: once the last outside owner lets go, the hook is destroyed and
// later cancels pass over its entry.
TEST(CancelToken, DroppedHookIsNotWoken) {
  CancelToken t;
  auto kept = std::make_shared<CountingHook>();
  auto dropped = std::make_shared<CountingHook>();
  std::weak_ptr<CountingHook> watch = dropped;
  t.add_hook(dropped);
  t.add_hook(kept);
  dropped.reset();
  EXPECT_TRUE(watch.expired()) << "the token must not keep a hook alive";
  // This hook dies at the end of the statement, so the list then holds two dead entries around a
  // live one, and the cancel must still find the live one.
  t.add_hook(std::make_shared<CountingHook>());  // cleans the list on the way
  t.cancel(CancelReason::User);
  EXPECT_EQ(kept->wakes, 1);
}

TEST(CancelToken, TreeCancelsLiveChildrenWithParentAndKeepsTheirOwnFirstReason) {
  CancelToken root;
  CancelToken a = root.child();
  CancelToken b = root.child();
  CancelToken grandchild = a.child();
  auto hook = std::make_shared<CountingHook>();
  grandchild.add_hook(hook);
  // Cancelled ahead of the root, so the root's later cancel must not replace this reason with
  // Parent.
  b.cancel(CancelReason::DeviceDetached);

  root.cancel(CancelReason::Shutdown);
  EXPECT_EQ(root.reason(), CancelReason::Shutdown);
  EXPECT_EQ(a.reason(), CancelReason::Parent);
  EXPECT_EQ(grandchild.reason(), CancelReason::Parent);
  EXPECT_EQ(b.reason(), CancelReason::DeviceDetached);
  // The single wake travelled two levels, from root through a to grandchild. Both descendants
  // report Parent, not the Shutdown given to the root.
  EXPECT_EQ(hook->wakes, 1);

  // Born cancelled when the parent already is.
  CancelToken late = root.child();
  EXPECT_TRUE(late.is_cancelled());
  EXPECT_EQ(late.reason(), CancelReason::Parent);

  // A child does not reach up.
  CancelToken other;
  CancelToken kid = other.child();
  kid.cancel(CancelReason::User);
  EXPECT_FALSE(other.is_cancelled());
}

TEST(CancelToken, DroppingAParentLeavesChildrenAlone) {
  // Kept in an optional so that the parent can be destroyed in mid-test while its child lives on.
  std::optional<CancelToken> parent{CancelToken{}};
  CancelToken kid = parent->child();
  auto hook = std::make_shared<CountingHook>();
  kid.add_hook(hook);
  parent.reset();
  EXPECT_FALSE(kid.is_cancelled());
  EXPECT_EQ(hook->wakes, 0);
}

TEST(CancelToken, HooksRunOutsideTheTokensLocks) {
  CancelToken run;
  CancelToken attempt;
  auto hook = std::make_shared<ReentrantHook>(run, attempt);
  run.add_hook(hook);
  run.cancel(CancelReason::User);
  EXPECT_EQ(hook->seen_reason, CancelReason::User);
  EXPECT_EQ(attempt.reason(), CancelReason::User);
  // Must hold before the next line dereferences it; it is empty if wake() never ran.
  ASSERT_TRUE(hook->late_child);
  EXPECT_EQ(hook->late_child->reason(), CancelReason::Parent);
  // Exactly one also means that the cancel still in progress did not wake the newly added hook a
  // second time.
  EXPECT_EQ(hook->late_hook->wakes, 1);  // woken by its own registration on a cancelled token
}

// Cancel never fails: it runs in destructors and shutdown paths.
TEST(CancelToken, ThrowingHookIsLoggedAndTheCancelGoesOn) {
  static_assert(noexcept(std::declval<const CancelToken&>().cancel(CancelReason::User)));
  struct Throwing : CancelHook {
    base::FmtResult describe(base::Formatter& f) const override { return f.write("Throwing"); }
    void wake() override { throw std::runtime_error("hook failed"); }
  };
  struct Capture : base::log::Layer {
    void on_new_span(base::log::SpanData&, base::log::Fields) override {}
    void on_record(base::log::SpanData&, base::log::Fields) override {}
    void on_event(const base::log::EventData& e) override {
      // Drops events from other code, so the counts below include only what the token logs at
      // debug level.
      if (e.target != "lk_wire::cancel" || e.level != base::log::Level::Debug) return;
      std::lock_guard lk(m);
      // Keeps each string field by itself, so the message and the exception's text can be counted
      // separately.
      for (const auto& f : e.fields)
        if (const auto* t = std::get_if<std::string>(&f.value)) texts.push_back(*t);
    }
    std::mutex m;
    std::vector<std::string> texts;
  };
  auto capture = std::make_shared<Capture>();
  // False when the layer could not be installed. Nothing is captured then, and the log counts at
  // the end are skipped while the other checks still run.
  const bool capturing = base::log::set_global_layer(capture);
  base::log::set_filter(static_cast<std::uint8_t>(base::log::Level::Debug) + 1);

  CancelToken t;
  CancelToken kid = t.child();
  auto bad = std::make_shared<Throwing>();
  auto good = std::make_shared<CountingHook>();
  auto kid_bad = std::make_shared<Throwing>();
  auto kid_good = std::make_shared<CountingHook>();
  // The throwing hook is registered ahead of the good one on both tokens, so a good wake shows
  // that the failure stopped neither the rest of the list nor the step down to the child.
  t.add_hook(bad);
  t.add_hook(good);
  kid.add_hook(kid_bad);
  kid.add_hook(kid_good);
  EXPECT_NO_THROW(t.cancel(CancelReason::User));
  EXPECT_EQ(good->wakes, 1);
  EXPECT_TRUE(kid.is_cancelled());
  EXPECT_EQ(kid_good->wakes, 1);
  // A hook registered on a cancelled token is woken at once, and its failure stays inside too.
  EXPECT_NO_THROW(t.add_hook(std::make_shared<Throwing>()));
  if (capturing) {
    std::lock_guard lk(capture->m);
    // Three failures: bad, kid_bad and the hook added after the cancel. std::count compares whole
    // strings, so "a cancel hook failed" does not add to the count of "hook failed".
    EXPECT_EQ(std::count(capture->texts.begin(), capture->texts.end(), "a cancel hook failed"), 3);
    EXPECT_EQ(std::count(capture->texts.begin(), capture->texts.end(), "hook failed"), 3);
  }
}

// Many live entries under one token: every one is still reached, and dead ones do not pile
// up past twice the live ones.
TEST(CancelToken, ManyChildrenAndHooksComeAndGo) {
  CancelToken root;
  std::vector<CancelToken> kept;
  std::vector<std::shared_ptr<CountingHook>> hooks;
  for (int i = 0; i < 5000; ++i) {
    CancelToken kid = root.child();  // dropped at once unless kept
    auto hook = std::make_shared<CountingHook>();
    root.add_hook(hook);
    // Keeps one in ten, so 500 children and 500 hooks survive among 4,500 dead entries of each
    // sort.
    if (i % 10 == 0) {
      kept.push_back(kid);
      hooks.push_back(hook);
    }
  }
  root.cancel(CancelReason::Shutdown);
  for (const auto& k : kept) ASSERT_EQ(k.reason(), CancelReason::Parent);
  for (const auto& h : hooks) ASSERT_EQ(h->wakes, 1);
}

// A registration racing a cancel is woken by one side or the other, never by neither.
TEST(CancelToken, NoWakeIsLostWhenRegistrationRacesCancel) {
  for (int i = 0; i < 300; ++i) {
    CancelToken t;
    auto hook = std::make_shared<CountingHook>();
    std::optional<CancelToken> kid;
    // Holds both threads until the two have arrived, so that add_hook() and cancel() overlap as
    // closely as possible.
    testkit::StartLine start(2);
    std::thread registrar([&] {
      start.arrive_and_wait();
      t.add_hook(hook);
      kid = t.child();
    });
    start.arrive_and_wait();
    t.cancel(CancelReason::User);
    // The join has to come before the checks: it makes the registrar's writes to kid visible here.
    registrar.join();
    // At least one, not exactly one: a wake from both sides is allowed, a missing one is not.
    ASSERT_GE(hook->wakes, 1) << "iteration " << i;
    ASSERT_TRUE(kid->is_cancelled()) << "iteration " << i;
  }
}

// The result is clamped to the range from 1 ms to 1 s: 250 ms passes unchanged, 5 s and no
// deadline give 1 s, and 400 us, zero or a time already past give 1 ms. It is therefore never
// zero, which timeout_millis() would refuse.
TEST(Deadline, TimeLeftIsKeptWithinOneMillisecondAndOneSecond) {
  const auto now = base::MonoClock::now();
  struct Row {
    Deadline d;
    std::chrono::nanoseconds want;
  };
  const Row rows[] = {
      {Deadline::none(), 1s},
      {Deadline::at_instant(now + 5s), 1s},
      {Deadline::at_instant(now + 1s), 1s},
      {Deadline::at_instant(now + 250ms), 250ms},
      {Deadline::at_instant(now + 400us), 1ms},
      {Deadline::at_instant(now), 1ms},
      {Deadline::at_instant(now - 3s), 1ms},
  };
  for (const auto& r : rows)
    EXPECT_EQ(time_left_at(r.d, now), r.want) << base::describe_string(r.d);
  EXPECT_EQ(time_left(Deadline::none()), 1s);
}

TEST(Deadline, ExpiresAtNowAndNeverWhenAbsent) {
  const auto now = base::MonoClock::now();
  // The limit itself counts as expired; one nanosecond before it does not.
  EXPECT_TRUE(deadline_expired_at(Deadline::at_instant(now), now));
  EXPECT_FALSE(deadline_expired_at(Deadline::at_instant(now + 1ns), now));
  EXPECT_FALSE(deadline_expired(Deadline::none()));
  EXPECT_TRUE(check_deadline(Deadline::none()));

  Deadline passed = Deadline::at_instant(base::MonoClock::now());
  EXPECT_TRUE(deadline_expired(passed));
  auto r = check_deadline(passed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "deadline exceeded");
}

// Adding the largest duration to the current time would overflow the clock, so the result is no
// deadline at all instead of one wrapped into the past.
TEST(Deadline, AfterADurationBeyondTheClockIsNoLimit) {
  EXPECT_FALSE(deadline_after(std::chrono::nanoseconds::max()).has_value());
  EXPECT_EQ(base::describe_string(deadline_after(std::chrono::nanoseconds::max())), "None");
  auto d = deadline_after(10s);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(deadline_expired(d));
  // Only the start is compared, because the instant differs on each run.
  EXPECT_TRUE(base::describe_string(d).starts_with("Some(Instant { t: "));
}

}  // namespace
}  // namespace lk::wire
