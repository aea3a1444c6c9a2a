// The core's tagged result: a value or a one-line failure message, never an exception.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tessarin {

struct Failure {
    std::string message;
};

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return state_.index() == 0; }

    T& value() & {
        assert(ok());
        return *std::get_if<0>(&state_);
    }
    T&& value() && {
        assert(ok());
        return std::move(*std::get_if<0>(&state_));
    }
    const std::string& message() const {
        assert(!ok());
        return std::get_if<1>(&state_)->message;
    }

private:
    std::variant<T, Failure> state_;
};

// Success without a value.
struct Done {};
using Status = Outcome<Done>;

}  // namespace tessarin
