#pragma once
// What identifies a media file in the caches: its path, compared component
// by component, and its modification time to the nanosecond.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace engine::samples {

struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// The file's modification time, symbolic links followed; none when its
// metadata cannot be read (the file is missing, for instance).
std::optional<FileTime> file_time(const std::filesystem::path& path);

// The path with empty and "." components dropped, so "a//b", "a/./b" and
// "a/b/" give one key. ".." stays: it is not the same file through a link.
std::string path_key(const std::filesystem::path& path);
// The same comparison and a hash that agrees with it, without building keys.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
std::size_t path_hash(const std::filesystem::path& path);

}  // namespace engine::samples
