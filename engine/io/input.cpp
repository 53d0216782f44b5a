#include "engine/io/input.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/threads.h"
#include "engine/core/midi.h"
#include "engine/io/audio.h"
#include "engine/io/audio_jack.h"

namespace engine::input {

namespace {

// The display name of an input device; one whose name cannot be read goes
// by its own id.
std::string input_display_name(const audio_layer::Device& d) {
  if (auto n = d.name()) return *n;
  return d.id().value_or("Unknown device");
}

}  // namespace

InputStatus closed_status(std::optional<std::string> message) {
  InputStatus s;
  s.message = std::move(message);
  return s;
}

nlohmann::json to_json(const InputStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["open"] = s.open;
  j["deviceId"] = s.deviceId ? nlohmann::json(*s.deviceId) : nlohmann::json(nullptr);
  j["name"] = s.name ? nlohmann::json(*s.name) : nlohmann::json(nullptr);
  j["sampleRate"] = s.sampleRate;
  j["channels"] = s.channels;
  j["deviceChannels"] = s.deviceChannels;
  j["latencyMs"] = s.latencyMs;
  if (s.message) j["message"] = *s.message;
  return j;
}

std::vector<std::uint16_t> choose_channels(const std::vector<std::uint16_t>& requested,
                                           std::uint16_t device_channels) {
  const std::uint16_t c = std::max<std::uint16_t>(device_channels, 1);
  std::vector<std::uint16_t> out;
  for (auto i : requested) {
    if (i >= c) continue;
    out.push_back(i);
    if (out.size() == 2) break;
  }
  if (out.empty()) out = c == 1 ? std::vector<std::uint16_t>{0} : std::vector<std::uint16_t>{0, 1};
  return out;
}

std::optional<std::string> lost_text(const audio_layer::StreamError& error) {
  using K = audio_layer::ErrorKind;
  const char* text = nullptr;
  switch (error.kind) {
    case K::DeviceNotAvailable: text = "The requested audio device is not available. It may have been disconnected."; break;
    case K::HostNotAvailable:
      text = "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
      break;
    case K::StreamInvalidated: text = "The stream configuration is no longer valid and must be rebuilt."; break;
    case K::BackendError: text = "The audio backend returned an unclassified error."; break;
    default: return std::nullopt;
  }
  if (error.message) return *error.message;
  return std::string(text);
}

dsp::Result<std::vector<protocol::DeviceInfo>> list_input_devices(audio_layer::Host& host) {
  std::optional<std::string> default_id;
  if (auto d = host.default_input(); d && *d) default_id = audio::device_id(host, **d);
  auto devices = host.devices();
  if (!devices) return dsp::Error{fmt::format("Cannot enumerate audio inputs: {}", devices.error())};
  std::vector<protocol::DeviceInfo> out;
  for (const auto& d : *devices) {
    if (!d->has_inputs()) continue;
    auto id = audio::device_id(host, *d);
    if (!id) continue;
    auto config = d->default_input_config();
    if (!config) continue;
    protocol::DeviceInfo info;
    info.name = input_display_name(*d);
    info.backend = host.name();
    info.isDefault = default_id && *id == *default_id;
    info.channels = config->channels;
    info.sampleRates = {config->rate};
    info.id = std::move(*id);
    out.push_back(std::move(info));
  }
  return out;
}

// ---- the "audio-input" thread ----

struct InCmd {
  enum Kind { List, Open, Close, Take, Lost, Shutdown } kind = List;
  std::optional<std::string> device;     // Open
  std::vector<std::uint16_t> channels;   // Open
  std::filesystem::path path;            // Take
  std::uint32_t take = 0;                // Take
  std::string text;                      // Lost
  std::uint64_t generation = 0;          // Lost: the failing stream's
  bool server_went_on = false;           // Lost: only the source left
  bool rebuild_now = false;              // Lost: the device is there, under another configuration
  std::promise<dsp::Result<std::vector<protocol::DeviceInfo>>> list_reply;
  std::promise<InputStatus> status_reply;
  std::promise<void> ack;
};

using InCmdPtr = std::shared_ptr<InCmd>;

// The shared status, copied whole under its mutex.
struct InputStatusCell {
  std::mutex mu;
  InputStatus status;
};

// Capture stops at once while the stream's client stays open: closing a
// JACK client waits on the server, which a busy machine can hold up for
// seconds. Stopping waits for the callback in flight, so every block
// captured before is queued.
using CaptureGate = audio_layer::CallbackGate;
constexpr auto kCallbackEnd = std::chrono::milliseconds(2000);

// The take writers that have not yet ended, and the running one's capture
// and commands, which the control thread reaches too: the take in progress
// is finished even when the "audio-input" thread is held up past the
// shutdown's wait.
struct TakeWriters {
  std::mutex mu;
  std::condition_variable all_ended;
  int running = 0;
  std::shared_ptr<CaptureGate> gate;
  std::optional<channel::Sender<WCmd>> commands;

  void started() {
    std::lock_guard lk(mu);
    ++running;
  }
  void ended() {
    {
      std::lock_guard lk(mu);
      --running;
    }
    all_ended.notify_all();
  }
  // Stops capture and tells the running writer to finish its take.
  void stop_running() {
    std::shared_ptr<CaptureGate> g;
    std::optional<channel::Sender<WCmd>> c;
    {
      std::lock_guard lk(mu);
      g = gate;
      c = commands;
    }
    if (g) g->stop(kCallbackEnd);
    if (c) c->send(WCmd{WCmd::Stop, {}, 0});
  }
  void wait_all_ended() {
    std::unique_lock lk(mu);
    all_ended.wait(lk, [&] { return running == 0; });
  }
  bool wait_all_ended_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return all_ended.wait_for(lk, limit, [&] { return running == 0; });
  }
};

namespace {

// The wait of `take` (none: the take being written), counting that take's
// own audio only: the writer's and, behind it, what waits in memory.
DiskWait disk_wait_now(const WriterProgress& p, std::optional<std::uint32_t> take = std::nullopt) {
  DiskWait w;
  const std::int64_t current = p.take.load();
  w.take = take.value_or(static_cast<std::uint32_t>(std::max<std::int64_t>(current, 0)));
  const bool written = current >= 0 && static_cast<std::uint32_t>(current) == w.take;
  if (written) {
    const auto [path, part] = p.paths();
    w.path = dsp::files::display(path);
    w.part = dsp::files::display(part);
  }
  const double per_sec = static_cast<double>(std::max<std::uint32_t>(p.rate.load(), 1)) *
                         std::max<std::uint16_t>(p.channels.load(), 1);
  const std::uint64_t taken = written ? p.taken.load() : 0;
  const std::uint64_t on_disk = written ? std::min(p.on_disk.load(), taken) : 0;
  w.kept_sec = static_cast<double>(on_disk) / per_sec;
  w.unwritten_sec = static_cast<double>(taken - on_disk + p.queued_of(w.take)) / per_sec;
  if (const std::int64_t since = p.io_since.load()) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    w.held_sec = std::max(0.0, std::chrono::duration<double>(now - std::chrono::nanoseconds(since)).count());
  }
  return w;
}

// Whether the writer has work in hand: a disk call in flight or audio
// waiting in memory.
bool writer_busy(const WriterProgress& p) { return p.io_since.load() != 0 || p.queued.load() > 0; }

}  // namespace

namespace {

// What the stream's data callback owns: the capture state, and the float
// list that integer samples are converted into.
struct InputFeed {
  explicit InputFeed(CapSetup setup) : cap(std::move(setup)) {}
  CapState cap;
  std::vector<float> scratch;
};

template <class T>
const float* input_to_float(std::vector<float>& scratch, const void* data, std::size_t n, float scale) {
  if (scratch.size() < n) scratch.resize(n);  // only a block beyond the room made at build
  const T* in = static_cast<const T*>(data);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = static_cast<float>(in[i]) / scale;
  return scratch.data();
}

struct InState {
  std::shared_ptr<audio_layer::Host> host;
  channel::Sender<AudioDone> done;
  channel::Sender<std::string> lost;
  channel::Sender<InCmdPtr> self;  // for the streams' error callbacks
  std::optional<WriterHandle> writer;
  std::shared_ptr<record::LiveShared> shared;
  std::shared_ptr<WindowEnd> windows;
  std::shared_ptr<MonitorEnd> monitor;
  std::shared_ptr<InputStatusCell> status;
  std::shared_ptr<TakeWriters> takes;
  std::shared_ptr<WriterProgress> progress;
  std::shared_ptr<CaptureGate> gate;  // of the stream kept
  std::shared_ptr<InputFeed> feed;    // of the stream kept
  std::uint16_t captured = 0;         // channels of the stream kept
  // The capture and writer of a stream that was lost: a take being
  // recorded goes on in the stream that comes back.
  struct Parked {
    std::shared_ptr<InputFeed> feed;
    WriterHandle writer;
    std::uint16_t captured = 0;
    bool server_went_on = false;  // the next stream runs on the same frame clock
  };
  std::optional<Parked> parked;
  std::shared_ptr<std::atomic<std::uint32_t>> latency_us = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unique_ptr<audio_layer::Stream> stream;
  std::uint64_t stream_generation = 0;  // of the stream kept; losses of others are stale
  std::uint64_t generations = 0;
  WriterClock writer_clock;
  std::filesystem::path private_root;
  CaptureClock capture_now;
  std::uint64_t backlog = 0;
  // The device and channels last asked for. After a loss they are tried
  // again every 2 s until they open, so that a take armed before its server
  // went away records audio again once the server is back, as the output
  // comes back by itself.
  struct Wanted {
    std::optional<std::string> id;
    std::vector<std::uint16_t> channels;
  };
  std::optional<Wanted> wanted;
  bool lost_input = false;
  // The connections of a stream dropped to be rebuilt, for the next one.
  std::vector<audio_layer::PortLinks> links;
  std::chrono::steady_clock::time_point next_try;
  static constexpr std::chrono::seconds kRetry{2};

  void set_status(const InputStatus& s) {
    shared->input_open.store(s.open);
    std::lock_guard lk(status->mu);
    status->status = s;
  }

  // Stops capture at once, then lets the writer write what is queued and
  // finish its take before its thread ends; only then is the stream
  // dropped, as its close may wait long on the server.
  void close() {
    if (gate) {
      gate->stop(kCallbackEnd);
      gate.reset();
    }
    end_parked();
    if (writer) {
      WriterHandle w = std::move(*writer);
      writer.reset();
      w.commands.send(WCmd{WCmd::Stop, {}, 0});
      if (w.thread.joinable()) w.thread.join();
    }
    feed.reset();
    {
      std::lock_guard lk(takes->mu);
      takes->gate.reset();
      takes->commands.reset();
    }
    stream.reset();
    shared->input_open.store(false);
  }

  // The take of a lost stream ends where it stands.
  void end_parked() {
    if (!parked) return;
    WriterHandle w = std::move(parked->writer);
    parked.reset();
    w.commands.send(WCmd{WCmd::Stop, {}, 0});
    if (w.thread.joinable()) w.thread.join();
  }

  // Listing and building query the server several times over, each query
  // a client of its own. Between them the MIDI managers' rescans take the
  // JACK gate in turn, and on a busy machine, where each client takes a
  // second or more, the input waited on them past its deadline. The gate is
  // held once for the whole, so only a rescan already under way delays it.
  static std::unique_lock<std::recursive_mutex> held_gate() { return audio_jack::enter_gate(); }

  void refresh_latency() {
    const std::uint32_t us = latency_us->load(std::memory_order_relaxed);
    if (us == 0) return;
    std::lock_guard lk(status->mu);
    if (status->status.open) status->status.latencyMs = us / 1000.0;
  }

  dsp::Result<audio_layer::DevicePtr> choose(const std::optional<std::string>& id) {
    if (!id) {
      auto d = host->default_input();
      if (!d || !*d)
        return dsp::Error{
            "no default input device (is a microphone connected and allowed in Windows privacy settings?)"};
      return *d;
    }
    auto devices = host->devices();
    if (!devices) return dsp::Error{devices.error()};
    audio_layer::DevicePtr by_name;
    for (const auto& d : *devices) {
      if (!d->has_inputs()) continue;
      if (audio::device_id(*host, *d) == id) return d;
      if (!by_name && input_display_name(*d) == *id) by_name = d;
    }
    if (by_name) return by_name;
    return dsp::Error{fmt::format("input '{}' not found", *id)};
  }

  // Losses are sent for the four kinds that end a stream, tagged with the
  // stream's generation.
  audio_layer::ErrorFn error_callback(std::uint64_t gen) {
    return [cmds = self, gen](const audio_layer::StreamError& e) mutable {
      auto text = lost_text(e);
      if (!text) return;
      auto cmd = std::make_shared<InCmd>();
      cmd->kind = InCmd::Lost;
      cmd->text = std::move(*text);
      cmd->generation = gen;
      cmd->server_went_on = e.server_went_on;
      cmd->rebuild_now = e.rebuild_now;
      cmds.send(std::move(cmd));
    };
  }

  dsp::Result<InputStatus> build(const std::optional<std::string>& id, const std::vector<std::uint16_t>& requested) {
    auto chosen = choose(id);
    if (!chosen) return dsp::Error{chosen.error()};
    audio_layer::Device& dev = **chosen;
    auto config = dev.default_input_config();
    if (!config) return dsp::Error{config.error()};
    const std::uint16_t c = std::max<std::uint16_t>(config->channels, 1);
    const auto picked = choose_channels(requested, c);
    const auto format = config->format;
    using F = audio_layer::SampleFormat;
    if (format != F::F32 && format != F::I16 && format != F::I32)
      return dsp::Error{fmt::format("unsupported input sample format {}", audio_layer::format_name(format))};

    auto [chunk_in, chunk_out] = rt::ring<Chunk>(kChunkRing);
    CapSetup setup;
    setup.left = picked[0];
    setup.right = picked.size() > 1 ? picked[1] : picked[0];
    setup.channels = static_cast<std::uint16_t>(picked.size());
    setup.stride = c;
    setup.period_ns = frame_period_ns(config->rate);
    setup.rate = config->rate;
    setup.chunks = std::move(chunk_in);
    setup.shared = shared;
    setup.windows = windows;
    setup.monitor = monitor;
    setup.latency_us = latency_us;
    setup.now = capture_now;
    auto made_feed = std::make_shared<InputFeed>(std::move(setup));
    if (format != F::F32) made_feed->scratch.resize(65536);
    // A take of a lost stream goes on in this one when the two capture as
    // many channels, at the stream's rate or another (a server back at
    // another rate): the take writer converts that to the take's. Else the
    // take ends where it stands.
    const auto count = static_cast<std::uint16_t>(picked.size());
    const bool resume = parked && parked->captured == count;
    if (parked && !resume) end_parked();

    auto capture = std::make_shared<CaptureGate>();
    audio_layer::InputFn data = [feed = made_feed, format, capture](const audio_layer::InputBuffer& b,
                                                                    const audio_layer::InputTime& t) {
      if (!capture->enter()) return;
      const std::uint64_t latency = t.callback_ns > t.capture_ns ? t.callback_ns - t.capture_ns : 0;
      const float* samples = nullptr;
      switch (format) {
        case F::I16: samples = input_to_float<std::int16_t>(feed->scratch, b.data, b.samples, 32768.0f); break;
        case F::I32: samples = input_to_float<std::int32_t>(feed->scratch, b.data, b.samples, 2147483648.0f); break;
        default: samples = static_cast<const float*>(b.data); break;
      }
      feed->cap.on_data(samples, b.samples, latency, t.frame);
      capture->leave();
    };
    const std::uint64_t gen = ++generations;
    // An xrun comes on the stream's own thread, just before the block that
    // follows it; the capture looks for skipped cycles there.
    audio_layer::ErrorFn on_error = [feed = made_feed,
                                     lost = error_callback(gen)](const audio_layer::StreamError& e) mutable {
      if (e.kind == audio_layer::ErrorKind::Xrun)
        feed->cap.note_xrun();
      else
        lost(e);
    };
    auto made = dev.build_input(audio_layer::StreamConfig{c, config->rate, std::nullopt}, format, std::move(data),
                                std::move(on_error));
    if (!made) return dsp::Error{fmt::format("cannot open input stream: {}", made.error())};
    std::unique_ptr<audio_layer::Stream> s = std::move(*made);
    if (resume) made_feed->cap.continue_from(parked->feed->cap, parked->server_went_on);
    if (auto played = s->play(); !played) {
      // The lost take stays where it was, for the next try.
      if (resume) parked->feed->cap.continue_from(made_feed->cap, parked->server_went_on);
      return dsp::Error{fmt::format("cannot start input stream: {}", played.error())};
    }

    std::optional<WriterHandle> w;
    if (resume) {
      w = std::move(parked->writer);
      parked.reset();
    } else {
      auto started = start_new_writer(std::move(chunk_out), config->rate, count);
      if (!started) return dsp::Error{started.error()};
      w = std::move(*started);
    }

    stream = std::move(s);
    stream_generation = gen;
    writer = std::move(w);
    gate = capture;
    feed = made_feed;
    captured = count;
    {
      std::lock_guard lk(takes->mu);
      takes->gate = capture;
      takes->commands = writer->commands;
    }
    latency_us->store(0, std::memory_order_relaxed);

    InputStatus st;
    st.open = true;
    st.deviceId = audio::device_id(*host, dev);
    st.name = input_display_name(dev);
    st.sampleRate = config->rate;
    st.channels = picked;
    st.deviceChannels = c;
    return st;
  }

  dsp::Result<WriterHandle> start_new_writer(ChunkConsumer chunks, std::uint32_t stream_rate, std::uint16_t count) {
    WriterSetup ws;
    ws.results = done;
    ws.chunks = std::move(chunks);
    ws.rate = stream_rate;
    ws.channels = count;
    ws.clock = writer_clock;
    ws.private_root = private_root;
    ws.backlog = backlog;
    ws.progress = progress;
    ws.ended = [takes = takes] { takes->ended(); };
    takes->started();
    auto w = start_writer(std::move(ws));
    if (!w) {
      takes->ended();
      return dsp::Error{fmt::format("cannot start the writer thread: {}", w.error())};
    }
    return std::move(*w);
  }

  InputStatus open(const std::optional<std::string>& id, const std::vector<std::uint16_t>& requested) {
    close();
    lost_input = false;
    links.clear();
    auto built = [&] {
      const auto gate = held_gate();
      return build(id, requested);
    }();
    wanted = Wanted{id, requested};
    InputStatus s = built ? *built : closed_status(fmt::format("Couldn't open the audio input: {}", built.error()));
    set_status(s);
    return s;
  }

  // The lost input again, on the device and channels last asked for; a
  // failure changes nothing until the next try.
  void try_recover() {
    if (!lost_input || !wanted || std::chrono::steady_clock::now() < next_try) return;
    next_try = std::chrono::steady_clock::now() + kRetry;
    auto built = [&] {
      const auto gate = held_gate();
      return build(wanted->id, wanted->channels);
    }();
    if (!built) return;
    lost_input = false;
    if (!links.empty() && stream) stream->restore_links(std::exchange(links, {}));
    set_status(*built);
  }

  // A take that ends while its input is lost is finished meanwhile.
  void idle_parked() {
    if (parked) parked->feed->cap.idle(capture_now ? capture_now() : midi::now_ns());
  }

  // Nothing is reopened after the application closed the input.
  void forget() {
    wanted.reset();
    lost_input = false;
    links.clear();
  }

  void take(const std::filesystem::path& path, std::uint32_t number) {
    if (writer) {
      writer->commands.send(WCmd{WCmd::Start, path, number});
      return;
    }
    AudioDone d;
    d.path = path.string();
    d.error = "No audio input is open, so nothing was recorded. Pick an input in Settings.";
    d.take = number;
    done.send(std::move(d));
  }

  void lose(const InCmd& cmd) {
    // A stream that an Open or a Close has already replaced is no concern
    // of the input now.
    if (!stream || cmd.generation != stream_generation) return;
    // Capture stops; the writer stays with what it was writing, so that a
    // take being recorded goes on once the input is back.
    if (gate) {
      gate->stop(kCallbackEnd);
      gate.reset();
    }
    end_parked();
    if (writer && feed) parked = Parked{feed, std::move(*writer), captured, cmd.server_went_on};
    writer.reset();
    feed.reset();
    links = cmd.rebuild_now ? stream->links() : std::vector<audio_layer::PortLinks>{};
    stream.reset();
    shared->input_open.store(false);
    set_status(closed_status(fmt::format("Audio input lost: {}", cmd.text)));
    lost.send(cmd.text);
    lost_input = true;
    next_try = std::chrono::steady_clock::now() + kRetry;
    if (cmd.rebuild_now) {
      next_try = std::chrono::steady_clock::now();
      try_recover();
    }
  }

  void run(channel::Receiver<InCmdPtr>& rx, std::chrono::milliseconds idle) {
    for (;;) {
      InCmdPtr cmd;
      const auto r = rx.recv_until(std::chrono::steady_clock::now() + idle, cmd);
      if (r == channel::RecvStatus::Closed) break;
      if (r == channel::RecvStatus::Timeout) {
        refresh_latency();
        idle_parked();
        try_recover();
        continue;
      }
      switch (cmd->kind) {
        case InCmd::List: {
          const auto gate = held_gate();
          cmd->list_reply.set_value(list_input_devices(*host));
          break;
        }
        case InCmd::Open: cmd->status_reply.set_value(open(cmd->device, cmd->channels)); break;
        case InCmd::Close: {
          close();
          forget();
          InputStatus s = closed_status();
          set_status(s);
          cmd->status_reply.set_value(s);
          break;
        }
        case InCmd::Take: take(cmd->path, cmd->take); break;
        case InCmd::Lost: lose(*cmd); break;
        case InCmd::Shutdown:
          close();
          cmd->ack.set_value();
          return;
      }
      // A steady stream of commands must not hold the retries off.
      idle_parked();
      try_recover();
    }
    close();
  }
};

}  // namespace

struct InputChannels {
  channel::Sender<InCmdPtr> cmds;  // empty when the thread did not start
  channel::Receiver<AudioDone> done;
  channel::Receiver<std::string> lost;
  std::shared_ptr<InputStatusCell> status = std::make_shared<InputStatusCell>();
  std::shared_ptr<TakeWriters> takes = std::make_shared<TakeWriters>();
  std::shared_ptr<WriterProgress> progress = std::make_shared<WriterProgress>();
  bool shut = false;
};

InputManager::InputManager() = default;
InputManager::InputManager(InputManager&&) noexcept = default;
InputManager& InputManager::operator=(InputManager&& o) noexcept {
  if (this != &o) {
    if (ch_ && !ch_->shut) shutdown();
    ch_ = std::move(o.ch_);
    times_ = o.times_;
  }
  return *this;
}
// Dropping the manager closes the input, finishing the take in progress.
InputManager::~InputManager() {
  if (ch_ && !ch_->shut) shutdown();
}

InputManager InputManager::start(std::shared_ptr<record::LiveShared> shared, rt::Consumer<record::CapWin> windows,
                                 rt::Producer<float> monitor, InputOptions options) {
  InputManager m;
  m.times_ = options.times;
  m.ch_ = std::make_unique<InputChannels>();
  if (options.progress) m.ch_->progress = std::move(options.progress);
  auto [cmd_tx, cmd_rx] = channel::unbounded<InCmdPtr>();
  auto [done_tx, done_rx] = channel::unbounded<AudioDone>();
  auto [lost_tx, lost_rx] = channel::unbounded<std::string>();
  m.ch_->done = std::move(done_rx);
  m.ch_->lost = std::move(lost_rx);

  auto st = std::make_shared<InState>();
  st->host = options.host ? std::move(options.host) : audio_jack::host();
  st->done = std::move(done_tx);
  st->lost = std::move(lost_tx);
  st->self = cmd_tx;
  st->shared = std::move(shared);
  st->windows = std::make_shared<WindowEnd>(std::move(windows));
  st->monitor = std::make_shared<MonitorEnd>(std::move(monitor));
  st->status = m.ch_->status;
  st->takes = m.ch_->takes;
  st->progress = m.ch_->progress;
  st->writer_clock = std::move(options.writer_clock);
  st->private_root = std::move(options.private_root);
  st->capture_now = std::move(options.capture_now);
  st->backlog = options.backlog;
  const auto idle = options.times.idle;
  if (threads::spawn_detached("audio-input", [st, rx = std::move(cmd_rx), idle]() mutable {
        st->run(rx, idle);
        st.reset();
      }))
    m.ch_->cmds = std::move(cmd_tx);
  else
    st.reset();
  return m;
}

dsp::Result<std::vector<protocol::DeviceInfo>> InputManager::list() {
  auto cmd = std::make_shared<InCmd>();
  cmd->kind = InCmd::List;
  auto f = cmd->list_reply.get_future();
  if (!ch_ || !ch_->cmds.send(std::move(cmd))) return dsp::Error{"Audio input thread is gone"};
  try {
    if (f.wait_for(times_.list) == std::future_status::ready) return f.get();
  } catch (const std::future_error&) {
  }
  return dsp::Error{"Timed out listing audio inputs"};
}

InputStatus InputManager::open(std::optional<std::string> device_id, std::vector<std::uint16_t> channels) {
  auto cmd = std::make_shared<InCmd>();
  cmd->kind = InCmd::Open;
  cmd->device = std::move(device_id);
  cmd->channels = std::move(channels);
  auto f = cmd->status_reply.get_future();
  if (!ch_ || !ch_->cmds.send(std::move(cmd))) return closed_status("Audio input thread is gone");
  try {
    if (f.wait_for(times_.open) == std::future_status::ready) return f.get();
  } catch (const std::future_error&) {
  }
  return closed_status("Timed out opening the audio input");
}

InputStatus InputManager::close() {
  auto cmd = std::make_shared<InCmd>();
  cmd->kind = InCmd::Close;
  auto f = cmd->status_reply.get_future();
  if (!ch_ || !ch_->cmds.send(std::move(cmd))) return closed_status();
  try {
    if (f.wait_for(times_.close) == std::future_status::ready) return f.get();
  } catch (const std::future_error&) {
  }
  return closed_status();
}

void InputManager::shutdown(const std::function<void(const DiskWait&)>& waiting) {
  if (!ch_) return;
  ch_->shut = true;
  auto cmd = std::make_shared<InCmd>();
  cmd->kind = InCmd::Shutdown;
  auto f = cmd->ack.get_future();
  // Later calls find the thread gone even while it is still unwinding.
  auto cmds = std::move(ch_->cmds);
  ch_->cmds = {};
  if (!cmds.send(std::move(cmd))) return;
  // A disk that holds a write the take needs is told at once, not after
  // the wait it causes.
  const auto began = std::chrono::steady_clock::now();
  bool told = false;
  auto tell = [&] {
    const WriterProgress& p = *ch_->progress;
    if (told || !waiting || !writer_busy(p)) return;
    const DiskWait w = disk_wait_now(p);
    if (w.held_sec < 0.25 && std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) return;
    told = true;
    waiting(w);
  };
  constexpr auto kStep = std::chrono::milliseconds(50);
  const auto until = began + times_.shutdown;
  while (f.wait_for(kStep) != std::future_status::ready) {
    tell();
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
  // The thread is held up: by a stream whose close waits on the server, or
  // by a command before this one. The take in progress is finished all the
  // same: capture and the writer stop from here, and the end waits for the
  // writer as long as the disk needs (a second stop signal ends it sooner).
  ch_->takes->stop_running();
  while (!ch_->takes->wait_all_ended_for(kStep)) tell();
}

std::function<void()> InputManager::take_finisher(std::chrono::milliseconds limit,
                                                  std::function<void(const DiskWait&, bool)> tell) const {
  if (!ch_) return [] {};
  return [takes = ch_->takes, progress = ch_->progress, limit, tell = std::move(tell)] {
    takes->stop_running();
    if (takes->wait_all_ended_for(limit)) return;
    progress->give_up.store(true);
    // The writer stops at once unless the disk holds the call in flight;
    // then nothing ends the process before the disk answers it, not even a
    // fatal signal, and that is told.
    constexpr auto kStep = std::chrono::milliseconds(50);
    const auto stopped = [&] { return progress->halted.load(); };
    bool told = false;
    auto idle_since = std::chrono::steady_clock::now();
    for (auto waited = std::chrono::milliseconds(0); !stopped(); waited += kStep) {
      if (takes->wait_all_ended_for(kStep)) return;
      const auto now = std::chrono::steady_clock::now();
      if (progress->io_since.load() != 0) idle_since = now;
      else if (now - idle_since > std::chrono::seconds(2)) break;  // held up elsewhere: the signal ends it
      if (!told && waited >= std::chrono::milliseconds(200) && progress->io_since.load() != 0 &&
          progress->take.load() >= 0) {
        told = true;
        if (tell) tell(disk_wait_now(*progress), false);
      }
    }
    if (stopped() && progress->take.load() >= 0 && tell) tell(disk_wait_now(*progress), true);
  };
}

std::optional<DiskWait> InputManager::disk_wait(std::optional<std::uint32_t> take) const {
  if (!ch_ || !writer_busy(*ch_->progress)) return std::nullopt;
  return disk_wait_now(*ch_->progress, take);
}

InputStatus InputManager::status() const {
  if (!ch_) return closed_status();
  std::lock_guard lk(ch_->status->mu);
  return ch_->status->status;
}

void InputManager::register_take(std::filesystem::path path, std::uint32_t take) {
  if (!ch_) return;
  auto cmd = std::make_shared<InCmd>();
  cmd->kind = InCmd::Take;
  cmd->path = std::move(path);
  cmd->take = take;
  ch_->cmds.send(std::move(cmd));
}

bool InputManager::next_done(AudioDone& out) {
  if (!ch_) return false;
  return ch_->done.recv_until(std::chrono::steady_clock::now(), out) == channel::RecvStatus::Item;
}

std::optional<std::string> InputManager::next_lost() {
  if (!ch_) return std::nullopt;
  std::string text;
  if (ch_->lost.recv_until(std::chrono::steady_clock::now(), text) == channel::RecvStatus::Item) return text;
  return std::nullopt;
}

}  // namespace engine::input
