// What a step of the download library gives: its value, or the reason it
// gave none, in a sentence for the user. The one way the library says that
// something could not be done; an open (opening.h) says more (the module's
// lines and status), and says it in its own result.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace dl {

// The reason a step gave no value: `return Failure{"cannot write " + path};`.
struct Failure {
    std::string reason;
};

template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : reason_(std::move(failure.reason)) {}

    explicit operator bool() const { return value_.has_value(); }
    // The value of a result that has one (a failure's is a fault of the
    // caller's, which debug builds stop at).
    T &operator*() { return *checked(); }
    const T &operator*() const { return *checked(); }
    T *operator->() { return checked(); }
    const T *operator->() const { return checked(); }
    // Why there is no value; empty when there is one.
    const std::string &reason() const { return reason_; }

  private:
    T *checked()
    {
        assert(value_.has_value() && "the value of a failed Result");
        return &*value_;
    }
    const T *checked() const
    {
        assert(value_.has_value() && "the value of a failed Result");
        return &*value_;
    }

    std::optional<T> value_;
    std::string reason_;
};

} // namespace dl
