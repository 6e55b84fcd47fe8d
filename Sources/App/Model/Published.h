// Observable state of the app's model, free of any GUI toolkit.
//
// A Published<T> announces every assignment to its observers just before the new value is
// stored, also when the new value equals the old one (views redraw on a later turn and read the
// model then). After storing, the owner's change handler, if any, runs (the model persists
// settings there). Observers subscribe with subscribe(); the returned Subscription removes the
// observer when it is destroyed, so a view holds its subscriptions as members.
//
// The model-wide Announcer (AppModel::objectWillChange) hears every published assignment of the
// model, for a view that redraws from the whole model.
//
// Thread contract: main thread only, like the model that owns them. Observers run synchronously
// inside set(); they may subscribe or unsubscribe (also themselves) while they run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace nv::app {

// Removes its observer when destroyed (or on reset()). Move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// A list of observers taking Args. Observers added or removed during a notification take effect
// for the next one (a removed observer is not called again, even within the current one).
template <typename... Args>
class ObserverList {
 public:
  using Observer = std::function<void(const Args&...)>;

  Subscription subscribe(Observer observer) {
    const uint64_t id = state_->nextId++;
    state_->entries.push_back({id, std::make_shared<Observer>(std::move(observer))});
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
      if (auto state = weak.lock()) {
        std::erase_if(state->entries, [id](const Entry& e) { return e.id == id; });
      }
    });
  }

  void notify(const Args&... args) const {
    const std::vector<Entry> snapshot = state_->entries;
    for (const Entry& entry : snapshot) {
      if (stillSubscribed(entry.id)) (*entry.observer)(args...);
    }
  }

  size_t size() const { return state_->entries.size(); }

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<Observer> observer;
  };
  struct State {
    uint64_t nextId = 1;
    std::vector<Entry> entries;
  };
  bool stillSubscribed(uint64_t id) const {
    for (const Entry& e : state_->entries)
      if (e.id == id) return true;
    return false;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The model-wide "some published property is about to change".
using Announcer = ObserverList<>;

template <typename T>
class Published {
 public:
  using Observer = std::function<void(const T& newValue)>;

  explicit Published(T initial, Announcer* model = nullptr)
      : value_(std::move(initial)), model_(model) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  operator const T&() const { return value_; }  // NOLINT: reads like the value it publishes

  // Announces (the model's announcer, then this property's observers, with the new value),
  // stores, then runs the change handler. Main thread.
  void set(T value) {
    if (model_ != nullptr) model_->notify();
    observers_.notify(value);
    value_ = std::move(value);
    if (didSet_) didSet_();
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  Subscription subscribe(Observer observer) { return observers_.subscribe(std::move(observer)); }

  // For the owner: the handler run after every assignment, and a store that neither announces
  // nor runs the handler (initial values read from the settings).
  void setChangeHandler(std::function<void()> handler) { didSet_ = std::move(handler); }
  void initialise(T value) { value_ = std::move(value); }

 private:
  T value_;
  Announcer* model_;
  ObserverList<T> observers_;
  std::function<void()> didSet_;
};

// Stores `value` only when it differs from the current one, so an unchanged value causes no
// announcement (and no redraw). Main thread.
template <typename T>
void assign(Published<T>& property, const T& value) {
  if (property.get() == value) return;
  property.set(value);
}

}  // namespace nv::app
