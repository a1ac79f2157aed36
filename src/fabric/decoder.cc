/*
 * Turns the words of an exchange program into a list of operations with their cycles, and renders
 * such operations as text. The walk starts at word 0 and cycle 0; each decoded instruction says
 * how many cycles and words it takes, and the clock and the word index advance by these. It runs
 * to the end of the span: a Return or an unknown word takes no cycles and does not stop it. Single
 * operations and whole listings go through the same formatter, so they read alike.
 */
#include "fabric/decoder.h"

#include <fmt/format.h>

#include "fabric/instruction.h"
#include "support/checked.h"
#include "support/try.h"

namespace vexa {
namespace {

// One instruction decoded from the words at some index.
struct Decoded {
  PlanOperation operation;
  // Cycles the clock advances; 0 for Return, Sync and Unknown, which therefore start and end on
  // the same cycle.
  uint32_t duration = 0;
  uint32_t width = 1;  // words taken
};

// The controls start empty; the two Pic encodings push theirs afterwards, the explicit and offset
// sends leave them so.
[[nodiscard]] PlanOperation::Send make_send(SendEncoding encoding, uint32_t words,
                                            uint32_t raw_operand, std::optional<uint8_t> control) {
  return PlanOperation::Send{.encoding = encoding,
                             .words = words,
                             .raw_operand = raw_operand,
                             .send_control = control,
                             .controls = {}};
}

// Needs i below words.size(). The one failure is a pair send whose second word lies past the end.
[[nodiscard]] ExchangeResult<Decoded> decode_at(std::span<const uint32_t> words, size_t i) {
  const uint32_t w = words[i];
  switch (classify(w)) {
    case InstructionClass::Return:
      return Decoded{{PlanOperation::Return{}}, 0, 1};
    case InstructionClass::Delay:
      return Decoded{{PlanOperation::Delay{}}, delay_cycles(w), 1};
    case InstructionClass::XpicControl:
      // A control lasts one cycle more than its advance field: advance 4 gives 5 cycles, and
      // advance 0 still takes one.
      return Decoded{
          {IncomingControl{IncomingControlStream::Xpic, xpic_value(w)}}, xpic_advance(w) + 1, 1};
    case InstructionClass::PicControl:
      return Decoded{
          {IncomingControl{IncomingControlStream::Pic, pic_value(w)}}, pic_advance(w) + 1, 1};
    case InstructionClass::PicPairSend: {
      if (i + 1 >= words.size()) return schedule_error("truncated SENDPICP payload");
      const uint32_t second = words[i + 1];
      auto send = make_send(SendEncoding::PicPair, send_words(w), send_operand(w), send_control(w));
      // Xpic goes in before Pic, and the rendered text keeps this order. The Pic value draws on
      // both words, the Xpic value on the second alone.
      send.controls.push({IncomingControlStream::Xpic, pic_pair_xpic_value(second)});
      send.controls.push({IncomingControlStream::Pic, pic_pair_pic_value(w, second)});
      // Width 2 makes the walk step over the second word, which would otherwise be decoded as an
      // instruction of its own.
      return Decoded{{send}, send_words(w), 2};
    }
    case InstructionClass::PicSend: {
      auto send = make_send(SendEncoding::Pic, send_words(w), pic_send_operand(w), std::nullopt);
      // This encoding carries a single control, and the word itself selects which stream it feeds.
      send.controls.push(
          {pic_send_carries_pic(w) ? IncomingControlStream::Pic : IncomingControlStream::Xpic,
           pic_send_control_value(w)});
      return Decoded{{send}, send_words(w), 1};
    }
    case InstructionClass::ExplicitSend:
      return Decoded{
          {make_send(SendEncoding::Explicit, send_words(w), send_operand(w), send_control(w))},
          send_words(w),
          1};
    case InstructionClass::OffsetSend:
      return Decoded{{make_send(SendEncoding::Offset, offset_send_words(w), offset_send_operand(w),
                                send_control(w))},
                     offset_send_words(w),
                     1};
    case InstructionClass::Sync:
      return Decoded{{PlanOperation::Sync{sync_code(w)}}, 0, 1};
    case InstructionClass::Unknown:
      // The raw word is kept so that the listing can show it.
      return Decoded{{PlanOperation::Unknown{w}}, 0, 1};
  }
  // Reached only for a class value that no case names; it is treated like an unknown word.
  return Decoded{{PlanOperation::Unknown{w}}, 0, 1};
}

[[nodiscard]] const char* stream_name(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

[[nodiscard]] const char* encoding_name(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      return "Explicit";
    case SendEncoding::Offset:
      return "Offset";
    case SendEncoding::Pic:
      return "Pic";
    case SendEncoding::PicPair:
      return "PicPair";
  }
  return "";
}

void append_operation(std::string& out, const PlanOperation& operation) {
  // std::visit needs an overload for each alternative, so a new kind of operation does not compile
  // until it is given its text here.
  struct Visitor {
    std::string& out;
    void operator()(const PlanOperation::Delay&) const { out += "Delay"; }
    void operator()(const IncomingControl& control) const {
      // The helper writes the type name too, so the text nests: IncomingControl(IncomingControl {
      // stream: Pic, value: 5 }).
      out += "IncomingControl(";
      out += render_incoming_control(control);
      out += ')';
    }
    void operator()(const PlanOperation::Send& send) const {
      fmt::format_to(std::back_inserter(out),
                     "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ",
                     encoding_name(send.encoding), send.words, send.raw_operand);
      // An absent control prints as None and a control of 3 as Some(3), which keeps a control of 0
      // distinct from no control.
      if (send.send_control)
        fmt::format_to(std::back_inserter(out), "Some({})", *send.send_control);
      else
        out += "None";
      out += ", controls: [";
      for (size_t i = 0; i < send.controls.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_incoming_control(send.controls[i]);
      }
      out += "] }";
    }
    void operator()(const PlanOperation::Sync& sync) const {
      fmt::format_to(std::back_inserter(out), "Sync({})", sync.code);
    }
    void operator()(const PlanOperation::Return&) const { out += "Return"; }
    void operator()(const PlanOperation::Unknown& unknown) const {
      fmt::format_to(std::back_inserter(out), "Unknown({})", unknown.word);
    }
  };
  std::visit(Visitor{out}, operation.value);
}

}  // namespace

std::string render_incoming_control(const IncomingControl& control) {
  return fmt::format("IncomingControl {{ stream: {}, value: {} }}", stream_name(control.stream),
                     control.value);
}

std::string render_plan_operation(const PlanOperation& operation) {
  std::string out;
  append_operation(out, operation);
  return out;
}

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  for (const DecodedPlanInstruction& instruction : instructions) {
    // Addresses are padded to five hex digits, 0x4c0 printing as 0x004c0, and larger ones simply
    // grow. Without a base the word index stands in.
    if (instruction.address)
      fmt::format_to(std::back_inserter(out), "0x{:05x}", *instruction.address);
    else
      fmt::format_to(std::back_inserter(out), "word+{}", instruction.word_index);
    fmt::format_to(std::back_inserter(out), " cycles={}..{} ", instruction.start, instruction.end);
    append_operation(out, instruction.operation);
    out += '\n';
  }
  return out;
}

ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const uint32_t> words,
                                                            std::optional<uint32_t> base) {
  PlanProgramDiagnostic diagnostic;
  VEXA_TRY_VOID(diagnose_plan_program_into(words, base, diagnostic));
  return diagnostic;
}

// Earlier contents are cleared first, so one diagnostic can serve several programs. After an error
// it holds the instructions decoded so far, with horizon and word count still 0.
ExchangeResult<void> diagnose_plan_program_into(std::span<const uint32_t> words,
                                                std::optional<uint32_t> base,
                                                PlanProgramDiagnostic& diagnostic) {
  diagnostic.instructions.clear();
  diagnostic.horizon = 0;
  diagnostic.word_count = 0;
  uint32_t cycle = 0;
  size_t i = 0;
  while (i < words.size()) {
    VEXA_TRY(const Decoded& decoded, decode_at(words, i));
    auto end = checked_add(cycle, decoded.duration);
    if (!end) return schedule_error("diagnostic event horizon overflow");
    std::optional<uint32_t> address;
    if (base) {
      // Words are 4 bytes apart, and the sum is taken in 64 bits so that overflow shows instead of
      // wrapping: base 0xfffffffc is accepted for word 0 and rejected for word 1.
      const uint64_t byte = uint64_t{*base} + 4 * uint64_t{i};
      if (byte > UINT32_MAX) return schedule_error("diagnostic row address overflow");
      address = static_cast<uint32_t>(byte);
    }
    diagnostic.instructions.push_back(DecodedPlanInstruction{
        .operation = decoded.operation,
        .address = address,
        .word_index = static_cast<uint32_t>(i),
        .start = cycle,
        .end = *end,
    });
    cycle = *end;
    // A 5-cycle delay, a pair send of 8 words and a Return sit at word indices 0, 1 and 3 with
    // cycles 0..5, 5..13 and 13..13, giving horizon 13.
    i += decoded.width;
  }
  diagnostic.horizon = cycle;
  // Counts words, not instructions: the program just traced has 4 words but 3 entries.
  diagnostic.word_count = static_cast<uint32_t>(words.size());
  return {};
}

}  // namespace vexa
