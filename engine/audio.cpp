/*
 * Keeps the engine's core rendering and answers requests about audio devices. A detached device
 * thread owns the whole output state; callers send it commands over a channel and wait a limited
 * time on a promise inside each command. Opening falls back from the requested device to the
 * default one and then to the null driver, whose own thread renders blocks by the steady clock and
 * discards them. The threads share the core through a cell that is only ever try-locked here, and
 * the current status through a mutex-guarded cell. The null driver has to be stopped before
 * another driver takes over the core.
 */
#include "engine/audio.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/core.h"
#include "base/threads.h"

namespace engine::audio {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- null driver ----

std::unique_ptr<NullDriver> NullDriver::start(std::shared_ptr<CoreCell> core, std::uint32_t rate) {
  auto d = std::unique_ptr<NullDriver>(new NullDriver());
  // The floor bounds the block period: 512 frames at 8000 Hz take 64 ms, at 48000 Hz about 10.7
  // ms. It also keeps a rate of 0 out of the division below.
  rate = std::max<std::uint32_t>(rate, 8000);
  // The thread holds its own references to the core cell and the stop flag, and never touches the
  // NullDriver object itself.
  d->thread_ = threads::spawn("null-audio", [core = std::move(core), stop = d->stop_, rate] {
    constexpr std::size_t kFrames = 512;
    std::vector<float> left(kFrames), right(kFrames);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(kFrames) / rate));
    auto deadline = Clock::now();
    while (!stop->load(std::memory_order_acquire)) {
      // If another thread has the core, this block is skipped rather than waited for; the deadline
      // still moves on by one period.
      if (core::Core* c = core->try_lock()) {
        // A crashed core stays in use: it renders zeros but drains its
        // commands, so a project load can bring the sound back.
        try {
          c->process_stereo(left, right);
        } catch (...) {
          // The exception must end here, or the unlock below would be skipped and nobody could
          // lock the core again.
          c->silent = true;
          c->shared()->plugin_crashed.store(1, std::memory_order_release);
        }
        c->shared()->callbacks.fetch_add(1, std::memory_order_relaxed);
        core->unlock();
      }
      // Deadlines add up from the previous deadline, not from the time of waking, so small sleep
      // errors do not accumulate.
      deadline += period;
      auto now = Clock::now();
      if (now < deadline) std::this_thread::sleep_until(deadline);
      else deadline = now;  // a late period never triggers a burst of catch-up blocks
    }
  });
  return d;
}

NullDriver::~NullDriver() {
  // The flag is read once per block and the sleep is not interrupted, so the join can take up to
  // about one period.
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

// ---- device thread ----

struct DevCmd {
  // The kind decides which of the three promises is answered. A command destroyed unanswered
  // breaks its promise, which the waiting caller sees as a future_error.
  enum Kind { List, Open, Shutdown } kind;
  std::promise<dsp::Result<std::vector<protocol::DeviceInfo>>> list_reply;
  std::promise<protocol::DeviceStatus> open_reply;
  std::promise<void> ack;
  // For Open, an empty id means the default output, and an empty buffer or rate means no
  // particular wish.
  std::optional<std::string> id;
  std::optional<std::uint32_t> buffer;
  std::optional<std::uint32_t> rate;
};

namespace {

// This build has no audio device layer yet: enumeration finds no device and
// there is no default output, so every open ends on the null driver.
dsp::Result<std::vector<protocol::DeviceInfo>> list_devices() { return std::vector<protocol::DeviceInfo>{}; }

// Lives on the device thread's stack and is used by that thread alone, so its own fields need no
// lock.
struct DevState {
  std::shared_ptr<CoreCell> core;
  std::shared_ptr<protocol::Out> out;
  std::shared_ptr<StatusCell> status;
  std::unique_ptr<NullDriver> null_driver;
  // The last requested device, kept so that recovery tries it before the default.
  std::optional<std::string> req_id;
  std::optional<std::uint32_t> req_buffer;
  std::optional<std::uint32_t> req_rate;
  // Set when an open failed and the null driver stands in; only then do idle timeouts try to
  // recover. It stays false with audio disabled.
  bool lost = false;
  bool enabled = true;

  // Holds the core cell for a moment, waiting as long as the audio side has it.
  template <class F>
  auto with_core(F&& f) {
    core::Core* c;
    while (!(c = core->try_lock())) std::this_thread::sleep_for(250us);
    auto unlock = [&] { core->unlock(); };
    // Unlocks on every way out, including an exception from f, and only after f's result has been
    // made.
    struct Guard {
      decltype(unlock)& u;
      ~Guard() { u(); }
    } g{unlock};
    return f(*c);
  }

  void set_status(const protocol::DeviceStatus& s) {
    std::lock_guard lk(status->mu);
    status->status = s;
  }
  void emit(const protocol::DeviceStatus& s) {
    if (out->quiet) return;
    out->line(nlohmann::json{{"event", "device"}, {"status", protocol::to_json(s)}});
  }

  dsp::Result<protocol::DeviceStatus> build(const std::optional<std::string>& id) {
    if (id) return dsp::Error{fmt::format("device '{}' not found", *id)};
    return dsp::Error{"no default output device"};
  }

  protocol::DeviceStatus null_status(std::uint32_t rate, std::string message) {
    protocol::DeviceStatus s;
    s.sampleRate = rate;
    s.message = std::move(message);
    return s;
  }

  protocol::DeviceStatus open(std::optional<std::string> id, std::optional<std::uint32_t> buffer,
                              std::optional<std::uint32_t> rate, bool emit_it) {
    req_id = id;
    req_buffer = buffer;
    req_rate = rate;
    // Joins the old driver's thread first. Two drivers taking turns on the core would advance it
    // at twice the pace.
    null_driver.reset();
    if (!enabled) {
      std::uint32_t r = rate.value_or(48000);
      with_core([&](core::Core& c) {
        c.set_sample_rate(static_cast<float>(r));
        c.shared()->device_rate.store(r, std::memory_order_relaxed);
      });
      null_driver = NullDriver::start(core, r);
      auto s = null_status(r, "Audio output disabled (--no-audio); running the null driver");
      set_status(s);
      return s;
    }
    protocol::DeviceStatus s;
    auto first = build(id);
    std::optional<std::string> failure;
    if (first) {
      s = *first;
    } else if (!id && !buffer && !rate) {
      // Nothing particular was asked for, so the first try already was the default and a second
      // would only repeat it.
      failure = first.error();
    } else if (auto fallback = build(std::nullopt)) {
      s = *fallback;
      s.message = fmt::format("Could not open the requested device ({}); using the system default", first.error());
    } else {
      // Both reasons are reported, for example "device 'x' not found; default device: no default
      // output device".
      failure = fmt::format("{}; default device: {}", first.error(), fallback.error());
    }
    if (failure) {
      // The null driver keeps to the core's present rate, at least 8000, read under the lock
      // before the driver starts competing for it.
      std::uint32_t r = with_core([](core::Core& c) {
        auto cur = static_cast<std::uint32_t>(c.sample_rate);
        return std::max<std::uint32_t>(cur, 8000);
      });
      null_driver = NullDriver::start(core, r);
      lost = true;
      out->log("error", fmt::format("No audio output device could be opened: {}", *failure));
      s = null_status(r, fmt::format("No audio output device could be opened: {}. Retrying every 2 s.", *failure));
    } else {
      lost = false;
    }
    set_status(s);
    if (emit_it) emit(s);
    return s;
  }

  // Tries the requested device, then the default if a particular one was requested. A failed
  // attempt changes nothing, so the null driver keeps running until a build succeeds.
  void try_recover() {
    auto s = build(req_id);
    if (!s && req_id) s = build(std::nullopt);
    if (!s) return;
    null_driver.reset();
    lost = false;
    s->message = "Audio device recovered";
    set_status(*s);
    emit(*s);
    out->log("info", fmt::format("Audio output recovered on {}", s->name.value_or("")));
  }
};

}  // namespace

std::shared_ptr<DeviceManager> DeviceManager::start(std::shared_ptr<CoreCell> core,
                                                    std::shared_ptr<protocol::Out> out, bool enabled) {
  auto m = std::shared_ptr<DeviceManager>(new DeviceManager());
  m->status_ = std::make_shared<StatusCell>();
  m->status_->status.message = "Starting";
  auto [tx, rx] = channel::unbounded<std::shared_ptr<DevCmd>>();
  auto started = std::make_shared<std::promise<void>>();
  auto started_f = started->get_future();
  bool ok = threads::spawn_detached(
      "device", [rx = std::move(rx), core = std::move(core), out = std::move(out), status = m->status_, enabled,
                 started]() mutable {
        DevState st;
        st.core = std::move(core);
        st.out = std::move(out);
        st.status = std::move(status);
        st.enabled = enabled;
        // Opens the default output without an event.
        st.open(std::nullopt, std::nullopt, std::nullopt, false);
        started->set_value();
        for (;;) {
          std::shared_ptr<DevCmd> cmd;
          // The 2 s start again on every pass, so recovery is only tried after 2 s without a
          // command.
          auto r = rx.recv_until(Clock::now() + 2s, cmd);
          if (r == channel::RecvStatus::Closed) break;
          if (r == channel::RecvStatus::Timeout) {
            if (st.lost) st.try_recover();
            continue;
          }
          switch (cmd->kind) {
            case DevCmd::List: cmd->list_reply.set_value(list_devices()); break;
            case DevCmd::Open: cmd->open_reply.set_value(st.open(cmd->id, cmd->buffer, cmd->rate, true)); break;
            case DevCmd::Shutdown:
              // The driver is joined before the acknowledgement, so a caller that receives it
              // knows that rendering by the null driver has ended.
              st.null_driver.reset();
              cmd->ack.set_value();
              return;
          }
        }
        st.null_driver.reset();
      });
  if (ok) {
    m->cmds_ = std::move(tx);
    // A slower first open is not an error: the manager is returned with its status still
    // "Starting", and the thread carries on.
    started_f.wait_for(5s);
  }
  return m;
}

DeviceManager::~DeviceManager() = default;

protocol::DeviceStatus DeviceManager::status() const {
  std::lock_guard lk(status_->mu);
  return status_->status;
}

dsp::Result<std::vector<protocol::DeviceInfo>> DeviceManager::list() {
  auto cmd = std::make_shared<DevCmd>();
  cmd->kind = DevCmd::List;
  auto f = cmd->list_reply.get_future();
  if (!cmds_.send(cmd)) return dsp::Error{"Device thread is gone"};
  // Drops the caller's reference. If the device thread discards the command unanswered, the
  // promise then breaks and wakes the wait at once instead of after 5 s.
  cmd.reset();
  if (f.wait_for(5s) != std::future_status::ready) return dsp::Error{"Timed out listing audio devices"};
  try {
    return f.get();
  } catch (const std::future_error&) {
    return dsp::Error{"Timed out listing audio devices"};
  }
}

dsp::Result<protocol::DeviceStatus> DeviceManager::open(std::optional<std::string> id,
                                                        std::optional<std::uint32_t> buffer,
                                                        std::optional<std::uint32_t> rate) {
  auto cmd = std::make_shared<DevCmd>();
  cmd->kind = DevCmd::Open;
  cmd->id = std::move(id);
  cmd->buffer = buffer;
  cmd->rate = rate;
  auto f = cmd->open_reply.get_future();
  if (!cmds_.send(cmd)) return dsp::Error{"Device thread is gone"};
  cmd.reset();
  // Giving up does not withdraw the command; the device thread may still carry it out and change
  // the status later.
  if (f.wait_for(10s) != std::future_status::ready) return dsp::Error{"Timed out opening the audio device"};
  try {
    return f.get();
  } catch (const std::future_error&) {
    return dsp::Error{"Timed out opening the audio device"};
  }
}

void DeviceManager::shutdown() {
  auto cmd = std::make_shared<DevCmd>();
  cmd->kind = DevCmd::Shutdown;
  auto f = cmd->ack.get_future();
  if (!cmds_.send(cmd)) return;
  cmd.reset();
  // The result is ignored: wait_for returns without throwing on an answer, a broken promise or a
  // timeout.
  f.wait_for(300ms);
}

}  // namespace engine::audio
