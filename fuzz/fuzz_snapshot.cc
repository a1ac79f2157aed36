// Arbitrary bytes as a snapshot file. The reader must either decode them or
// name the place of the failure, and must come to the same records or the
// same failure whether the file can seek (a memory file) or not (a pipe); a
// snapshot it decodes must validate or fail with one of the snapshot rules'
// errors, and must read back equal from the text the snapshot writer makes
// of it. Whenever the fast reader takes the bytes, the exact reader alone
// must read an equal snapshot, and the reader's result must be the exact
// reader's, message and all.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "snapshot/snapshot.h"
#include "snapshot/snapshot_bytes.h"
#include "snapshot/snapshot_fast_reader.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_snapshot: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Inputs beyond this are skipped: more than a pipe can hold unread.
constexpr size_t kMaximumInput = 1 << 20;

// One memory file for the whole run, refilled for every input; each read gets
// its own duplicate descriptor because closing the stream closes it.
int memory_file() {
  static const int fd = memfd_create("fuzz_snapshot", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create", "");
  return fd;
}

vexa::SnapshotReadResult read_bytes(
    const uint8_t* data, size_t size,
    vexa::SnapshotReaders readers = vexa::SnapshotReaders::FastThenExact) {
  const int fd = memory_file();
  if (ftruncate(fd, 0) != 0) fail("ftruncate", "");
  for (size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) fail("pwrite", "");
    done += static_cast<size_t>(n);
  }
  // The duplicate shares the file position with `fd`.
  if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek", "");
  std::FILE* file = fdopen(dup(fd), "rb");
  if (file == nullptr) fail("fdopen", "");
  vexa::SnapshotReadResult result = vexa::read_snapshot(file, readers);
  std::fclose(file);
  return result;
}

// The same bytes through a pipe, which cannot be read twice: the reader takes
// it in a single pass and places failures by byte offset.
vexa::SnapshotReadResult read_piped(const uint8_t* data, size_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe2", "");
  // Room for the whole input, so that it can be written before it is read.
  if (fcntl(ends[1], F_SETPIPE_SZ, kMaximumInput) < 0) fail("F_SETPIPE_SZ", "");
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(ends[1], data + done, size - done);
    if (n <= 0) fail("write", "");
    done += static_cast<size_t>(n);
  }
  close(ends[1]);
  std::FILE* file = fdopen(ends[0], "rb");
  if (file == nullptr) fail("fdopen", "");
  vexa::SnapshotReadResult result = vexa::read_snapshot(file);
  std::fclose(file);
  return result;
}

bool ends_with_place(std::string_view message) {
  const size_t at = message.rfind(" at line ");
  return at != std::string_view::npos && message.find(" column ", at) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaximumInput) return -1;
  const vexa::SnapshotReadResult snapshot = read_bytes(data, size);

  // The fast reader takes only what the exact reader reads alike, and the
  // result never depends on whether it took the bytes.
  const vexa::SnapshotReadResult exact = read_bytes(data, size, vexa::SnapshotReaders::ExactOnly);
  const std::optional<vexa::ExchangeScheduleSnapshot> fast = vexa::read_snapshot_fast(
      vexa::snapshot_bytes_of(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (fast && !exact)
    fail("the fast reader takes what the exact reader rejects", exact.error().message);
  if (fast && *fast != *exact) fail("the fast reader reads differently", "");
  if (snapshot != exact)
    fail("the reader differs from the exact reader",
         (snapshot ? std::string("(read)") : snapshot.error().message) + " / " +
             (exact ? std::string("(read)") : exact.error().message));

  // A file that can be read again and one that cannot give the same records
  // or the same failure.
  const vexa::SnapshotReadResult piped = read_piped(data, size);
  if (piped.has_value() != snapshot.has_value())
    fail(snapshot ? "a pipe fails where a file reads" : "a pipe reads where a file fails",
         snapshot ? piped.error().message : snapshot.error().message);
  if (piped != snapshot)
    fail("a pipe reads differently",
         snapshot ? "" : piped.error().message + " / " + snapshot.error().message);

  if (!snapshot) {
    // A memory file can always be read again, so the place is always known.
    if (!ends_with_place(snapshot.error().message))
      fail("read error without a place", snapshot.error().message);
    return 0;
  }

  const vexa::LoweringResult<void> valid = snapshot->validate();
  if (!valid) {
    using Kind = vexa::ExchangeLoweringError::Kind;
    const Kind kind = valid.error().kind;
    if (kind != Kind::InvalidSnapshot && kind != Kind::Overflow && kind != Kind::Exchange)
      fail("unexpected validation error", valid.error().to_string());
    if (kind == Kind::Exchange && valid.error().exchange.kind != vexa::ExchangeError::Kind::Tile)
      fail("unexpected wrapped validation error", valid.error().to_string());
  }

  const std::string text = vexa::snapshot_json(*snapshot);
  const vexa::SnapshotReadResult again =
      read_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!again) fail("written snapshot does not read back", again.error().message);
  if (*again != *snapshot) fail("written snapshot reads back different", text);
  return 0;
}
