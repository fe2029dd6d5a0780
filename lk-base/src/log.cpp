/*
 * Passes log events and spans to one process-wide layer. Each thread keeps its own stack of
 * entered spans: a SpanGuard pushes and pops it, make_span takes the new span's parent from its
 * top, and dispatch_event looks there for an event's default parent. Until set_global_layer has
 * run, events and records are dropped, while spans are still built and stacked.
 */
#include "lk/base/log.hpp"
#include "lk/base/thread.hpp"

#include <atomic>
#include <vector>

namespace lk::base::log {
namespace {

// The layer is owned here for the life of the process, and published through an atomic
// pointer: threads that log while another installs it see either nothing or the whole layer.
std::shared_ptr<Layer>& owned_layer() {
  static std::shared_ptr<Layer> layer;
  return layer;
}
std::atomic<Layer*> g_layer{nullptr};
std::once_flag g_install;

Layer* global_layer() { return g_layer.load(std::memory_order_acquire); }

struct StackTag {};
std::vector<Span>& span_stack() { return per_thread<StackTag, std::vector<Span>>(); }

}  // namespace

std::string_view level_word(Level level) {
  // Indexed by the enum's value, so the order must follow Level, here and in variant_name.
  static constexpr std::string_view kWords[] = {"error", "warn", "info", "debug", "trace"};
  return kWords[static_cast<std::size_t>(level)];
}

std::string_view variant_name(Level level) {
  static constexpr std::string_view kNames[] = {"Error", "Warn", "Info", "Debug", "Trace"};
  return kNames[static_cast<std::size_t>(level)];
}

// The match is exact and case-sensitive: "info" is found at index 2, while "Info" gives nullopt.
std::optional<Level> parse_level(std::string_view word) {
  for (int i = 0; i <= 4; ++i)
    if (level_word(static_cast<Level>(i)) == word) return static_cast<Level>(i);
  return std::nullopt;
}

bool set_global_layer(std::shared_ptr<Layer> layer) {
  bool took = false;
  // Only the first call installs; a later one returns false and changes nothing. The owner is
  // filled before the pointer is published.
  std::call_once(g_install, [&] {
    owned_layer() = std::move(layer);
    g_layer.store(owned_layer().get(), std::memory_order_release);
    took = true;
  });
  return took;
}

void set_filter(std::uint8_t level_plus_one) {
  detail::g_filter.store(level_plus_one, std::memory_order_relaxed);
}

const SpanData* current_span() { return span_stack().empty() ? nullptr : span_stack().back().get(); }

void dispatch_event(Level level, std::string_view target, Parent parent,
                    std::initializer_list<Field> fields) {
  dispatch_event(level, target, parent, Fields(fields.begin(), fields.size()));
}

void dispatch_event(Level level, std::string_view target, Parent parent, Fields fields) {
  Layer* layer = global_layer();
  if (!layer) return;
  const SpanData* resolved = nullptr;
  switch (parent.kind) {
    case Parent::Kind::Current: resolved = current_span(); break;
    case Parent::Kind::Explicit: resolved = parent.span; break;
    case Parent::Kind::None: break;
  }
  layer->on_event(EventData{level, target, fields, resolved});
}

Span make_span(std::string_view name, std::string_view target, std::initializer_list<Field> fields) {
  Span parent = span_stack().empty() ? nullptr : span_stack().back();
  auto span = std::make_shared<SpanData>(name, target, std::move(parent));
  if (Layer* layer = global_layer()) layer->on_new_span(*span, Fields(fields.begin(), fields.size()));
  return span;
}

void record(const Span& span, std::initializer_list<Field> fields) {
  // The span is dereferenced here, so it must not be null.
  if (Layer* layer = global_layer()) layer->on_record(*span, Fields(fields.begin(), fields.size()));
}

SpanGuard::SpanGuard(Span span) : span_(std::move(span)) { span_stack().push_back(span_); }

SpanGuard::~SpanGuard() {
  // Pops whatever is on top, so guards must end in reverse order, on the thread that made them.
  if (!span_stack().empty()) span_stack().pop_back();
}

}  // namespace lk::base::log
