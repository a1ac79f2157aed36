#pragma once
// An error with the context it travelled through: one outermost message and
// the causes below it, outermost cause first. The driver prints its long form.

#include <string>
#include <utility>
#include <vector>

namespace vexa {

/// What a failed program run shows of its failure.
enum class FailureNotice {
  /// "Error: " and the long form on standard error.
  Printed,
  /// Nothing: the reader of standard output went away (a broken pipe), and
  /// a program whose output nobody reads any more stops without a word.
  Quiet,
};

/// An error-context chain.
class ErrorChain {
 public:
  /// A chain of one plain message.
  explicit ErrorChain(std::string message, FailureNotice notice = FailureNotice::Printed)
      : notice_(notice) {
    messages_.push_back(std::move(message));
  }

  /// A chain made from an error value: its display text, no cause.
  template <class E>
  requires requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
  }
  [[nodiscard]] static ErrorChain from(const E& error) { return ErrorChain(error.to_string()); }

  /// Puts `message` on top; the current outermost message becomes its cause.
  [[nodiscard]] ErrorChain context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(*this);
  }

  /// The outermost message.
  [[nodiscard]] const std::string& message() const { return messages_.front(); }
  /// Every message, outermost first.
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }
  /// Whether the failure is shown; contexts put on top keep it.
  [[nodiscard]] FailureNotice notice() const { return notice_; }

  /// The outermost message, then "Caused by:" with the causes: one cause
  /// indented four spaces, two or more numbered from 0 in five columns.
  [[nodiscard]] std::string long_form() const;

 private:
  std::vector<std::string> messages_;
  FailureNotice notice_;
};

}  // namespace vexa
