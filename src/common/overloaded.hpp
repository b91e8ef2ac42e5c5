// SPDX-License-Identifier: MIT
// The visitor idiom for std::visit: one lambda per alternative.
#pragma once

namespace vv::common {

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace vv::common
