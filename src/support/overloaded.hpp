#pragma once
// Builds one visitor for std::visit out of several lambdas.

namespace vorlane {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace vorlane
