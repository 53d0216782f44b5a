/*
 * Acts as an audio layer whose devices come from a script and whose streams leave a shared record
 * behind. Both build calls fill a record and pass it to the host, which applies scripted failures
 * and delays, stores it and returns a stream sharing it. Playing an output stream can start a
 * thread that drives its data callback; dropping the stream joins that thread and marks the record
 * dead, while the host keeps the record. The host's mutex guards the script and the stream list,
 * and is released before any sleep.
 */
#include "support/fake_audio_host.h"

#include <algorithm>
#include <chrono>

namespace fake_audio {

// The buffer is thrown away afterwards, so only what the callback does elsewhere can be observed.
// Its size is in samples: 256 frames of 2 channels make 512. Counting after the call means that a
// test which sees the new count knows the callback has returned.
void StreamRecord::drive(std::size_t frames, std::uint64_t callback_ns, std::uint64_t playback_ns) {
  std::vector<float> buf(frames * std::max<std::size_t>(config.channels, 1), 0.5f);
  data(buf.data(), buf.size(), al::OutputTime{callback_ns, playback_ns});
  callbacks.fetch_add(1);
}

// Calls the handler on the caller's thread and, unlike feed(), does not look at `alive`.
void StreamRecord::raise(al::ErrorKind kind, std::optional<std::string> message) {
  error(al::StreamError{kind, std::move(message)});
}

// Shares the record with the host and keeps the host alive. The host stores records, not streams,
// so the two do not own each other.
class FakeStream final : public al::Stream {
 public:
  FakeStream(std::shared_ptr<FakeHost> host, std::shared_ptr<StreamRecord> rec)
      : host_(std::move(host)), rec_(std::move(rec)) {}
  ~FakeStream() override {
    stop_ = true;
    // The thread uses the record through `this`, so it must end before the members go. Joining
    // before `alive` is cleared also means no automatic callback runs on a record marked dead.
    if (runner_.joinable()) runner_.join();
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(host_->mu);
      delay = host_->close_delay;
    }
    std::this_thread::sleep_for(delay);
    rec_->alive = false;
  }

  // Copies what it needs under the lock, so the thread never touches the script, and later changes
  // to it do not reach a running stream. A scripted start error returns before `started` is set.
  dsp::Result<void> play() override {
    bool run;
    std::uint64_t latency;
    std::uint32_t frames;
    {
      std::lock_guard lk(host_->mu);
      if (host_->start_error) return dsp::Error{*host_->start_error};
      run = host_->auto_run;
      latency = host_->latency_ns;
      frames = rec_->config.buffer.value_or(host_->default_frames);
    }
    rec_->started = true;
    // Input records have an empty `data`, so no thread is started for them.
    if (run && rec_->data) {
      rec_->next_ns = host_->now_ns();
      runner_ = std::thread([this, latency, frames] {
        // Widened to 64 bits before multiplying, as 256 * 1000000000 does not fit in 32. At 48000
        // Hz, 256 frames give 5333333 ns, rounded down.
        const std::uint64_t period = static_cast<std::uint64_t>(frames) * 1'000'000'000ull / rec_->config.rate;
        while (!stop_) {
          rec_->drive(frames, rec_->next_ns, rec_->next_ns + latency);
          // Stream time advances by the buffer's length, not by the time slept, and the host's
          // clock is left alone.
          rec_->next_ns += period;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    return {};
  }

 private:
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<StreamRecord> rec_;
  std::atomic<bool> stop_{false};
  std::thread runner_;
};

// Holds its own copy of the spec, so edits to the host's specs show only in devices fetched
// afterwards. Failures scripted on the host itself are read at the time of the call.
class FakeDevice final : public al::Device {
 public:
  FakeDevice(std::shared_ptr<FakeHost> host, DeviceSpec spec) : host_(std::move(host)), spec_(std::move(spec)) {}

  std::optional<std::string> id() const override { return spec_.id; }
  dsp::Result<std::string> name() const override {
    if (spec_.name_error) return dsp::Error{*spec_.name_error};
    return spec_.name;
  }
  bool has_outputs() const override { return spec_.outputs > 0; }
  bool has_inputs() const override { return spec_.inputs > 0; }
  dsp::Result<al::DefaultConfig> default_output_config() const override {
    if (spec_.config_error) return dsp::Error{*spec_.config_error};
    return al::DefaultConfig{spec_.outputs, spec_.rate, spec_.buffer_range};
  }
  dsp::Result<std::vector<al::ConfigRange>> output_ranges() const override {
    if (spec_.ranges_error) return dsp::Error{*spec_.ranges_error};
    if (spec_.ranges.empty()) return std::vector<al::ConfigRange>{{spec_.outputs, spec_.rate, spec_.rate}};
    return spec_.ranges;
  }
  dsp::Result<al::DefaultConfig> default_input_config() const override {
    if (spec_.input_config_error) return dsp::Error{*spec_.input_config_error};
    if (spec_.inputs == 0) return dsp::Error{"the fake device has no inputs"};
    // An input rate of 0 falls back to the output rate, here and in input_ranges().
    al::DefaultConfig c{spec_.inputs, spec_.input_rate ? spec_.input_rate : spec_.rate, std::nullopt};
    c.format = spec_.input_format;
    return c;
  }
  dsp::Result<std::vector<al::ConfigRange>> input_ranges() const override {
    if (spec_.inputs == 0) return std::vector<al::ConfigRange>{};
    const std::uint32_t r = spec_.input_rate ? spec_.input_rate : spec_.rate;
    return std::vector<al::ConfigRange>{{spec_.inputs, r, r}};
  }

  dsp::Result<std::unique_ptr<al::Stream>> build_output(const al::StreamConfig& config, al::OutputFn data,
                                                        al::ErrorFn error) override {
    {
      std::lock_guard lk(host_->mu);
      // Pending scripted failures take precedence: record() has to see them to count them down.
      // This refusal never reaches record(), so it counts the build itself.
      if (host_->refuse_fixed && config.buffer && host_->failing_builds == 0) {
        host_->builds.fetch_add(1);
        return dsp::Error{"fixed buffer sizes are not supported"};
      }
    }
    auto rec = std::make_shared<StreamRecord>();
    rec->device = spec_.name;
    rec->config = config;
    rec->data = std::move(data);
    rec->error = std::move(error);
    return host_->record(std::move(rec));
  }
  dsp::Result<std::unique_ptr<al::Stream>> build_input(const al::StreamConfig& config, al::SampleFormat format,
                                                       al::InputFn data, al::ErrorFn error) override {
    auto rec = std::make_shared<StreamRecord>();
    rec->device = spec_.name;
    rec->config = config;
    rec->format = format;
    rec->input = std::move(data);
    rec->error = std::move(error);
    return host_->record(std::move(rec));
  }

 private:
  std::shared_ptr<FakeHost> host_;
  DeviceSpec spec_;
};

// shared_from_this() needs the host to be owned by a shared_ptr, as make_host() arranges; a host
// on the stack would throw here.
dsp::Result<std::vector<al::DevicePtr>> FakeHost::devices() {
  std::lock_guard lk(mu);
  if (enumerate_error) return dsp::Error{*enumerate_error};
  std::vector<al::DevicePtr> out;
  for (const auto& d : specs) out.push_back(std::make_shared<FakeDevice>(shared_from_this(), d));
  return out;
}

// Takes `mu` itself, so callers must not hold it. No id, or one that matches nothing, gives an
// empty pointer, which the default lookups pass on as a successful result.
al::DevicePtr FakeHost::device_with(const std::optional<std::string>& id) {
  std::lock_guard lk(mu);
  if (!id) return al::DevicePtr{};
  for (const auto& d : specs)
    if (d.id == id) return al::DevicePtr(std::make_shared<FakeDevice>(shared_from_this(), d));
  return al::DevicePtr{};
}

dsp::Result<al::DevicePtr> FakeHost::default_output() {
  std::optional<std::string> id;
  {
    // The scope ends the lock before device_with() locks again; the mutex is not recursive, and
    // holding it across the call would deadlock.
    std::lock_guard lk(mu);
    id = default_id;
  }
  return device_with(id);
}

dsp::Result<al::DevicePtr> FakeHost::default_input() {
  std::optional<std::string> id;
  {
    std::lock_guard lk(mu);
    id = default_input_id;
  }
  return device_with(id);
}

// Counts failed attempts as well: with failing_builds at 2, the third build succeeds and `builds`
// reads 3. Only a successful build enters the list.
dsp::Result<std::unique_ptr<al::Stream>> FakeHost::record(std::shared_ptr<StreamRecord> rec) {
  builds.fetch_add(1);
  std::chrono::milliseconds delay;
  {
    std::lock_guard lk(mu);
    delay = build_delay;
    if (failing_builds > 0) {
      --failing_builds;
      return dsp::Error{build_error};
    }
  }
  // Sleeps without the lock, so a test can read streams or change the script while a build is
  // under way.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  {
    std::lock_guard lk(mu);
    streams_.push_back(rec);
  }
  return std::unique_ptr<al::Stream>(std::make_unique<FakeStream>(shared_from_this(), std::move(rec)));
}

// Returns a copy, so the caller can walk it while further streams are built; the records
// themselves are shared.
std::vector<std::shared_ptr<StreamRecord>> FakeHost::streams() const {
  std::lock_guard lk(mu);
  return streams_;
}

std::shared_ptr<StreamRecord> FakeHost::last_stream() const {
  std::lock_guard lk(mu);
  return streams_.empty() ? nullptr : streams_.back();
}

std::shared_ptr<FakeHost> make_host() { return std::make_shared<FakeHost>(); }

}  // namespace fake_audio
