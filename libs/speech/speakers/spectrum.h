#pragma once

// The lowest eigenpairs of a real symmetric matrix, for speaker clustering:
// it needs every eigenvalue but only the few eigenvectors of the smallest.
// The matrix is reduced to tridiagonal form once (Eigen); the eigenvalues
// come from Eigen's tridiagonal QR, and the eigenvectors asked for from
// inverse iteration on the tridiagonal form, orthogonalised within clusters
// of close eigenvalues, then carried back. Pure computation.
//
// Large sparse matrices (a pruned affinity graph's Laplacian) go through
// `Few` instead: a Chebyshev-filtered subspace iteration that finds only the
// few smallest eigenpairs and holds a few vectors of length n, never an n×n
// matrix; small ones are made dense and decomposed by `Lowest`.

#include <cstddef>
#include <cstdint>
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

// A symmetric matrix by its non-zero entries, row by row (both triangles);
// columns ascending within a row.
struct Sparse {
    std::size_t n = 0;
    std::vector<std::size_t> starts;  // n + 1: row r is [starts[r], starts[r + 1])
    std::vector<std::uint32_t> columns;
    std::vector<double> values;

    // The n×n matrix row by row, zeros where no entry is held.
    std::vector<double> dense() const;
};

// The `count` smallest eigenpairs of a sparse symmetric positive
// semi-definite matrix whose smallest eigenvalue is 0 (a graph Laplacian).
class Few {
public:
    // Up to `dense_limit` rows the matrix is made dense and decomposed by
    // `Lowest`; beyond, the iteration runs, and falls back to `Lowest` if it
    // does not converge. Nothing when an entry is not a finite number or the
    // solver fails.
    static constexpr std::size_t dense_limit = 400;
    static std::optional<Few> of(const Sparse& matrix, std::size_t count);
    // The same, always by iteration (n must exceed the block, 32 rows); for
    // comparing the two methods. Nothing when it does not converge.
    static std::optional<Few> iterated(const Sparse& matrix, std::size_t count);

    // The `count` smallest eigenvalues (at most n), ascending.
    const std::vector<double>& values() const { return m_values; }

    // Orthonormal eigenvectors of the `k` smallest (k ≤ count), column after
    // column: entry (row i, column c) at c·n + i. A basis of the same
    // invariant subspace as `Lowest`'s where the k-th and (k + 1)-th
    // eigenvalues differ, possibly another one within it. Nothing when the
    // iteration breaks down.
    std::optional<std::vector<double>> vectors(std::size_t k) const;

private:
    std::size_t m_n = 0;
    std::vector<double> m_values;
    std::vector<double> m_vectors;  // iterated: n × count
    std::shared_ptr<const Lowest> m_dense;
};

}  // namespace speech::speakers::spectrum
