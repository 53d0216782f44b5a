#include "engine/io/audio_jack.h"

#include <utility>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include <RtAudio.h>
#include <fmt/format.h>
#include <jack/jack.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/threads.h"
#include "engine/core/midi.h"
#include "engine/io/jack_stand_ins.h"

namespace engine::audio_jack {

namespace {

using audio_layer::ErrorKind;
using audio_layer::StreamError;

void jack_quiet_message(const char*) {}

// libjack prints to stderr on its own when a client cannot reach a server;
// with recovery retrying every 2 s that would flood the log. Its messages are
// dropped, and no JACK call may start a server.
void jack_quiet() {
  jack_set_error_function(&jack_quiet_message);
  jack_set_info_function(&jack_quiet_message);
}

// The prefix of every JACK client this process opens, so that its own
// streams never show up as devices.
const std::string& jack_own_prefix() { return jack_stand_ins::own_client_prefix(); }

bool jack_is_own(const std::string& client) { return client.rfind(jack_own_prefix(), 0) == 0; }

ErrorKind jack_classify(RtAudioError::Type type) {
  switch (type) {
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::INVALID_DEVICE: return ErrorKind::DeviceNotAvailable;
    case RtAudioError::INVALID_PARAMETER:
    case RtAudioError::INVALID_USE: return ErrorKind::InvalidArgument;
    case RtAudioError::MEMORY_ERROR: return ErrorKind::ResourceLimit;
    case RtAudioError::UNSPECIFIED:
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
    case RtAudioError::THREAD_ERROR: return ErrorKind::BackendError;
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING: break;
  }
  return ErrorKind::Other;
}

// RtAudio's error callback is a plain function pointer without user data.
// Each stream takes one of a fixed set of trampolines while it lives; the
// trampoline's slot routes the error to that stream. An error raised inside
// a call this thread makes (starting a stream) is kept for that call instead.
constexpr std::size_t kJackSlots = 16;

struct JackErrorSlots {
  std::mutex mu;
  std::array<audio_layer::ErrorFn, kJackSlots> fns;
  std::array<bool, kJackSlots> used{};
};

JackErrorSlots& jack_slots() {
  static JackErrorSlots s;
  return s;
}

thread_local std::optional<StreamError>* jack_sync_error = nullptr;

void jack_route(std::size_t slot, RtAudioError::Type type, const std::string& text) {
  StreamError e{jack_classify(type), text.empty() ? std::nullopt : std::optional<std::string>(text)};
  if (jack_sync_error) {
    if (!*jack_sync_error && type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING)
      *jack_sync_error = std::move(e);
    return;
  }
  audio_layer::ErrorFn fn;
  {
    std::lock_guard lk(jack_slots().mu);
    fn = jack_slots().fns[slot];
  }
  if (fn) fn(e);
}

template <std::size_t I>
void jack_trampoline(RtAudioError::Type type, const std::string& text) {
  jack_route(I, type, text);
}

template <std::size_t... I>
constexpr std::array<RtAudioErrorCallback, kJackSlots> jack_trampolines(std::index_sequence<I...>) {
  return {&jack_trampoline<I>...};
}
constexpr auto kJackTrampolines = jack_trampolines(std::make_index_sequence<kJackSlots>());

std::optional<std::size_t> jack_take_slot(audio_layer::ErrorFn fn) {
  auto& s = jack_slots();
  std::lock_guard lk(s.mu);
  for (std::size_t i = 0; i < kJackSlots; ++i)
    if (!s.used[i]) {
      s.used[i] = true;
      s.fns[i] = std::move(fn);
      return i;
    }
  return std::nullopt;
}

void jack_free_slot(std::size_t i) {
  audio_layer::ErrorFn old;
  auto& s = jack_slots();
  std::lock_guard lk(s.mu);
  std::swap(old, s.fns[i]);
  s.used[i] = false;
}

dsp::Result<std::unique_ptr<RtAudio>> jack_rtaudio() {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  if (std::find(apis.begin(), apis.end(), RtAudio::UNIX_JACK) == apis.end())
    return dsp::Error{"this RtAudio has no JACK support"};
  try {
    auto rt = std::make_unique<RtAudio>(RtAudio::UNIX_JACK);
    rt->showWarnings(false);
    jack_quiet();  // RtAudio sets its own error function; ours also silences the info messages
    if (rt->getCurrentApi() != RtAudio::UNIX_JACK) return dsp::Error{"RtAudio did not open its JACK API"};
    return rt;
  } catch (const RtAudioError& e) {
    return dsp::Error{e.getMessage()};
  }
}

// The server's audio clients as one probe client sees them. RtAudio
// numbers its devices by runs of consecutive ports of one client, and asks
// the server anew, with a client of its own, for each count and each
// device; on a busy machine each of those opens took a second or more, so
// the whole listing comes from one client here, numbered as RtAudio would.
struct JackListing {
  std::vector<std::string> runs;             // RtAudio's device number -> client name
  std::vector<RtAudio::DeviceInfo> devices;  // one per client, the engine's own left out
};

JackListing jack_list() {
  JackListing out;
  jack_status_t status{};
  jack_client_t* client = jack_client_open(probe_client_name().c_str(), JackNoStartServer, &status);
  if (!client) return out;  // no server, no devices
  const unsigned rate = jack_get_sample_rate(client);
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
  for (std::size_t i = 0; ports && ports[i]; ++i) {
    // a port that left since the listing counts for nothing
    jack_port_t* handle = jack_port_by_name(client, ports[i]);
    if (!handle) continue;
    const std::string port = ports[i];
    const auto colon = port.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = port.substr(0, colon);
    if (out.runs.empty() || out.runs.back() != name) out.runs.push_back(name);
    auto it = std::find_if(out.devices.begin(), out.devices.end(),
                           [&](const RtAudio::DeviceInfo& d) { return d.name == name; });
    if (it == out.devices.end()) {
      RtAudio::DeviceInfo info;
      info.probed = true;
      info.name = name;
      info.sampleRates = {rate};
      info.preferredSampleRate = rate;
      info.nativeFormats = RTAUDIO_FLOAT32;
      // JACK has no default device: the first client stands for one.
      info.isDefaultOutput = info.isDefaultInput = out.runs.size() == 1;
      out.devices.push_back(std::move(info));
      it = out.devices.end() - 1;
    }
    // A port the server reads from is a channel the device plays.
    const int flags = jack_port_flags(handle);
    if (flags & JackPortIsInput) ++it->outputChannels;
    if (flags & JackPortIsOutput) ++it->inputChannels;
  }
  if (ports) jack_free(ports);
  jack_client_close(client);
  std::erase_if(out.devices, [](const RtAudio::DeviceInfo& d) { return jack_is_own(d.name); });
  for (auto& d : out.devices) {
    d.isDefaultOutput = d.isDefaultOutput && d.outputChannels > 0;
    d.isDefaultInput = d.isDefaultInput && d.inputChannels > 0;
    if (d.outputChannels > 0 && d.inputChannels > 0) d.duplexChannels = std::min(d.outputChannels, d.inputChannels);
  }
  return out;
}

std::optional<unsigned> jack_index_of(const std::string& name) {
  const auto runs = jack_list().runs;
  const auto it = std::find(runs.begin(), runs.end(), name);
  if (it == runs.end()) return std::nullopt;
  return static_cast<unsigned>(it - runs.begin());
}

// What the real-time callback and the server watch share with a stream.
struct JackStreamCtx {
  audio_layer::OutputFn data;   // output streams
  audio_layer::InputFn input;   // input streams
  audio_layer::SampleFormat format = audio_layer::SampleFormat::F32;
  audio_layer::ErrorFn error;
  std::size_t channels = 2;
  std::uint64_t latency_ns = 0;
  double rate = 48000.0;
  std::atomic<bool> server_gone{false};
  // The device's client, whose ports the stream reads or plays to: once
  // that client leaves the server, the stream hears or plays nothing until
  // it is rebuilt.
  std::string source;
  std::atomic<bool> source_gone{false};
  // The period the stream was opened at, and the one the server moved to:
  // the stream processes nothing at another size, and is rebuilt.
  unsigned frames = 0;
  std::atomic<unsigned> resized{0};
  // The stream's client, known once the stream is open; its cycle gives
  // each input buffer's frame and time.
  std::atomic<jack_client_t*> client{nullptr};
  // The cycle of the input buffer that the next callback gets; the
  // callback's own.
  bool copied = false;
  std::uint32_t copied_frame = 0;
  std::uint64_t copied_start_ns = 0;
  // libjack cancels the client's process thread wherever it is when the
  // client closes (its threads are asynchronously cancellable): cancelled
  // inside the callback, it would leave the core locked for ever. Once a
  // close begins the callback touches nothing, and the close waits for the
  // one in flight.
  audio_layer::CallbackGate gate;
};


int jack_output_callback(void* out, void*, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  if (!ctx->gate.enter()) {
    std::fill_n(static_cast<float*>(out), static_cast<std::size_t>(frames) * ctx->channels, 0.0f);
    return 0;
  }
  const std::uint64_t now = midi::now_ns();
  if (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) ctx->error(StreamError{ErrorKind::Xrun, {}});
  const auto cycle = cycle_of(ctx->client.load(std::memory_order_relaxed));
  ctx->data(static_cast<float*>(out), static_cast<std::size_t>(frames) * ctx->channels,
            audio_layer::OutputTime{now, now + ctx->latency_ns, cycle ? cycle->start_ns : 0,
                                    cycle ? std::optional<std::uint32_t>(cycle->frame) : std::nullopt});
  ctx->gate.leave();
  return 0;
}

// An input buffer's first frame was captured the port's latency before the
// start of its cycle; JACK's capture latency already counts the buffer
// itself. Another program's ports have none: what it wrote in a cycle
// stands at that cycle's frames, as the notes it sends do. RtAudio copies the
// ports after the callback returns, so a callback gets the buffer of the
// cycle before its own: its frame and start are those the server gave that
// cycle, read as its callback began. No later cycle runs the graph while
// this client is still in one, so a callback that overruns its cycle still
// copies that cycle's buffer.
int jack_input_callback(void*, void* in, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  if (!ctx->gate.enter()) return 0;
  const std::uint64_t now = midi::now_ns();
  jack_client_t* const client = ctx->client.load(std::memory_order_acquire);
  jack_nframes_t cycle_frame = 0;
  std::uint64_t cycle_start = now;
  if (client) {
    jack_time_t cycle_us = 0, next_us = 0;
    float period_us = 0.0f;
    if (jack_get_cycle_times(client, &cycle_frame, &cycle_us, &next_us, &period_us) == 0) {
      const jack_time_t jack_now = jack_get_time();
      const std::uint64_t since = jack_now > cycle_us ? (jack_now - cycle_us) * 1000 : 0;
      cycle_start = now > since ? now - since : 0;
    } else {
      cycle_frame = jack_last_frame_time(client);
    }
  }
  if (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) ctx->error(StreamError{ErrorKind::Xrun, {}});
  const std::uint64_t back = ctx->latency_ns;
  audio_layer::InputTime time{now, now > back ? now - back : 0, std::nullopt};
  if (ctx->copied) {
    time.frame = ctx->copied_frame;
    time.capture_ns = ctx->copied_start_ns > back ? ctx->copied_start_ns - back : 0;
  }
  // The first callback's buffer was never copied from the ports.
  if (ctx->copied || !client)
    ctx->input(audio_layer::InputBuffer{ctx->format, in, static_cast<std::size_t>(frames) * ctx->channels}, time);
  if (client) {
    ctx->copied = true;
    ctx->copied_frame = cycle_frame;
    ctx->copied_start_ns = cycle_start;
  }
  ctx->gate.leave();
  return 0;
}

// A client leaving the server, told on the notification thread of a
// stream's client. libjack may cancel that thread anywhere: it only
// sets a flag, which the stream's watcher reads.
void jack_client_registered(const char* name, int registered, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  if (!registered && name && ctx->source == name) ctx->source_gone.store(true);
}

// A new period of the server, told on a thread of libjack's: it only sets
// a value, which the stream's watcher reads.
int jack_buffer_size_changed(jack_nframes_t frames, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  if (frames != ctx->frames) ctx->resized.store(frames);
  return 0;
}

std::optional<RtAudioFormat> jack_rt_format(audio_layer::SampleFormat f) {
  using F = audio_layer::SampleFormat;
  switch (f) {
    case F::I8: return RTAUDIO_SINT8;
    case F::I16: return RTAUDIO_SINT16;
    case F::I24: return RTAUDIO_SINT24;
    case F::I32: return RTAUDIO_SINT32;
    case F::F32: return RTAUDIO_FLOAT32;
    case F::F64: return RTAUDIO_FLOAT64;
    default: break;
  }
  return std::nullopt;
}

std::recursive_mutex& jack_gate() { return jack_stand_ins::gate(); }

// A callback in flight ends within a period or so; on a busy machine it may
// be held up much longer, and past this it is taken to be stuck.
constexpr auto kJackCallbackEnd = std::chrono::seconds(2);

class JackStream final : public audio_layer::Stream {
 public:
  JackStream(std::unique_ptr<RtAudio> rt, std::unique_ptr<JackStreamCtx> ctx, std::size_t slot)
      : rt_(std::move(rt)), ctx_(std::move(ctx)), slot_(slot) {}

  ~JackStream() override {
    stop_watch_ = true;
    if (watcher_.joinable()) watcher_.join();
    ctx_->gate.stop(kJackCallbackEnd);
    auto gate = enter_gate();
    std::optional<StreamError> ignored;
    jack_sync_error = &ignored;
    try {
      // Closing without a stop: RtAudio's stop waits for a drain that a dead
      // server never signals. The context outlives the client, whose
      // shutdown callback may still be running until the close has joined it.
      if (rt_->isStreamOpen()) rt_->closeStream();
    } catch (const RtAudioError&) {
    }
    rt_.reset();
    jack_sync_error = nullptr;
    jack_free_slot(slot_);
  }

  dsp::Result<void> play() override {
    auto gate = enter_gate();
    std::optional<StreamError> err;
    jack_sync_error = &err;
    try {
      rt_->startStream();
    } catch (const RtAudioError& e) {
      err = StreamError{jack_classify(e.getType()), e.getMessage()};
    }
    jack_sync_error = nullptr;
    if (!err && !rt_->isStreamRunning()) err = StreamError{ErrorKind::BackendError, std::nullopt};
    if (err) return dsp::Error{err->message.value_or(std::string(audio_layer::describe(err->kind)))};
    return {};
  }

  // Read through the stream's own client, which stays open until the
  // stream is dropped: a stream rebuilt at a new period gets the
  // musician's connections back from what its predecessor had.
  std::vector<audio_layer::PortLinks> links() const override {
    std::vector<audio_layer::PortLinks> out;
    auto gate = enter_gate();
    jack_client_t* client = ctx_->client.load();
    if (!client || ctx_->server_gone.load()) return out;
    for (jack_port_t* port : own_ports(client)) {
      audio_layer::PortLinks l;
      l.port = jack_port_short_name(port);
      if (const char** peers = jack_port_get_all_connections(client, port)) {
        for (std::size_t i = 0; peers[i]; ++i) l.peers.emplace_back(peers[i]);
        jack_free(peers);
      }
      out.push_back(std::move(l));
    }
    return out;
  }

  void restore_links(const std::vector<audio_layer::PortLinks>& links) override {
    auto gate = enter_gate();
    jack_client_t* client = ctx_->client.load();
    if (!client || ctx_->server_gone.load()) return;
    for (jack_port_t* port : own_ports(client)) {
      const std::string name = jack_port_short_name(port);
      const auto was = std::find_if(links.begin(), links.end(),
                                    [&](const audio_layer::PortLinks& l) { return l.port == name; });
      if (was == links.end()) continue;
      const std::string own = jack_port_name(port);
      const bool plays = (jack_port_flags(port) & JackPortIsOutput) != 0;
      // The new client's own connections (to the device) that the port did
      // not have go, and the ones it had come back.
      if (const char** now = jack_port_get_all_connections(client, port)) {
        for (std::size_t i = 0; now[i]; ++i)
          if (std::find(was->peers.begin(), was->peers.end(), now[i]) == was->peers.end())
            jack_disconnect(client, plays ? own.c_str() : now[i], plays ? now[i] : own.c_str());
        jack_free(now);
      }
      for (const std::string& peer : was->peers)
        if (!jack_port_connected_to(port, peer.c_str()))
          jack_connect(client, plays ? own.c_str() : peer.c_str(), plays ? peer.c_str() : own.c_str());
    }
  }

  // A thread of ours reports the server's loss once the shutdown callback
  // has noted it, and the device's client leaving, as a device that went
  // away. No client of ours watches the server: closing such a
  // client once its server has died is one more close to order.
  void watch_server() {
    watcher_ = threads::spawn("jack-watch", [this] {
      while (!stop_watch_) {
        if (ctx_->server_gone.load()) {
          ctx_->error(StreamError{ErrorKind::DeviceNotAvailable, std::string("the JACK server has shut down")});
          return;
        }
        if (const unsigned frames = ctx_->resized.load()) {
          ctx_->error(StreamError{ErrorKind::StreamInvalidated,
                                  fmt::format("the JACK buffer size changed to {} frames", frames), true, true});
          return;
        }
        if (ctx_->source_gone.load() && server_still_answers()) {
          ctx_->error(StreamError{ErrorKind::DeviceNotAvailable,
                                  fmt::format("JACK client '{}' is gone", ctx_->source), true});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

 private:
  // A server that shuts down removes its clients before it goes: the source
  // counts as gone only while the server answers, and the server's loss is
  // told instead when it does not. The gate is only tried, as the stream's
  // owner may hold it while it waits for this thread to end.
  bool server_still_answers() {
    std::unique_lock gate(jack_gate(), std::try_to_lock);
    if (!gate.owns_lock() || ctx_->server_gone.load()) return false;
    jack_client_t* client = ctx_->client.load();
    if (!client) return true;
    if (jack_stand_ins::server_answers(client)) return true;
    jack_stand_ins::note_loss(client);
    return false;
  }

  // The stream's audio ports, in the client's order.
  static std::vector<jack_port_t*> own_ports(jack_client_t* client) {
    std::vector<jack_port_t*> out;
    const std::string prefix = std::string(jack_get_client_name(client)) + ":";
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    for (std::size_t i = 0; ports && ports[i]; ++i)
      if (std::string_view(ports[i]).starts_with(prefix))
        if (jack_port_t* p = jack_port_by_name(client, ports[i])) out.push_back(p);
    if (ports) jack_free(ports);
    return out;
  }

  std::unique_ptr<RtAudio> rt_;
  std::unique_ptr<JackStreamCtx> ctx_;
  std::size_t slot_;
  std::atomic<bool> stop_watch_{false};
  std::thread watcher_;
};

class JackDevice final : public audio_layer::Device {
 public:
  explicit JackDevice(RtAudio::DeviceInfo info) : info_(std::move(info)) {}

  std::optional<std::string> id() const override { return info_.name; }
  dsp::Result<std::string> name() const override { return info_.name; }
  bool has_outputs() const override { return info_.outputChannels > 0; }
  bool has_inputs() const override { return info_.inputChannels > 0; }

  dsp::Result<audio_layer::DefaultConfig> default_output_config() const override {
    return config(info_.outputChannels);
  }
  dsp::Result<std::vector<audio_layer::ConfigRange>> output_ranges() const override {
    return ranges(info_.outputChannels);
  }
  dsp::Result<audio_layer::DefaultConfig> default_input_config() const override { return config(info_.inputChannels); }
  dsp::Result<std::vector<audio_layer::ConfigRange>> input_ranges() const override {
    return ranges(info_.inputChannels);
  }

  dsp::Result<std::unique_ptr<audio_layer::Stream>> build_output(const audio_layer::StreamConfig& cfg,
                                                                 audio_layer::OutputFn data,
                                                                 audio_layer::ErrorFn error) override {
    auto ctx = std::make_unique<JackStreamCtx>();
    ctx->data = std::move(data);
    return open(cfg, RTAUDIO_FLOAT32, std::move(ctx), std::move(error));
  }

  dsp::Result<std::unique_ptr<audio_layer::Stream>> build_input(const audio_layer::StreamConfig& cfg,
                                                                audio_layer::SampleFormat format,
                                                                audio_layer::InputFn data,
                                                                audio_layer::ErrorFn error) override {
    const auto rt_format = jack_rt_format(format);
    if (!rt_format)
      return dsp::Error{fmt::format("sample format {} is not supported", audio_layer::format_name(format))};
    auto ctx = std::make_unique<JackStreamCtx>();
    ctx->input = std::move(data);
    ctx->format = format;
    return open(cfg, *rt_format, std::move(ctx), std::move(error));
  }

 private:
  // Opens one direction of the client: input when the context has an input
  // callback. The stream watches the server from then on.
  dsp::Result<std::unique_ptr<audio_layer::Stream>> open(const audio_layer::StreamConfig& cfg, RtAudioFormat format,
                                                         std::unique_ptr<JackStreamCtx> ctx,
                                                         audio_layer::ErrorFn error) {
    const bool input = static_cast<bool>(ctx->input);
    auto gate = enter_gate();
    auto made = jack_rtaudio();
    if (!made) return dsp::Error{made.error()};
    std::unique_ptr<RtAudio> rt = std::move(*made);
    const auto index = jack_index_of(info_.name);
    if (!index) return dsp::Error{fmt::format("JACK client '{}' is gone", info_.name)};

    ctx->error = error;
    ctx->source = info_.name;
    ctx->channels = std::max<std::size_t>(cfg.channels, 1);
    ctx->rate = cfg.rate > 0 ? cfg.rate : 48000.0;
    const auto slot = jack_take_slot(std::move(error));
    if (!slot) return dsp::Error{"too many audio streams are open"};

    RtAudio::StreamParameters params;
    params.deviceId = *index;
    params.nChannels = static_cast<unsigned>(ctx->channels);
    RtAudio::StreamOptions options;
    options.streamName = jack_own_prefix() + (input ? "-in" : "-out");
    // JACK runs every client at the server's buffer size; a request is only
    // a wish here.
    unsigned frames = cfg.buffer.value_or(0);
    try {
      rt->openStream(input ? nullptr : &params, input ? &params : nullptr, format, cfg.rate, &frames,
                     input ? &jack_input_callback : &jack_output_callback, ctx.get(), &options,
                     kJackTrampolines[*slot]);
      ctx->client.store(jack_stand_ins::client_of_stream(ctx.get()));
      ctx->frames = frames;
      const long latency = rt->getStreamLatency();
      if (latency > 0 && cfg.rate > 0)
        ctx->latency_ns = static_cast<std::uint64_t>(latency) * 1000000000ull / cfg.rate;
    } catch (const RtAudioError& e) {
      jack_free_slot(*slot);
      return dsp::Error{e.getMessage()};
    }
    jack_quiet();
    // Set before the stream starts: libjack takes callbacks only from an
    // inactive client.
    jack_client_t* client = ctx->client.load();
    const bool watched = client &&
                         jack_set_client_registration_callback(client, &jack_client_registered, ctx.get()) == 0 &&
                         jack_set_buffer_size_callback(client, &jack_buffer_size_changed, ctx.get()) == 0;
    auto stream = std::make_unique<JackStream>(std::move(rt), std::move(ctx), *slot);
    if (!watched) return dsp::Error{fmt::format("JACK client '{}' cannot be watched", info_.name)};
    stream->watch_server();
    return std::unique_ptr<audio_layer::Stream>(std::move(stream));
  }

  dsp::Result<audio_layer::DefaultConfig> config(unsigned channels) const {
    if (channels == 0) return dsp::Error{fmt::format("JACK client '{}' has no ports in that direction", info_.name)};
    audio_layer::DefaultConfig c;
    c.channels = static_cast<std::uint16_t>(std::min<unsigned>(channels, 0xffff));
    c.rate = info_.preferredSampleRate ? info_.preferredSampleRate
                                       : (info_.sampleRates.empty() ? 0 : info_.sampleRates.front());
    if (c.rate == 0) return dsp::Error{fmt::format("JACK client '{}' reports no sample rate", info_.name)};
    return c;
  }
  dsp::Result<std::vector<audio_layer::ConfigRange>> ranges(unsigned channels) const {
    std::vector<audio_layer::ConfigRange> out;
    if (channels == 0) return out;
    for (unsigned r : info_.sampleRates)
      out.push_back({static_cast<std::uint16_t>(std::min<unsigned>(channels, 0xffff)), r, r});
    return out;
  }

  RtAudio::DeviceInfo info_;
};

class JackHost final : public audio_layer::Host {
 public:
  std::string name() const override { return RtAudio::getApiName(RtAudio::UNIX_JACK); }

  dsp::Result<std::vector<audio_layer::DevicePtr>> devices() override {
    auto gate = enter_gate();
    auto rt = jack_rtaudio();
    if (!rt) return dsp::Error{rt.error()};
    std::vector<audio_layer::DevicePtr> out;
    for (auto& info : jack_list().devices) out.push_back(std::make_shared<JackDevice>(std::move(info)));
    return out;
  }

  dsp::Result<audio_layer::DevicePtr> default_output() override { return default_of(true); }
  dsp::Result<audio_layer::DevicePtr> default_input() override { return default_of(false); }

  std::uint64_t now_ns() const override { return midi::now_ns(); }

 private:
  // RtAudio marks the server's first client as the default; when that is
  // one without ports of the direction, the first that has some.
  dsp::Result<audio_layer::DevicePtr> default_of(bool output) {
    auto gate = enter_gate();
    auto rt = jack_rtaudio();
    if (!rt) return dsp::Error{rt.error()};
    const auto infos = jack_list().devices;
    const RtAudio::DeviceInfo* pick = nullptr;
    for (const auto& i : infos)
      if (output ? i.isDefaultOutput : i.isDefaultInput) {
        pick = &i;
        break;
      }
    for (const auto& i : infos) {
      if (pick) break;
      if ((output ? i.outputChannels : i.inputChannels) > 0) pick = &i;
    }
    if (!pick) return audio_layer::DevicePtr{};
    return audio_layer::DevicePtr(std::make_shared<JackDevice>(*pick));
  }
};

}  // namespace

std::unique_lock<std::recursive_mutex> enter_gate() { return std::unique_lock(jack_gate()); }

std::optional<Cycle> cycle_of(jack_client_t* client) {
  jack_nframes_t frames = 0;
  jack_time_t start = 0, next = 0;
  float period = 0.0f;
  if (!client || jack_get_cycle_times(client, &frames, &start, &next, &period) != 0) return std::nullopt;
  const jack_nframes_t rate = jack_get_sample_rate(client);
  if (rate == 0) return std::nullopt;
  // JACK's clock against ours: the closest of a few back-to-back readings,
  // so that a preemption between two reads does not shift the cycle.
  std::int64_t offset = 0;
  std::uint64_t best = ~std::uint64_t{0};
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t a = midi::now_ns();
    const jack_time_t j = jack_get_time();
    const std::uint64_t b = midi::now_ns();
    if (b - a >= best) continue;
    best = b - a;
    offset = static_cast<std::int64_t>(a + (b - a) / 2) - static_cast<std::int64_t>(j * 1000);
  }
  const std::int64_t at = static_cast<std::int64_t>(start * 1000) + offset;
  return Cycle{static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)), static_cast<double>(rate), frames};
}

bool client_answers(jack_client_t* client) { return jack_stand_ins::client_answers(client); }

const std::string& own_client_prefix() { return jack_own_prefix(); }

const std::string& probe_client_name() { return jack_stand_ins::probe_client_name(); }

std::shared_ptr<audio_layer::Host> host() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    jack_quiet();
    jack_stand_ins::set_stream_lost(
        [](void* user) { static_cast<JackStreamCtx*>(user)->server_gone.store(true); });
  });
  return std::make_shared<JackHost>();
}

}  // namespace engine::audio_jack
