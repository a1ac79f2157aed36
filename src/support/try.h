#pragma once
// Propagating a failed std::expected to the caller in one statement, so that
// a stage reads as its steps. Statement expressions are a compiler extension,
// so the value is declared by the macro itself.

#include <expected>
#include <utility>

/// Evaluates the expression (a std::expected), returns its error from the
/// enclosing function when it holds none, and else declares `declaration`
/// from its value, or assigns the value when `declaration` names a variable
/// that is there already:
///
///     VEXA_TRY(const SenderRowTiming& send, sender_timings_.at(row, offset));
///     VEXA_TRY(offset, fit_receiver(tile, receiver, items, offset));
///
/// The error is moved when the expression is a temporary (copied when it names
/// an lvalue, such as a cached result) and returned as
/// `std::unexpected(error)`: it converts to the function's error type exactly
/// as that return would, implicitly or not at all. A reference declaration
/// binds to the value without a copy and lives to the end of the scope. It
/// expands to several statements: use it as a statement of a block of its
/// own, never as the body of an unbraced `if` or loop. The expression may hold
/// commas; a declaration holding one is spelled with `auto`.
#define VEXA_TRY(declaration, ...) \
  VEXA_TRY_IMPL_(VEXA_TRY_NAME_(__COUNTER__), declaration, __VA_ARGS__)

/// Evaluates an expression (a std::expected, of any value type) and returns
/// its error from the enclosing function when it holds none, as `VEXA_TRY`
/// does; the value, if any, is dropped. One statement.
#define VEXA_TRY_VOID(...)                                                                        \
  do {                                                                                            \
    if (auto&& vexa_try_result_ = (__VA_ARGS__); !vexa_try_result_)                               \
      return std::unexpected(std::forward<decltype(vexa_try_result_)>(vexa_try_result_).error()); \
  } while (false)

// ---- Implementation ----------------------------------------------------------

#define VEXA_TRY_CONCAT_(a, b) a##b
#define VEXA_TRY_NAME_(counter) VEXA_TRY_CONCAT_(vexa_try_result_, counter)
#define VEXA_TRY_IMPL_(result, declaration, ...)                                       \
  auto&& result = (__VA_ARGS__);                                                       \
  if (!result) return std::unexpected(std::forward<decltype(result)>(result).error()); \
  declaration = *std::forward<decltype(result)>(result)
