#include "engine/io/audio_jack.h"

#include <utility>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <RtAudio.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <jack/jack.h>
#include <unistd.h>

#include <cstring>

#include "base/threads.h"
#include "engine/core/midi.h"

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
const std::string& jack_own_prefix() {
  static const std::string prefix = fmt::format("zelvo-studio-{}", ::getpid());
  return prefix;
}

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

void jack_free_slot(std::size_t i, bool reuse = true) {
  audio_layer::ErrorFn old;
  auto& s = jack_slots();
  std::lock_guard lk(s.mu);
  std::swap(old, s.fns[i]);
  s.used[i] = !reuse;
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

// Every device the server has now, but the engine's own clients. Each
// RtAudio query connects to the server once; without a server there are none.
std::vector<RtAudio::DeviceInfo> jack_probe(RtAudio& rt) {
  std::vector<RtAudio::DeviceInfo> out;
  const unsigned n = rt.getDeviceCount();
  for (unsigned i = 0; i < n; ++i) {
    try {
      RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
      if (!info.probed || info.name.empty() || jack_is_own(info.name)) continue;
      info.isDefaultOutput = info.isDefaultOutput && info.outputChannels > 0;
      info.isDefaultInput = info.isDefaultInput && info.inputChannels > 0;
      out.push_back(std::move(info));
    } catch (const RtAudioError&) {
      // a client that left between the count and the query
    }
  }
  return out;
}

std::optional<unsigned> jack_index_of(RtAudio& rt, const std::string& name) {
  const unsigned n = rt.getDeviceCount();
  for (unsigned i = 0; i < n; ++i) {
    try {
      if (rt.getDeviceInfo(i).name == name) return i;
    } catch (const RtAudioError&) {
    }
  }
  return std::nullopt;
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
  std::uint64_t epoch = 0;  // the server losses seen when the stream opened
};

// Server losses seen so far. One server's loss counts once, however many of
// its streams notice it, so that a stream is known to be on a dead server
// even before its own watch has seen it, and never when it opened later.
std::atomic<std::uint64_t> jack_losses{0};

void jack_note_loss(JackStreamCtx& ctx) {
  std::uint64_t seen = ctx.epoch;
  jack_losses.compare_exchange_strong(seen, seen + 1);
  ctx.server_gone.store(true);
}

// RtAudio's answer to a server that goes away is to close the stream on a
// thread of its own. Its shutdown callback is wrapped (see jack_on_shutdown
// below) so that the loss is known the moment RtAudio begins that close:
// the stream's watch reports it, and the gate waits for the close to end.
// libjack may cancel the thread that runs the callback at any point, so the
// wrapper only stores atomics before handing over to RtAudio.
std::atomic<JackShutdownCallback> jack_rtaudio_shutdown{nullptr};

void jack_shutdown_noted(void* arg) {
  auto* info = static_cast<CallbackInfo*>(arg);
  if (info && info->userData) jack_note_loss(*static_cast<JackStreamCtx*>(info->userData));
  if (auto rtaudio = jack_rtaudio_shutdown.load()) rtaudio(arg);
}

bool jack_is_gone(const JackStreamCtx& ctx) {
  return ctx.server_gone.load() || jack_losses.load() > ctx.epoch;
}

int jack_output_callback(void* out, void*, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  const std::uint64_t now = midi::now_ns();
  if (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) ctx->error(StreamError{ErrorKind::Xrun, {}});
  ctx->data(static_cast<float*>(out), static_cast<std::size_t>(frames) * ctx->channels,
            audio_layer::OutputTime{now, now + ctx->latency_ns});
  return 0;
}

// An input buffer's first frame was captured the port's latency before the
// callback; JACK's capture latency already counts the buffer itself, and
// without one the buffer's length stands in.
int jack_input_callback(void*, void* in, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  const std::uint64_t now = midi::now_ns();
  if (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) ctx->error(StreamError{ErrorKind::Xrun, {}});
  const std::uint64_t back =
      ctx->latency_ns > 0 ? ctx->latency_ns : static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / ctx->rate);
  ctx->input(audio_layer::InputBuffer{ctx->format, in, static_cast<std::size_t>(frames) * ctx->channels},
             audio_layer::InputTime{now, now > back ? now - back : 0});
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

// RtAudio closes a running stream by itself, on a thread of its own, when
// its server goes away; that close may take a while on a busy machine. Past
// this the close is taken to be stuck and the stream is left alone.
constexpr auto kJackSelfClose = std::chrono::seconds(5);

class JackStream;

// Every JACK client this process opens or closes (RtAudio's and RtMidi's)
// goes through this gate, one at a time. libjack must never
// see two closes at once, and RtAudio's own close of a dead server's stream
// runs outside the gate: entering first waits for those closes to finish.
struct JackGate {
  std::recursive_mutex mu;
  std::vector<JackStream*> streams;  // open streams, guarded by mu
};

JackGate& jack_gate_state() {
  static JackGate g;
  return g;
}

void jack_settle();

class JackStream final : public audio_layer::Stream {
 public:
  JackStream(std::unique_ptr<RtAudio> rt, std::unique_ptr<JackStreamCtx> ctx, std::size_t slot)
      : rt_(std::move(rt)), ctx_(std::move(ctx)), slot_(slot) {
    jack_gate_state().streams.push_back(this);  // built inside the gate
  }

  ~JackStream() override {
    stop_watch_ = true;
    if (watcher_.joinable()) watcher_.join();
    auto gate = enter_gate();  // RtAudio's own close of this stream, if any, has ended or is stuck
    std::erase(jack_gate_state().streams, this);
    if (abandoned_) {
      // RtAudio may still be closing it: its client and what its callbacks
      // use are left as they are, and its error slot is never given to
      // another stream.
      (void)rt_.release();
      (void)ctx_.release();
      jack_free_slot(slot_, false);
      return;
    }
    std::optional<StreamError> ignored;
    jack_sync_error = &ignored;
    try {
      // Closing without a stop: RtAudio's stop waits for a drain that a dead
      // server never signals.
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
    started_ = true;
    return {};
  }

  // When the server goes away, RtAudio closes a running stream by itself,
  // on a thread of its own, and tells nobody but stderr. A thread of ours
  // reports the loss once the wrapped shutdown callback has noted it, or
  // once the stream has been closed under us. No client of ours watches the
  // server: closing such a client once its server has died is what libjack
  // does not survive.
  void watch_server() {
    watcher_ = threads::spawn("jack-watch", [this] {
      while (!stop_watch_) {
        if (ctx_->server_gone.load() || (started_ && !rt_->isStreamOpen())) {
          jack_note_loss(*ctx_);
          ctx_->error(StreamError{ErrorKind::DeviceNotAvailable, std::string("the JACK server has shut down")});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  // Inside the gate: once the stream's server is known to be gone, waits
  // for RtAudio to finish its own close of a running stream. A stream that
  // never ran is not closed by RtAudio.
  void settle() {
    if (settled_ || !started_ || !jack_is_gone(*ctx_)) return;
    const auto until = std::chrono::steady_clock::now() + kJackSelfClose;
    while (rt_->isStreamOpen() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    settled_ = true;
    abandoned_ = rt_->isStreamOpen();
  }

 private:
  std::unique_ptr<RtAudio> rt_;
  std::unique_ptr<JackStreamCtx> ctx_;
  std::size_t slot_;
  std::atomic<bool> stop_watch_{false};
  std::thread watcher_;
  std::atomic<bool> started_{false};  // RtAudio closes it by itself when the server goes
  bool settled_ = false;    // that close is over, or taken to be stuck
  bool abandoned_ = false;  // stuck: nothing of the stream is touched again
};

void jack_settle() {
  for (JackStream* s : jack_gate_state().streams) s->settle();
}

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
    ctx->epoch = jack_losses.load();
    auto made = jack_rtaudio();
    if (!made) return dsp::Error{made.error()};
    std::unique_ptr<RtAudio> rt = std::move(*made);
    const auto index = jack_index_of(*rt, info_.name);
    if (!index) return dsp::Error{fmt::format("JACK client '{}' is gone", info_.name)};

    ctx->error = error;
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
      const long latency = rt->getStreamLatency();
      if (latency > 0 && cfg.rate > 0)
        ctx->latency_ns = static_cast<std::uint64_t>(latency) * 1000000000ull / cfg.rate;
    } catch (const RtAudioError& e) {
      jack_free_slot(*slot);
      return dsp::Error{e.getMessage()};
    }
    jack_quiet();
    auto stream = std::make_unique<JackStream>(std::move(rt), std::move(ctx), *slot);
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
    for (auto& info : jack_probe(**rt)) out.push_back(std::make_shared<JackDevice>(std::move(info)));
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
    const auto infos = jack_probe(**rt);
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

std::unique_lock<std::recursive_mutex> enter_gate() {
  std::unique_lock lk(jack_gate_state().mu);
  jack_settle();
  return lk;
}

std::shared_ptr<audio_layer::Host> host() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    jack_quiet();
  });
  return std::make_shared<JackHost>();
}

}  // namespace engine::audio_jack

// Takes the place of libjack's for the whole process: a shutdown callback
// that RtAudio installs is wrapped (above); every other caller gets libjack's
// own behaviour.
extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg) {
  using Fn = void (*)(jack_client_t*, JackShutdownCallback, void*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_on_shutdown"));
  if (!real) return;
  Dl_info where{};
  if (callback && ::dladdr(reinterpret_cast<void*>(callback), &where) != 0 && where.dli_fname &&
      std::strstr(where.dli_fname, "librtaudio") != nullptr) {
    engine::audio_jack::jack_rtaudio_shutdown.store(callback);
    real(client, &engine::audio_jack::jack_shutdown_noted, arg);
    return;
  }
  real(client, callback, arg);
}
