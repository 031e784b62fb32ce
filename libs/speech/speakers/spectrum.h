#pragma once

// The lowest eigenpairs of a real symmetric matrix, for speaker clustering:
// it needs every eigenvalue but only the few eigenvectors of the smallest.
// The matrix is reduced to tridiagonal form once (Eigen); the eigenvalues
// come from Eigen's tridiagonal QR, and the eigenvectors asked for from
// inverse iteration on the tridiagonal form, orthogonalised within clusters
// of close eigenvalues, then carried back. Pure computation.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace speech::speakers::spectrum {

class Lowest {
public:
    // Decomposes the n×n symmetric `matrix` (row by row; only its lower
    // triangle is read). Nothing when the solver does not converge or an
    // entry is not a finite number.
    static std::optional<Lowest> of(std::span<const double> matrix, std::size_t n);
    // The same, reducing `matrix` in place instead of copying it.
    static std::optional<Lowest> of_owned(std::vector<double> matrix, std::size_t n);

    Lowest(Lowest&&) noexcept;
    Lowest& operator=(Lowest&&) noexcept;
    ~Lowest();

    // All n eigenvalues, ascending.
    const std::vector<double>& values() const;

    // Orthonormal eigenvectors of the `count` smallest eigenvalues (at most
    // n), column after column: entry (row i, column c) at c·n + i. Nothing
    // when the iteration breaks down.
    std::optional<std::vector<double>> vectors(std::size_t count) const;

private:
    struct State;
    explicit Lowest(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace speech::speakers::spectrum
