// The stack's structured diagnostics: events with a level, a target naming
// the emitting module, a message and named fields.
//
// No sink is installed by default, and then an event costs one atomic load
// and a branch: the fields are neither evaluated nor formatted. The same
// holds for an event below the threshold that an installed sink sets.
//
//     BACNET_LOG(warn, "bacnet_transport::bip", "NPDU queue full, dropping frame",
//                ("source", peer), ("length", octets.size()));
#pragma once

#include "bacnet/fmt.hpp"

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bacnet::log {

enum class Level : unsigned char { trace, debug, info, warn, error };

std::string_view to_string(Level level) noexcept;

struct Field {
    std::string_view name;
    std::string value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

/// Receives events. Installed once, before the stack runs, and outlives it.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void write(const Event& event) noexcept = 0;
};

namespace detail {
inline std::atomic<Sink*> installed_sink{nullptr};
/// The least level offered to the sink; one above every level when none is.
inline constexpr unsigned char no_level = static_cast<unsigned char>(Level::error) + 1;
inline std::atomic<unsigned char> threshold{no_level};
}  // namespace detail

/// Installs `sink` (null removes it) and offers it every level until
/// `set_threshold` says otherwise. The caller keeps it alive while any event
/// may still be emitted.
inline void set_sink(Sink* sink) noexcept {
    detail::installed_sink.store(sink, std::memory_order_release);
    detail::threshold.store(sink ? static_cast<unsigned char>(Level::trace) : detail::no_level,
                            std::memory_order_release);
}
inline Sink* sink() noexcept { return detail::installed_sink.load(std::memory_order_acquire); }

/// Offers the installed sink only events of `least` and above, or none: the
/// others cost a load and a branch. For a sink whose wishes change while it
/// is installed.
inline void set_threshold(std::optional<Level> least) noexcept {
    detail::threshold.store(least ? static_cast<unsigned char>(*least) : detail::no_level, std::memory_order_relaxed);
}

/// Whether an event of `level` gets as far as the sink's own `enabled`.
inline bool offered(Level level) noexcept {
    return static_cast<unsigned char>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

namespace detail {
template <class T>
Field field(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}

template <class... F>
void emit(Sink& sink, Level level, std::string_view target, std::string_view message, F&&... fields) {
    const Field list[] = {Field{}, std::forward<F>(fields)...};
    sink.write(Event{level, target, message, std::span<const Field>(list).subspan(1)});
}
}  // namespace detail

}  // namespace bacnet::log

#define BACNET_LOG_FIELD_(pair) ::bacnet::log::detail::field pair
#define BACNET_LOG_FIELDS_0_()
#define BACNET_LOG_MAP_1_(a) , BACNET_LOG_FIELD_(a)
#define BACNET_LOG_MAP_2_(a, ...) , BACNET_LOG_FIELD_(a) BACNET_LOG_MAP_1_(__VA_ARGS__)
#define BACNET_LOG_MAP_3_(a, ...) , BACNET_LOG_FIELD_(a) BACNET_LOG_MAP_2_(__VA_ARGS__)
#define BACNET_LOG_MAP_4_(a, ...) , BACNET_LOG_FIELD_(a) BACNET_LOG_MAP_3_(__VA_ARGS__)
#define BACNET_LOG_MAP_5_(a, ...) , BACNET_LOG_FIELD_(a) BACNET_LOG_MAP_4_(__VA_ARGS__)
#define BACNET_LOG_MAP_6_(a, ...) , BACNET_LOG_FIELD_(a) BACNET_LOG_MAP_5_(__VA_ARGS__)
#define BACNET_LOG_MAP_7_(a, ...) , BACNET_LOG_FIELD_(a) BACNET_LOG_MAP_6_(__VA_ARGS__)
#define BACNET_LOG_MAP_8_(a, ...) , BACNET_LOG_FIELD_(a) BACNET_LOG_MAP_7_(__VA_ARGS__)
#define BACNET_LOG_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, NAME, ...) NAME
#define BACNET_LOG_MAP_(...)                                                                  \
    __VA_OPT__(BACNET_LOG_PICK_(__VA_ARGS__, BACNET_LOG_MAP_8_, BACNET_LOG_MAP_7_,            \
                                BACNET_LOG_MAP_6_, BACNET_LOG_MAP_5_, BACNET_LOG_MAP_4_,      \
                                BACNET_LOG_MAP_3_, BACNET_LOG_MAP_2_, BACNET_LOG_MAP_1_, )(   \
        __VA_ARGS__))

/// Emits an event when a sink is installed and wants it. Each field is a
/// parenthesised pair ("name", value); value is formatted with fmt "{}".
#define BACNET_LOG(level, target, message, ...)                                               \
    do {                                                                                      \
        if (!::bacnet::log::offered(::bacnet::log::Level::level)) break;                      \
        ::bacnet::log::Sink* const bacnet_log_sink_ = ::bacnet::log::sink();                  \
        if (bacnet_log_sink_ != nullptr &&                                                    \
            bacnet_log_sink_->enabled(::bacnet::log::Level::level, (target))) {               \
            ::bacnet::log::detail::emit(*bacnet_log_sink_, ::bacnet::log::Level::level,       \
                                        (target), (message) BACNET_LOG_MAP_(__VA_ARGS__));    \
        }                                                                                     \
    } while (false)
