#pragma once
// Every file the program writes goes through here: the bytes go to a
// temporary file in the target folder, are flushed to disk, and the temporary
// file is renamed over the target. A reader never sees a half-written file,
// and a failed write leaves an existing file as it was.

#include <filesystem>
#include <span>
#include <string_view>

namespace fennik {

// Writes `bytes` to `path` atomically with ordinary permissions (0666 less the
// process umask). Throws std::system_error naming the path on failure; the
// temporary file is removed then.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text);

} // namespace fennik
