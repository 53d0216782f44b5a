#pragma once
// A value or the reason there is none. Failures are values of this type;
// nothing here throws for bad input. The default reason is a user-facing
// sentence (`Error`), which converts implicitly; other reasons (a job error,
// a bare string) are made with fail(), so a Result<std::string, std::string>
// never mistakes one for the other.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dsp {

struct Error {
  std::string message;
};

template <class T, class E = Error>
class Result {
  static constexpr bool sentence = std::is_same_v<E, Error>;

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e)
    requires(sentence && !std::is_same_v<T, Error>)
      : v_(std::in_place_index<1>, std::move(e)) {}
  static Result fail(E error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The sentence itself for the default reason, the reason otherwise.
  const std::string& error() const
    requires sentence
  {
    return std::get<1>(v_).message;
  }
  E& error()
    requires(!sentence)
  {
    return std::get<1>(v_);
  }
  const E& error() const
    requires(!sentence)
  {
    return std::get<1>(v_);
  }

 private:
  template <std::size_t I, class A>
  Result(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, E> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)), failed_(true) {}
  static Result fail(Error e) { return Result(std::move(e)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace dsp
