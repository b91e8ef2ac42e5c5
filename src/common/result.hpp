// SPDX-License-Identifier: MIT
// Result<T, E>: a value or an error, returned by every fallible core operation
// (GCC 12 has no std::expected). Used on any thread.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vv::common {

// Holds either a value of T (variant index 0) or an error of E (index 1), built from a plain
// value, from an Err wrapper made by err(), or from a bare E when T and E differ. The void
// specialization keeps an ok flag next to a default-built error. Accessors only assert the state,
// so callers test ok() or the bool conversion first; without asserts, std::get throws
// std::bad_variant_access on the wrong index.
struct StreamError;

template <class E> struct Err {
    E value;
};
template <class E> Err<std::decay_t<E>> err(E&& e) { return {std::forward<E>(e)}; }

template <class T, class E = std::string> class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Err<E> e) : v_(std::in_place_index<1>, std::move(e.value)) {}
    // Lets an Err of another type convertible to E stand in. For example, err("no device") yields
    // Err<const char*>, which becomes a std::string error here.
    template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.value))) {}

    // An error value converts implicitly (only where T and E cannot be confused).
    Result(const E& e)
        requires(!std::is_same_v<T, E>)
        : v_(std::in_place_index<1>, e) {}
    // Disabled when T equals E, where a bare value would be ambiguous; Result<std::string,
    // std::string> must then be given errors through err().
    Result(E&& e)
        requires(!std::is_same_v<T, E>)
        : v_(std::in_place_index<1>, std::move(e)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

  private:
    std::variant<T, E> v_;
};

template <class E> class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    Result(Err<E> e) : e_(std::move(e.value)), ok_(false) {}
    template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
    Result(Err<E2> e) : e_(E(std::move(e.value))), ok_(false) {}

    Result(const E& e) : e_(e), ok_(false) {}
    Result(E&& e) : e_(std::move(e)), ok_(false) {}

    explicit operator bool() const { return ok_; }
    bool ok() const { return ok_; }
    const E& error() const& {
        assert(!ok_);
        return e_;
    }
    E&& error() && {
        assert(!ok_);
        return std::move(e_);
    }

  private:
    // Built even on success, so E must be default-constructible.
    E e_{};
    bool ok_ = true;
};

} // namespace vv::common
