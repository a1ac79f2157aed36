/*
 * Reads the transfer order of one phase from a JSON file and checks that an order is a permutation
 * of the phase's transfer ids. The file is parsed as a stream of events: the handler tracks its
 * place in the document, collects the ids of each order object and keeps those of the wanted
 * phase. A callback that returns false ends the parse, and its message then takes the place of the
 * parser's own. Whether an order respects dependencies between transfers is not checked here.
 */
#include "timeline/timeline_order.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include "support/os_error.h"

namespace vexa {
namespace {

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Accepts an order object or an array of them and keeps the wanted phase's
// order; anything else stops the parse with a message.
class OrderHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, OrderHandler> {
 public:
  explicit OrderHandler(uint32_t phase) : wanted_(phase) {}

  // Two arrays are accepted: one around the whole document and the value of "order". An array
  // inside an order, or as the value of "phase", is refused.
  bool StartArray() {
    if (!started_) {
      started_ = true;
      top_array_ = true;
      return true;
    }
    if (in_object() && key_ == Field::Order && !in_order_) {
      in_order_ = true;
      order_.clear();
      return true;
    }
    return fail("unexpected array");
  }
  bool EndArray(rapidjson::SizeType) {
    if (in_order_) {
      in_order_ = false;
      has_order_ = true;
      key_ = Field::None;
      return true;
    }
    return true;  // the top-level array
  }
  bool StartObject() {
    if (depth_ != 0 || (started_ && !top_array_)) return fail("unexpected object");
    started_ = true;
    depth_ = 1;
    // Both members are forgotten at each new object, so an object in an array cannot borrow a
    // missing one from the object before it.
    phase_.reset();
    has_order_ = false;
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view key(text, length);
    if (key == "phase")
      key_ = Field::Phase;
    else if (key == "order")
      key_ = Field::Order;
    else
      return fail(fmt::format("unexpected key \"{}\"", key));
    return true;
  }
  // The phase is compared only here because the members may come in either order, as in {"order":
  // [1, 0], "phase": 5}. If several objects name the wanted phase, the last one wins.
  bool EndObject(rapidjson::SizeType) {
    depth_ = 0;
    if (!phase_ || !has_order_) return fail("an order object needs \"phase\" and \"order\"");
    if (*phase_ == wanted_) found_ = order_;
    return true;
  }
  bool Uint(unsigned value) { return Uint64(value); }
  // RapidJSON reports numbers with a minus sign here or in Int64. The text -0 arrives as 0 and is
  // accepted.
  bool Int(int value) {
    return value < 0 ? fail("negative number") : Uint64(static_cast<uint64_t>(value));
  }
  bool Int64(int64_t value) {
    return value < 0 ? fail("negative number") : Uint64(static_cast<uint64_t>(value));
  }
  bool Uint64(uint64_t value) {
    if (in_order_) {
      order_.push_back(static_cast<size_t>(value));
      return true;
    }
    // A phase of 4294967296 or more does not fit the type and is refused rather than cut down.
    if (in_object() && key_ == Field::Phase && value <= UINT32_MAX) {
      phase_ = static_cast<uint32_t>(value);
      key_ = Field::None;
      return true;
    }
    return fail("unexpected number");
  }
  // Receives the events without a handler above: strings, booleans, null and doubles. A number
  // such as 1.0, or an integer too large for 64 bits, is a double and ends here.
  bool Default() { return fail("unexpected value"); }

  const std::optional<std::vector<size_t>>& found() const { return found_; }
  const std::string& message() const { return message_; }

 private:
  enum class Field : uint8_t { None, Phase, Order };
  bool in_object() const { return depth_ == 1; }
  bool fail(std::string message) {
    message_ = std::move(message);
    return false;
  }

  uint32_t wanted_;
  int depth_ = 0;
  bool started_ = false;
  bool top_array_ = false;
  bool in_order_ = false;
  bool has_order_ = false;
  Field key_ = Field::None;
  std::optional<uint32_t> phase_;
  std::vector<size_t> order_;
  std::optional<std::vector<size_t>> found_;
  std::string message_;
};

// "{count} {noun}" with the noun's plural "s" unless the count is 1.
[[nodiscard]] std::string counted(size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

}  // namespace

// The length is compared first. An order of the right length with ids in range and no repeats must
// then hold every id exactly once; an empty order passes for a phase without transfers.
ProgramResult<void> check_phase_order(const std::string& path, uint32_t phase,
                                      std::span<const size_t> order, size_t transfer_count) {
  if (order.size() != transfer_count)
    return std::unexpected(ErrorChain(fmt::format("order {} has {}; phase {} has {}", path,
                                                  counted(order.size(), "transfer id"), phase,
                                                  counted(transfer_count, "transfer"))));
  // With the length right, an id out of range or repeated is the first fault
  // in the file's order; the repeat is counted over the whole file.
  std::vector<uint8_t> seen(transfer_count, 0);
  for (const size_t id : order) {
    // The range check must precede the access to seen, which has one entry per transfer.
    if (id >= transfer_count)
      return std::unexpected(
          ErrorChain(fmt::format("order {}: transfer id {} is out of range (phase {} has {})", path,
                                 id, phase, counted(transfer_count, "transfer"))));
    if (seen[id] != 0) {
      const auto times = static_cast<size_t>(std::count(order.begin(), order.end(), id));
      return std::unexpected(ErrorChain(
          fmt::format("order {}: transfer id {} appears {}", path, id,
                      times == 2 ? std::string("twice") : fmt::format("{} times", times))));
    }
    seen[id] = 1;
  }
  return {};
}

ProgramResult<std::vector<size_t>> read_phase_order(const std::string& path, uint32_t phase) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return std::unexpected(ErrorChain(os_error_text(errno)).context(fmt::format("open {}", path)));
  char buffer[65536];
  rapidjson::FileReadStream stream(file.get(), buffer, sizeof buffer);
  OrderHandler handler(phase);
  rapidjson::Reader reader;
  // The iterative mode keeps the parser's state on its own heap stack, so the nesting of the input
  // does not use up the call stack.
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  if (!result) {
    // An empty handler message means the JSON itself was malformed, so the parser's text is used.
    const std::string cause = handler.message().empty()
                                  ? std::string(rapidjson::GetParseError_En(result.Code()))
                                  : handler.message();
    return std::unexpected(ErrorChain(fmt::format("{} at offset {}", cause, result.Offset()))
                               .context(fmt::format("parse {}", path)));
  }
  // Reached by a well-formed file that lacks the phase, including an empty array.
  if (!handler.found())
    return std::unexpected(ErrorChain(fmt::format("{} holds no order for phase {}", path, phase)));
  return *handler.found();
}

}  // namespace vexa
