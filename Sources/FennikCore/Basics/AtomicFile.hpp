#pragma once
// Every file the program writes goes through here: the bytes go to a
// temporary file in the target folder, are flushed to disk, and the temporary
// file is renamed over the target. A reader never sees a half-written file,
// and a failed write leaves an existing file as it was.
//
// A target that is a symbolic link is written through: the temporary file
// goes beside the link's final target and is renamed there, so the link stays
// a link. A file that is replaced keeps its permissions and, where the
// process may give it, its owner and group; a new file gets ordinary
// permissions (0666 less the process umask).
//
// The temporary is named "." + the target's name + ".ombrix-tmp-" + six
// random letters and digits, the name cut short (never the target's) when the
// whole would pass the file system's name limit. A write also removes the
// temporaries an interrupted write of the same target left behind: regular
// files of exactly that pattern in the target's folder, with one link, owned
// by the writing user, older than a minute and held by no writer (a writer
// keeps its temporary locked until the rename) and by no record lock.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fennik {

// Writes `bytes` to `path` atomically. Throws std::system_error naming the
// path on failure; the temporary file is removed then.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text);

// The temporaries of a target named `name` are called this followed by six
// characters, in a folder whose names may have at most `nameLimit` bytes.
std::string atomicTemporaryStem(const std::string& name, size_t nameLimit);

// How old a temporary must be before a later write takes it for abandoned.
inline constexpr int staleTemporarySeconds = 60;

} // namespace fennik
