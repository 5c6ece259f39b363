#pragma once

// A published value: holds the current value, gives it to each new subscriber, then every later
// value in the order sent. Deliveries are queued: each runs on a later turn of the main thread, so a
// send never calls a subscriber inside the sender. Main thread only.

#include "appcore/task.hpp"

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tirko {

// Ends a subscription when destroyed or cancelled; deliveries still queued are then dropped.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<bool> active) : active_(std::move(active)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            active_ = std::move(other.active_);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (active_) *active_ = false;
        active_.reset();
    }
    bool active() const { return active_ && *active_; }

private:
    std::shared_ptr<bool> active_;
};

template <class T>
class ValueSubject {
public:
    using Receiver = std::function<void(const T&)>;

    explicit ValueSubject(T initial = T{}) : value_(std::move(initial)) {}
    ValueSubject(const ValueSubject&) = delete;
    ValueSubject& operator=(const ValueSubject&) = delete;

    const T& value() const { return value_; }

    // Stores the value, then queues it for every subscriber.
    void send(T value) {
        assert(isMainThread());
        value_ = std::move(value);
        std::erase_if(subscribers_, [](const auto& s) { return !*s->active; });
        for (const auto& s : subscribers_) deliver(s, value_);
    }

    // The current value is queued for the new subscriber at once; later sends follow it in order.
    [[nodiscard]] Subscription subscribe(Receiver receiver) {
        assert(isMainThread());
        auto s = std::make_shared<Subscriber>(Subscriber{std::make_shared<bool>(true), std::move(receiver)});
        subscribers_.push_back(s);
        deliver(s, value_);
        return Subscription(s->active);
    }

private:
    struct Subscriber {
        std::shared_ptr<bool> active;
        Receiver receiver;
    };

    static void deliver(const std::shared_ptr<Subscriber>& s, T value) {
        postToMain([weak = std::weak_ptr<Subscriber>(s), value = std::move(value)] {
            auto s = weak.lock();
            if (s && *s->active) s->receiver(value);
        });
    }

    T value_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

// The subject kept under `key` in a table of them, made with `initial` on first use.
template <class T, class Table, class Key>
ValueSubject<T>& subjectIn(Table& table, const Key& key, T initial) {
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<ValueSubject<T>>(std::move(initial));
    return *slot;
}

// Wraps a receiver so that a value equal to the one it received last is skipped.
template <class T>
std::function<void(const T&)> removeDuplicates(std::function<void(const T&)> receiver) {
    return [receiver = std::move(receiver), last = std::optional<T>()](const T& value) mutable {
        if (last && *last == value) return;
        last = value;
        receiver(value);
    };
}

}  // namespace tirko
