/*
 * Keeps the real-time core rendering, through a device stream or, without one, through a null
 * driver. DeviceManager sends commands to a detached thread that owns DevState and waits a limited
 * time for the promised reply. Stream errors arrive on the same channel, so opening, losing and
 * recovering a device take turns without a lock. The rendering threads only try the core's lock,
 * while the device thread waits for it. Figures from the callback travel in shared atomics, and
 * the latest status sits in a StatusCell under a mutex.
 */
#include "engine/io/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/threads.h"
#include "engine/core/core.h"
#include "engine/io/audio_jack.h"

namespace engine::audio {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::string> device_id(const audio_layer::Host& host, const audio_layer::Device& device) {
  auto own = device.id();
  if (!own) return std::nullopt;
  return host.name() + ":" + *own;
}

namespace {

// A device whose name cannot be read is shown by its own id.
std::string audio_display_name(const audio_layer::Device& d) {
  if (auto n = d.name()) return *n;
  return d.id().value_or("Unknown device");
}

// A rendering that throws marks the core silent and tells the control loop;
// the core stays in use so that its commands keep draining and a project
// load can bring the sound back.
void audio_mark_crashed(core::Core& c) {
  // Both callers still hold the core's lock here and release it afterwards.
  c.silent = true;
  c.shared()->plugin_crashed.store(1, std::memory_order_release);
}

}  // namespace

// ---- null driver ----

DriverClock steady_driver_clock() {
  // Both functions capture the same origin, so a time read from now() can be handed to
  // sleep_until() after adding to it.
  auto origin = Clock::now();
  return DriverClock{
      [origin] { return static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - origin).count()); },
      [origin](std::uint64_t ns) { std::this_thread::sleep_until(origin + std::chrono::nanoseconds(ns)); }};
}

std::unique_ptr<NullDriver> NullDriver::start(std::shared_ptr<CoreCell> core, std::uint32_t rate, DriverClock clock) {
  auto d = std::unique_ptr<NullDriver>(new NullDriver());
  // The floor rules out a division by zero and caps a block at 512 / 8000 = 64 ms, which also
  // bounds the sleep the destructor may have to wait out.
  rate = std::max<std::uint32_t>(rate, 8000);
  d->thread_ = threads::spawn("null-audio", [core = std::move(core), stop = d->stop_, rate, clock = std::move(clock)] {
    threads::flush_denormals();
    constexpr std::size_t kFrames = 512;
    std::vector<float> left(kFrames), right(kFrames);
    // At 48000 Hz this is 10666666.67 ns; as a double it keeps the fraction, which would otherwise
    // add up to drift over many blocks.
    const double period = static_cast<double>(kFrames) * 1e9 / rate;
    double deadline = static_cast<double>(clock.now());
    while (!stop->load(std::memory_order_acquire)) {
      // When the device thread has the core, this block is skipped, but the deadline still moves
      // on.
      if (core::Core* c = core->try_lock()) {
        try {
          c->process_stereo(left, right);
        } catch (...) {
          audio_mark_crashed(*c);
        }
        c->shared()->callbacks.fetch_add(1, std::memory_order_relaxed);
        core->unlock();
      }
      deadline += period;
      const auto now = static_cast<double>(clock.now());
      if (now < deadline) clock.sleep_until(static_cast<std::uint64_t>(deadline));
      else deadline = now;  // a late period never triggers a burst of catch-up blocks
    }
  });
  return d;
}

NullDriver::~NullDriver() {
  // The flag is read once per block, so the join waits for the block and sleep in progress. It
  // must come before the join, or the loop would not end.
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

// ---- output callback ----

OutputCallback::OutputCallback(std::shared_ptr<CoreCell> core, std::shared_ptr<core::Shared> shared,
                               std::size_t channels, double rate, std::shared_ptr<audio_layer::Host> clock)
    : core_(std::move(core)), shared_(std::move(shared)), clock_(std::move(clock)), channels_(channels), rate_(rate) {}

void OutputCallback::operator()(float* data, std::size_t samples, const audio_layer::OutputTime& time) {
  threads::flush_denormals();  // on every call: the thread is the host's
  // Taken before the lock is tried, so the measured work covers the whole rendering.
  const std::uint64_t work_start = clock_->now_ns();
  if (core::Core* c = core_->try_lock()) {
    try {
      c->process_interleaved(data, samples, channels_, time.cycle_ns, time.cycle_frame);
    } catch (...) {
      audio_mark_crashed(*c);
      // A rendering that threw may have filled part of the buffer, so all of it is overwritten.
      std::fill(data, data + samples, 0.0f);
    }
    core_->unlock();
  } else {
    // Waiting for the lock would stall the device's thread; one silent buffer is the price of a
    // busy core.
    std::fill(data, data + samples, 0.0f);
  }

  // 1024 interleaved samples on 2 channels are 512 frames.
  const std::size_t frames = samples / std::max<std::size_t>(channels_, 1);
  // The times are unsigned: without the test, a playback time before the callback time would wrap
  // to a huge latency.
  const std::uint64_t latency_ns = time.playback_ns > time.callback_ns ? time.playback_ns - time.callback_ns : 0;
  shared_->output_latency_us.store(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(latency_ns / 1000, std::numeric_limits<std::uint32_t>::max())),
      std::memory_order_relaxed);
  shared_->callback_frames.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
  const double period = rate_ > 0.0 ? static_cast<double>(frames) / rate_ : 0.0;

  bool armed = false;
  // The first seven calls count no xruns. The eighth arms the overload check below, and the gap
  // check starts with the ninth, so an uneven start is not reported as dropouts.
  if (warm_up_ > 0) {
    --warm_up_;
    armed = warm_up_ == 0;
  } else {
    armed = true;
    if (previous_ns_ && period > 0.0) {
      const double gap =
          time.callback_ns > *previous_ns_ ? static_cast<double>(time.callback_ns - *previous_ns_) * 1e-9 : 0.0;
      // With 512 frames at 48000 Hz the period is 10.7 ms and the limit 1.8 * 10.7 + 2 = 21.2 ms.
      // The fixed 2 ms leaves tiny buffers some room for jitter.
      if (gap > 1.8 * period + 0.002) shared_->xruns.fetch_add(1, std::memory_order_relaxed);
    }
  }
  previous_ns_ = time.callback_ns;

  if (period > 0.0) {
    const std::uint64_t end = clock_->now_ns();
    const double work = end > work_start ? static_cast<double>(end - work_start) * 1e-9 : 0.0;
    const auto ratio = static_cast<float>(work / period);
    // Separate from the gap check, so one call can add two xruns: it came late and also took
    // longer than its own buffer lasts.
    if (ratio > 1.0f && armed) shared_->xruns.fetch_add(1, std::memory_order_relaxed);
    const float load = std::isnan(ratio) ? 2.0f : std::min(ratio, 2.0f);
    // Smooths the load: from 0, a steady ratio of 0.5 gives 0.05, then 0.095, and closes in on
    // 0.5.
    cpu_ = 0.1f * load + 0.9f * cpu_;
    shared_->dsp_load.store(cpu_, std::memory_order_relaxed);
  }
  // Counted for silent buffers too. build() watches this number to see that a new stream is
  // running.
  shared_->callbacks.fetch_add(1, std::memory_order_relaxed);
}

// ---- device list ----

namespace {

constexpr std::uint32_t kAudioStandardRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

}  // namespace

dsp::Result<std::vector<protocol::DeviceInfo>> list_devices(audio_layer::Host& host) {
  std::optional<std::string> default_id;
  if (auto d = host.default_output(); d && *d) default_id = device_id(host, **d);
  auto devices = host.devices();
  if (!devices) return dsp::Error{fmt::format("Cannot enumerate audio devices: {}", devices.error())};
  std::vector<protocol::DeviceInfo> out;
  for (const auto& d : *devices) {
    if (!d->has_outputs()) continue;
    auto id = device_id(host, *d);
    if (!id) continue;
    protocol::DeviceInfo info;
    const auto config = d->default_output_config();
    // A device without a readable default configuration is still listed, as stereo;
    // list_input_devices() leaves such a device out.
    info.channels = config ? config->channels : 2;
    if (auto ranges = d->output_ranges()) {
      // A range of 44100 to 50000 adds 44100 and 48000 from the table, then its own upper end,
      // 50000.
      for (const auto& r : *ranges) {
        for (auto rate : kAudioStandardRates)
          if (rate >= r.min_rate && rate <= r.max_rate) info.sampleRates.push_back(rate);
        info.sampleRates.push_back(r.max_rate);  // repeats go below
      }
    }
    if (config) info.sampleRates.push_back(config->rate);
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(info.sampleRates.begin(), info.sampleRates.end());
    info.sampleRates.erase(std::unique(info.sampleRates.begin(), info.sampleRates.end()), info.sampleRates.end());
    info.isDefault = default_id && *id == *default_id;
    info.name = audio_display_name(*d);
    info.backend = host.name();
    info.id = std::move(*id);
    out.push_back(std::move(info));
  }
  return out;
}

// ---- device thread ----

struct DevCmd {
  // One type serves the four commands, and only the fields of its kind are meant to be read.
  enum Kind { List, Open, StreamError, Shutdown } kind;
  // If a command is destroyed unanswered, its promise breaks and the waiting caller wakes with a
  // future_error.
  std::promise<dsp::Result<std::vector<protocol::DeviceInfo>>> list_reply;
  std::promise<protocol::DeviceStatus> open_reply;
  std::promise<void> ack;
  std::optional<std::string> id;
  std::optional<std::uint32_t> buffer;
  std::optional<std::uint32_t> rate;
  // StreamError: the stream's generation, its message and whether it ends
  // the stream.
  std::uint64_t generation = 0;
  std::string message;
  bool fatal = false;
  bool rebuild = false;  // the device is there under another configuration
};

namespace {

struct DevBuilt {
  std::unique_ptr<audio_layer::Stream> stream;
  std::uint64_t generation = 0;
  protocol::DeviceStatus status;
};

// Lives on the device thread's stack and is touched by that thread alone; what others need is
// shared through the pointers it holds.
struct DevState {
  channel::Sender<std::shared_ptr<DevCmd>> cmds;
  std::shared_ptr<audio_layer::Host> host;
  std::shared_ptr<CoreCell> core;
  std::shared_ptr<protocol::Out> out;
  std::shared_ptr<StatusCell> status;
  std::unique_ptr<audio_layer::Stream> stream;
  std::uint64_t stream_generation = 0;  // of the stream kept; errors of others are stale
  // The last number handed out. Attempts that fail use one up too, so it can run ahead of
  // stream_generation.
  std::uint64_t generations = 0;
  std::unique_ptr<NullDriver> null_driver;
  std::optional<std::string> req_id;
  std::optional<std::uint32_t> req_buffer;
  std::optional<std::uint32_t> req_rate;
  // Makes the thread's 2 s timeout retry the opening; while false, the timeout looks for a return
  // instead.
  bool lost = false;
  // Recovery put the default device in the place of the requested one,
  // which had gone: the stream goes back to it once it is there again.
  // After a return that failed, only once it has been away again, so that a
  // device that is listed but refuses streams does not toss the output
  // back and forth.
  bool standing_in = false;
  bool return_failed = false;
  bool enabled = true;
  // The connections of a stream dropped to be rebuilt, for the next one.
  std::vector<audio_layer::PortLinks> links;

  // Holds the core cell for a moment, waiting as long as the audio side has it.
  template <class F>
  auto with_core(F&& f) {
    core::Core* c;
    while (!(c = core->try_lock())) std::this_thread::sleep_for(250us);
    // Unlocks when f returns or throws. The callback plays silence while f runs, so f has to be
    // short.
    struct Guard {
      CoreCell& cell;
      ~Guard() { cell.unlock(); }
    } g{*core};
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

  protocol::DeviceStatus null_status(std::uint32_t rate, std::string message) {
    protocol::DeviceStatus s;
    s.sampleRate = rate;
    s.message = std::move(message);
    return s;
  }

  std::uint32_t core_rate() {
    return with_core([](core::Core& c) { return static_cast<std::uint32_t>(c.sample_rate); });
  }

  dsp::Result<audio_layer::DevicePtr> choose(const std::optional<std::string>& id) {
    // No id means the system default, looked up anew on each call, so it follows a changed
    // default.
    if (!id) {
      auto d = host->default_output();
      if (!d || !*d) return dsp::Error{"no default output device"};
      return *d;
    }
    auto devices = host->devices();
    if (!devices) return dsp::Error{devices.error()};
    for (const auto& d : *devices) {
      if (!d->has_outputs()) continue;
      // Either the full id or the display name matches, and the first device in listing order
      // wins.
      if (device_id(*host, *d) == id) return d;
      if (auto n = d->name(); n && *n == *id) return d;
    }
    return dsp::Error{fmt::format("device '{}' not found", *id)};
  }

  // The error callback of the stream of generation `gen`: xruns are counted
  // where they happen, everything else goes to this thread.
  audio_layer::ErrorFn error_callback(std::shared_ptr<core::Shared> shared, std::uint64_t gen) {
    // Captures copies and not this, since the layer may call it on a thread that must not touch
    // DevState.
    return [cmds = cmds, shared = std::move(shared), gen](const audio_layer::StreamError& e) {
      using K = audio_layer::ErrorKind;
      if (e.kind == K::Xrun) {
        shared->xruns.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // The error is queued, not handled here: handling a fatal one would destroy the stream from
      // inside its own callback.
      auto cmd = std::make_shared<DevCmd>();
      cmd->kind = DevCmd::StreamError;
      cmd->generation = gen;
      cmd->fatal = e.kind == K::DeviceNotAvailable || e.kind == K::HostNotAvailable ||
                   e.kind == K::StreamInvalidated || e.kind == K::BackendError;
      cmd->message = e.message ? *e.message : std::string(audio_layer::describe(e.kind));
      cmd->rebuild = e.rebuild_now;
      // The lambda is not mutable, so its captured sender is const; sending goes through a copy.
      auto sender = cmds;
      sender.send(std::move(cmd));
    };
  }

  // Opens one device and starts its stream. Once the null driver has been
  // dropped for it, every failure starts a null driver again, so the engine
  // never runs without one.
  dsp::Result<DevBuilt> build(const std::optional<std::string>& id, std::optional<std::uint32_t> buffer,
                              std::optional<std::uint32_t> rate) {
    // Failures up to the null driver's reset return directly and leave a running driver as it was.
    auto chosen = choose(id);
    if (!chosen) return dsp::Error{chosen.error()};
    audio_layer::Device& dev = **chosen;
    auto config = dev.default_output_config();
    if (!config) return dsp::Error{config.error()};
    const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
    std::uint32_t use_rate = config->rate;
    if (rate) {
      if (auto ranges = dev.output_ranges()) {
        // The requested rate is taken only if one range has both this channel count and that rate;
        // otherwise the configured rate stands, and open() sees the difference in the status.
        auto fits = std::find_if(ranges->begin(), ranges->end(), [&](const audio_layer::ConfigRange& r) {
          return r.channels == channels && r.min_rate <= *rate && *rate <= r.max_rate;
        });
        if (fits != ranges->end()) use_rate = *rate;
      }
    }
    std::optional<std::uint32_t> fixed;
    if (buffer) {
      fixed = *buffer;
      // A range whose ends are swapped says nothing; the request stands.
      if (config->buffer && config->buffer->min <= config->buffer->max)
        fixed = std::clamp(*buffer, config->buffer->min, config->buffer->max);
    }

    // Joins the driver's thread before the rate changes, so the driver and the new stream never
    // compete for the core.
    null_driver.reset();
    auto shared = with_core([&](core::Core& c) {
      // Set before the stream exists, so its first buffer is already rendered at the new rate.
      c.set_sample_rate(static_cast<float>(use_rate));
      c.shared()->device_rate.store(use_rate, std::memory_order_relaxed);
      return c.shared();
    });
    auto fail = [&](std::string e) -> dsp::Result<DevBuilt> {
      null_driver = NullDriver::start(core, core_rate());
      return dsp::Error{std::move(e)};
    };

    // Fixed before the stream is made, so even an error raised while it starts carries the right
    // number. Such an error waits in the queue until build() is over and keep() has noted the
    // generation.
    const std::uint64_t gen = ++generations;
    auto make = [&](std::optional<std::uint32_t> frames) {
      audio_layer::StreamConfig sc{channels, use_rate, frames};
      return dev.build_output(sc, OutputCallback(core, shared, channels, use_rate, host), error_callback(shared, gen));
    };
    auto stream = make(fixed);
    if (!stream && fixed) {
      std::fprintf(stderr, "[device] fixed buffer refused (%s); using the default buffer size\n",
                   stream.error().c_str());
      // Leaves the buffer size to the layer. This attempt gets a fresh callback, with its own
      // warm-up, under the same generation.
      stream = make(std::nullopt);
    }
    if (!stream) return fail(stream.error());
    // The counter is shared with the null driver and earlier streams, so progress is measured from
    // here and not from zero.
    const std::uint64_t before = shared->callbacks.load(std::memory_order_relaxed);
    if (auto played = (*stream)->play(); !played) {
      // The stream goes before fail() starts the null driver, which then has the core to itself.
      stream->reset();
      return fail(fmt::format("cannot start stream: {}", played.error()));
    }
    const auto until = Clock::now() + 400ms;
    // Two callbacks show that sound is flowing and that the buffer size was published. Running out
    // of time is no failure: the stream is kept.
    while (shared->callbacks.load(std::memory_order_relaxed) < before + 2 && Clock::now() < until)
      std::this_thread::sleep_for(5ms);

    DevBuilt b;
    b.stream = std::move(*stream);
    b.generation = gen;
    auto& s = b.status;
    s.open = true;
    s.id = device_id(*host, dev);
    s.name = audio_display_name(dev);
    s.backend = host->name();
    s.sampleRate = use_rate;
    s.bufferFrames = shared->callback_frames.load(std::memory_order_relaxed);
    const auto latency_us = shared->output_latency_us.load(std::memory_order_relaxed);
    // Without a measured latency, one buffer stands in for it: 512 frames at 48000 Hz give 10.7
    // ms.
    s.outputLatencyMs = latency_us > 0 ? latency_us / 1000.0
                                       : use_rate > 0 ? s.bufferFrames * 1000.0 / use_rate : 0.0;
    return b;
  }

  void keep(DevBuilt& b) {
    null_driver.reset();
    stream = std::move(b.stream);
    // From here on, errors with this number pass the check in stream_error().
    stream_generation = b.generation;
    lost = false;
  }

  protocol::DeviceStatus open(std::optional<std::string> id, std::optional<std::uint32_t> buffer,
                              std::optional<std::uint32_t> rate, bool emit_it) {
    // Remembered even if the opening fails, since try_recover() and try_return() work from these
    // three values.
    req_id = id;
    req_buffer = buffer;
    req_rate = rate;
    standing_in = false;
    return_failed = false;
    links.clear();
    // Whatever rendered before is gone before build() starts, so the old stream cannot hold the
    // device or the core.
    stream.reset();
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
    auto first = build(id, buffer, rate);
    std::optional<std::string> failure;
    if (first) {
      keep(*first);
      s = first->status;
      // A device runs only the rates and buffers it offers (on JACK, the
      // server's): a request it could not meet is said, not passed over.
      std::vector<std::string> unmet;
      if (rate && s.sampleRate != *rate) unmet.push_back(fmt::format("it runs at {} Hz, not {} Hz", s.sampleRate, *rate));
      if (buffer && s.bufferFrames > 0 && s.bufferFrames != *buffer)
        unmet.push_back(fmt::format("it runs {}-frame buffers, not {}", s.bufferFrames, *buffer));
      if (!unmet.empty())
        s.message = fmt::format("Could not open the requested device ({}); using the system default",
                                fmt::join(unmet, " and "));
    } else if (!id && !buffer && !rate) {
      // The request was already the plain default, so a fallback would only repeat the same
      // attempt.
      failure = first.error();
    } else if (auto fallback = build(std::nullopt, std::nullopt, std::nullopt)) {
      // standing_in stays false here, so the timeout does not move the output back to the
      // requested device by itself.
      keep(*fallback);
      s = fallback->status;
      s.message = fmt::format("Could not open the requested device ({}); using the system default", first.error());
    } else {
      failure = fmt::format("{}; default device: {}", first.error(), fallback.error());
    }
    if (failure) {
      std::uint32_t r = std::max<std::uint32_t>(core_rate(), 8000);
      // A build that fails while choosing the device starts no driver, and the old one was dropped
      // above, so one is started here.
      null_driver = NullDriver::start(core, r);
      lost = true;
      out->log("error", fmt::format("No audio output device could be opened: {}", *failure));
      s = null_status(r, fmt::format("No audio output device could be opened: {}. Retrying every 2 s.", *failure));
    }
    set_status(s);
    if (emit_it) emit(s);
    return s;
  }

  void try_recover() {
    auto b = build(req_id, req_buffer, req_rate);
    bool in_place = false;
    if (!b && req_id) {
      // Falls back to the default device but still asks for the requested buffer and rate.
      b = build(std::nullopt, req_buffer, req_rate);
      // The default may turn out to be the requested device, known by id or by name; then there is
      // nothing to return to.
      in_place = b && b->status.id != req_id && b->status.name != req_id;
    }
    // lost stays true, so the next timeout tries again, without an event for each failed attempt.
    if (!b) return;
    standing_in = in_place;
    recovered(*b);
  }

  void recovered(DevBuilt& b) {
    keep(b);
    // Needs keep() first, as the links belong on the new stream. The exchange empties the list, so
    // a later recovery does not apply them again.
    if (!links.empty()) stream->restore_links(std::exchange(links, {}));
    b.status.message =
        standing_in ? fmt::format("Audio device recovered; the system default plays until '{}' is back", *req_id)
                    : "Audio device recovered";
    set_status(b.status);
    emit(b.status);
    out->log("info", fmt::format("Audio output recovered on {}", b.status.name.value_or("")));
  }

  // The requested device is listed again while the default stands in for
  // it: the stream moves back to it, told as a recovery.
  void try_return() {
    if (!standing_in || !stream) return;
    // Only looks the device up and opens nothing. Finding it gone clears return_failed, so its
    // next appearance gets a new attempt.
    if (!choose(req_id)) {
      return_failed = false;
      return;
    }
    if (return_failed) return;
    stream.reset();
    auto b = build(req_id, req_buffer, req_rate);
    if (!b) {
      return_failed = true;
      // lose() starts the null driver and recovers at once, usually back onto the default;
      // return_failed then holds off further attempts.
      return lose(b.error());
    }
    standing_in = false;
    recovered(*b);
  }

  void lose(const std::string& message, bool rebuild = false) {
    // The links have to be read before the reset below destroys the stream that knows them.
    if (rebuild && stream) links = stream->links();
    stream.reset();
    lost = true;
    const std::uint32_t r = core_rate();
    null_driver.reset();
    // Keeps transport and commands moving at the core's current rate while no device is there.
    null_driver = NullDriver::start(core, r);
    auto s = null_status(r, fmt::format("Audio device lost ({}); retrying every 2 s", message));
    set_status(s);
    emit(s);
    out->log("warn", fmt::format("Audio device lost: {}", message));
    // The first retry follows immediately, so a short loss shows up as a lost event and then a
    // recovered one.
    try_recover();
  }

  void stream_error(const DevCmd& cmd) {
    // An error of a stream that has since been replaced must not touch the
    // one running now.
    if (!stream || cmd.generation != stream_generation) return;
    if (!cmd.fatal) {
      out->log("debug", fmt::format("Audio stream: {}", cmd.message));
      return;
    }
    lose(cmd.message, cmd.rebuild);
  }

  void shutdown() {
    stream.reset();
    null_driver.reset();
  }
};

}  // namespace

std::shared_ptr<DeviceManager> DeviceManager::start(std::shared_ptr<CoreCell> core,
                                                    std::shared_ptr<protocol::Out> out, bool enabled,
                                                    std::shared_ptr<audio_layer::Host> host) {
  auto m = std::shared_ptr<DeviceManager>(new DeviceManager());
  m->status_ = std::make_shared<StatusCell>();
  m->status_->status.message = "Starting";
  if (!host) host = audio_jack::host();
  auto [tx, rx] = channel::unbounded<std::shared_ptr<DevCmd>>();
  auto started = std::make_shared<std::promise<void>>();
  auto started_f = started->get_future();
  // The thread is detached, so it gets its own references and uses nothing of the manager object,
  // which may go first.
  bool ok = threads::spawn_detached(
      "device", [rx = std::move(rx), tx = tx, host = std::move(host), core = std::move(core), out = std::move(out),
                 status = m->status_, enabled, started]() mutable {
        DevState st;
        st.cmds = std::move(tx);
        st.host = std::move(host);
        st.core = std::move(core);
        st.out = std::move(out);
        st.status = std::move(status);
        st.enabled = enabled;
        // Opens the system default without an event; start() is waiting for this and status() then
        // shows the result.
        st.open(std::nullopt, std::nullopt, std::nullopt, false);
        started->set_value();
        for (;;) {
          std::shared_ptr<DevCmd> cmd;
          // The 2 s start anew after each command, so recovery attempts happen only when the queue
          // has been quiet that long.
          auto r = rx.recv_until(Clock::now() + 2s, cmd);
          if (r == channel::RecvStatus::Closed) break;
          if (r == channel::RecvStatus::Timeout) {
            if (st.lost) st.try_recover();
            else st.try_return();
            continue;
          }
          switch (cmd->kind) {
            case DevCmd::List: cmd->list_reply.set_value(list_devices(*st.host)); break;
            case DevCmd::Open: cmd->open_reply.set_value(st.open(cmd->id, cmd->buffer, cmd->rate, true)); break;
            case DevCmd::StreamError: st.stream_error(*cmd); break;
            case DevCmd::Shutdown:
              st.shutdown();
              // Acknowledged after the stream and driver are gone, so a shutdown() that got its
              // answer in time knows that rendering has ended.
              cmd->ack.set_value();
              return;
          }
        }
        st.shutdown();
      });
  if (ok) {
    m->cmds_ = std::move(tx);
    // Running out of time is not an error: the manager is returned and the opening goes on in the
    // thread.
    started_f.wait_for(5s);
  }
  return m;
}

DeviceManager::~DeviceManager() = default;

protocol::DeviceStatus DeviceManager::status() const {
  // Copies the last published status under the mutex and does not wait for the device thread, so
  // during a slow opening it still shows the earlier one.
  std::lock_guard lk(status_->mu);
  return status_->status;
}

dsp::Result<std::vector<protocol::DeviceInfo>> DeviceManager::list() {
  auto cmd = std::make_shared<DevCmd>();
  cmd->kind = DevCmd::List;
  auto f = cmd->list_reply.get_future();
  if (!cmds_.send(cmd)) return dsp::Error{"Device thread is gone"};
  // Drops this side's reference, so a command discarded by the thread breaks its promise at once;
  // otherwise the wait below would run to its limit.
  cmd.reset();
  if (f.wait_for(5s) != std::future_status::ready) return dsp::Error{"Timed out listing audio devices"};
  try {
    return f.get();
  } catch (const std::future_error&) {
    return dsp::Error{"Timed out listing audio devices"};
  }
}

// An error means only that the thread was gone or late. A device that would not open comes back as
// an ordinary status, with the reason in its message.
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
  // Giving up does not cancel the command: the thread may still open the device later, and
  // status() will show it.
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
  // The result is not fetched, so a broken promise ends the wait without throwing.
  f.wait_for(300ms);
}

}  // namespace engine::audio
