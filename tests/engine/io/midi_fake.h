#pragma once
// A fake MIDI port service: lists that tests change at will, opening that
// can be made to fail per name, inputs that deliver packets on request and
// outputs that record what they were sent.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "engine/io/midi_ports.h"

namespace midi_fake {

struct State {
  std::mutex mu;
  bool available = true;
  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  std::map<std::string, engine::midi_ports::PortError> refuse;  // by name
  std::map<std::string, int> opens;                             // attempts, by name
  std::map<std::string, engine::midi_ports::OnPacket> live;     // open sources, by name
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> sent;  // by destination name
  std::set<std::string> open_outputs;
  std::set<std::string> dropped;  // open ports whose connection the service dropped, by name
  bool fail_sends = false;
  // Runs once, at the next opening of a port, before the port is looked
  // up: the list changing while a scan opens its ports.
  std::function<void(State&)> before_open;

  // The place of the `rank`-th port listed as `name`, or the list's size.
  static std::size_t find(const std::vector<std::string>& list, const std::string& name, std::size_t rank) {
    std::size_t position = 0, seen = 0;
    while (position < list.size() && (list[position] != name || seen++ != rank)) ++position;
    return position;
  }
};

class FakeInput final : public engine::midi_ports::Input {
 public:
  FakeInput(std::shared_ptr<State> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  ~FakeInput() override {
    std::lock_guard lk(s_->mu);
    s_->live.erase(name_);
  }
  bool connected() const override {
    std::lock_guard lk(s_->mu);
    return !s_->dropped.contains(name_);
  }

 private:
  std::shared_ptr<State> s_;
  std::string name_;
};

class FakeOutput final : public engine::midi_ports::Output {
 public:
  FakeOutput(std::shared_ptr<State> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  ~FakeOutput() override {
    std::lock_guard lk(s_->mu);
    s_->open_outputs.erase(name_);
  }
  bool send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lk(s_->mu);
    if (s_->fail_sends) return false;
    s_->sent[name_].emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  bool connected() const override {
    std::lock_guard lk(s_->mu);
    return !s_->dropped.contains(name_);
  }

 private:
  std::shared_ptr<State> s_;
  std::string name_;
};

class Layer final : public engine::midi_ports::Layer {
 public:
  std::shared_ptr<State> s = std::make_shared<State>();

  std::optional<std::vector<std::string>> sources() override {
    std::lock_guard lk(s->mu);
    if (!s->available) return std::nullopt;
    return s->sources;
  }
  std::optional<std::vector<std::string>> destinations() override {
    std::lock_guard lk(s->mu);
    if (!s->available) return std::nullopt;
    return s->destinations;
  }
  engine::midi_ports::Opened<engine::midi_ports::Input> open_source(const std::string& source, std::size_t rank,
                                                                   engine::midi_ports::OnPacket cb,
                                                                   engine::midi_ports::OnGone) override {
    std::lock_guard lk(s->mu);
    if (auto f = std::exchange(s->before_open, nullptr)) f(*s);
    const std::size_t position = State::find(s->sources, source, rank);
    if (position >= s->sources.size()) return engine::midi_ports::PortError::Disappeared;
    const auto name = source + "@" + std::to_string(position);
    ++s->opens[name];
    if (auto it = s->refuse.find(name); it != s->refuse.end()) return it->second;
    s->dropped.erase(name);
    s->live[name] = std::move(cb);
    return std::unique_ptr<engine::midi_ports::Input>(std::make_unique<FakeInput>(s, name));
  }
  engine::midi_ports::Opened<engine::midi_ports::Output> open_destination(const std::string& destination,
                                                                         std::size_t rank) override {
    std::lock_guard lk(s->mu);
    if (auto f = std::exchange(s->before_open, nullptr)) f(*s);
    const std::size_t position = State::find(s->destinations, destination, rank);
    if (position >= s->destinations.size()) return engine::midi_ports::PortError::Disappeared;
    const auto name = destination + "@" + std::to_string(position);
    ++s->opens[name];
    if (auto it = s->refuse.find(name); it != s->refuse.end()) return it->second;
    s->dropped.erase(name);
    s->open_outputs.insert(name);
    return std::unique_ptr<engine::midi_ports::Output>(std::make_unique<FakeOutput>(s, name));
  }

  // Delivers one packet from the source opened as "name@position", with the
  // service's time stamp `at` when given.
  bool deliver(const std::string& key, std::vector<std::uint8_t> bytes, std::optional<std::uint64_t> at = std::nullopt) {
    engine::midi_ports::OnPacket cb;
    {
      std::lock_guard lk(s->mu);
      auto it = s->live.find(key);
      if (it == s->live.end()) return false;
      cb = it->second;
    }
    cb(bytes, at);
    return true;
  }
  int opens(const std::string& key) {
    std::lock_guard lk(s->mu);
    return s->opens[key];
  }
  template <class F>
  void edit(F f) {
    std::lock_guard lk(s->mu);
    f(*s);
  }
};

}  // namespace midi_fake
