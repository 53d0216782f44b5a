/*
 * Handles the ownership of a take file's descriptor and the folders takes go to, the default one
 * lying inside the temporary folder. The calls that would create a take file or start a writer
 * return an error, which callers must check before using the result.
 */
#include "engine/input_writer.h"

namespace engine::input {

dsp::Result<TakeFile> TakeFile::create(const std::filesystem::path&, std::uint32_t, std::uint16_t) {
  return dsp::Error{"not yet"};
}
// The source is left with -1, so two objects never hold the same descriptor after a move.
TakeFile::TakeFile(TakeFile&& o) noexcept : fd_(o.fd_), channels_(o.channels_), samples_(o.samples_) { o.fd_ = -1; }
TakeFile& TakeFile::operator=(TakeFile&& o) noexcept {
  std::swap(fd_, o.fd_);
  return *this;
}
TakeFile::~TakeFile() = default;
bool TakeFile::write(float) { return false; }
bool TakeFile::write_zeros(std::uint64_t) { return false; }
dsp::Status TakeFile::finish() { return {}; }
std::uint64_t take_sample_limit(std::uint16_t) { return 0; }
// This overload takes no error code, so it throws filesystem_error when the system has no usable
// temporary directory.
std::filesystem::path private_temp_folder() { return std::filesystem::temp_directory_path(); }
std::filesystem::path default_take_folder() { return private_temp_folder() / "Zelvo Studio recordings"; }
dsp::Status check_private_folder(const std::filesystem::path&, uid_t) { return {}; }
Active open_writer(std::uint32_t take, const std::filesystem::path& final_path, std::uint32_t, std::uint16_t,
                   const std::filesystem::path&) {
  Active a;
  a.take = take;
  a.final_path = final_path;
  return a;
}
void finish(Active, std::uint32_t, std::uint16_t, const channel::Sender<AudioDone>&, std::optional<std::string_view>) {}
std::filesystem::path take_path(const std::filesystem::path& folder, std::string_view, std::uint32_t) { return folder; }
WriterClock WriterClock::system() { return {}; }
void run_writer(WriterSetup) {}
dsp::Result<WriterHandle> start_writer(WriterSetup) { return dsp::Error{"not yet"}; }

}  // namespace engine::input
