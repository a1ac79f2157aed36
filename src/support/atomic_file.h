#pragma once
// Writing a file so that it is whole or absent, and never replaces what it
// should not: the bytes go to a unique temporary file beside the target
// (mkstemp), are synced, and the temporary is renamed over the target only
// once complete. A symbolic link is followed to the file it names; a target
// that is a device or a FIFO is written in place; an existing regular file
// keeps its mode, and one the writer may not write is refused. Any failure
// removes the temporary and leaves the target as it was.

#include <expected>
#include <string>
#include <string_view>

#include "support/error_chain.h"

namespace vexa {

/// Where the bytes of an `AtomicFile` go.
enum class AtomicTarget {
  /// A temporary file, renamed over the target by `commit`.
  Replaced,
  /// The target itself, a device or a FIFO, written as the bytes come.
  InPlace,
};

/// A file being written whole or not at all. Every failure is the context
/// "write {path}" (the path as given) over the system's error.
class AtomicFile {
 public:
  /// Starts writing `path`: resolves symbolic links and creates the
  /// temporary file, or opens a device or FIFO target. Fails for a folder
  /// (EISDIR) and for an existing file the writer may not write (EACCES).
  [[nodiscard]] static std::expected<AtomicFile, ErrorChain> open(std::string path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  /// Removes the temporary file unless `commit` succeeded.
  ~AtomicFile();

  /// Appends `bytes`.
  [[nodiscard]] std::expected<void, ErrorChain> write(std::string_view bytes);
  /// Syncs and closes the file and renames the temporary over the target.
  /// After a failure the target is as it was before `open`.
  [[nodiscard]] std::expected<void, ErrorChain> commit();

  /// How this file reaches its target.
  [[nodiscard]] AtomicTarget target() const { return target_; }

 private:
  AtomicFile() = default;
  [[nodiscard]] std::unexpected<ErrorChain> failed(int error_number);
  void discard();

  std::string path_;       // as given, for messages
  std::string resolved_;   // the target after following symbolic links
  std::string temporary_;  // empty for an in-place target or once renamed
  int fd_ = -1;
  AtomicTarget target_ = AtomicTarget::Replaced;
};

/// Writes `text` to `path` through an `AtomicFile`.
[[nodiscard]] std::expected<void, ErrorChain> write_file_atomically(std::string path,
                                                                    std::string_view text);

}  // namespace vexa
