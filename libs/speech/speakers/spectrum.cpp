#include "speech/speakers/spectrum.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "speech/speakers/xorshift.h"

namespace speech::speakers::spectrum {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
// Inverse iteration converges in one or two steps from an accurate
// eigenvalue; the rest polish the vector.
constexpr int iterations = 4;
// Partial solutions beyond this are scaled down (the solve is near singular
// by design).
constexpr double too_big = 1e150;

// An unreduced diagonal block of the tridiagonal form.
struct Block {
    std::size_t start = 0;
    std::size_t size = 0;
};

// One eigenvalue with the block it belongs to.
struct Value {
    double value;
    std::size_t block;
};

// (T − shift·I) = P·L·U for a tridiagonal T with partial pivoting; U has two
// superdiagonals. Tiny pivots are raised to `floor` so that the near-singular
// solve inverse iteration wants stays finite.
class Factored {
public:
    Factored(std::span<const double> diag, std::span<const double> off, double shift, double floor)
        : m_d(diag.size()), m_du(diag.size(), 0.0), m_du2(diag.size(), 0.0), m_l(diag.size(), 0.0),
          m_swap(diag.size(), false) {
        const std::size_t n = diag.size();
        for (std::size_t i = 0; i < n; ++i) m_d[i] = diag[i] - shift;
        for (std::size_t i = 0; i + 1 < n; ++i) m_du[i] = off[i];
        std::vector<double> dl(off.begin(), off.end());
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (std::abs(m_d[i]) >= std::abs(dl[i])) {
                const double pivot = raised(m_d[i], floor);
                m_d[i] = pivot;
                m_l[i] = dl[i] / pivot;
                m_d[i + 1] -= m_l[i] * m_du[i];
            } else {
                // Rows i and i + 1 change places.
                m_swap[i] = true;
                const double factor = m_d[i] / dl[i];
                m_d[i] = dl[i];
                m_l[i] = factor;
                const double upper = m_du[i];
                m_du[i] = m_d[i + 1];
                m_d[i + 1] = upper - factor * m_d[i + 1];
                if (i + 2 < n) {
                    m_du2[i] = m_du[i + 1];
                    m_du[i + 1] = -factor * m_du[i + 1];
                }
            }
        }
        m_d[n - 1] = raised(m_d[n - 1], floor);
    }

    // Solves in place; the result may come out scaled by any positive factor.
    void solve(std::vector<double>& b) const {
        const std::size_t n = m_d.size();
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (m_swap[i]) std::swap(b[i], b[i + 1]);
            b[i + 1] -= m_l[i] * b[i];
        }
        for (std::size_t k = n; k-- > 0;) {
            double x = b[k];
            if (k + 1 < n) x -= m_du[k] * b[k + 1];
            if (k + 2 < n) x -= m_du2[k] * b[k + 2];
            x /= m_d[k];
            b[k] = x;
            if (std::abs(x) > too_big) {
                for (auto& v : b) v /= too_big;
            }
        }
    }

private:
    static double raised(double pivot, double floor) {
        if (std::abs(pivot) >= floor) return pivot;
        return pivot < 0 ? -floor : floor;
    }

    std::vector<double> m_d, m_du, m_du2, m_l;
    std::vector<bool> m_swap;
};

double norm(const std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) sum += x * x;
    return std::sqrt(sum);
}

// A fixed start: the same input always gives the same vectors.
std::vector<double> start_vector(std::size_t n, std::uint64_t seed) {
    std::vector<double> out(n);
    Xorshift draws(0x9E3779B97F4A7C15ULL ^ (seed * 0xBF58476D1CE4E5B9ULL));
    for (auto& x : out) x = draws.next() * 2.0 - 1.0;
    return out;
}

}  // namespace

struct Lowest::State {
    // The matrix reduced in place, as Eigen's Tridiagonalization does in its
    // own copy: the tridiagonal form on its diagonals, the Householder vectors
    // below them. One n×n matrix instead of two.
    std::vector<double> matrix;
    Eigen::VectorXd householder;
    std::size_t n = 0;
    double scale = 1.0;
    std::vector<Block> blocks;
    std::vector<Value> sorted;
    std::vector<double> values;
};

Lowest::Lowest(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Lowest::Lowest(Lowest&&) noexcept = default;
Lowest& Lowest::operator=(Lowest&&) noexcept = default;
Lowest::~Lowest() = default;

const std::vector<double>& Lowest::values() const { return m_state->values; }

std::optional<Lowest> Lowest::of(std::span<const double> matrix, std::size_t n) {
    if (n == 0 || matrix.size() < n * n) return std::nullopt;
    return of_owned(std::vector<double>(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(n * n)), n);
}

std::optional<Lowest> Lowest::of_owned(std::vector<double> matrix, std::size_t n) {
    if (n == 0 || matrix.size() < n * n) return std::nullopt;
    const auto size = static_cast<Eigen::Index>(n);
    auto state = std::make_unique<State>();
    state->matrix = std::move(matrix);
    // Row by row or column by column is the same for a symmetric matrix.
    Eigen::Map<Eigen::MatrixXd> a(state->matrix.data(), size, size);
    if (!a.allFinite()) return std::nullopt;
    // Scaled to unit size against overflow, as Eigen's own solver does.
    state->scale = a.cwiseAbs().maxCoeff();
    if (state->scale == 0.0) state->scale = 1.0;
    a /= state->scale;
    state->n = n;
    state->householder.resize(size - 1);
    Eigen::internal::tridiagonalization_inplace(a, state->householder);
    const Eigen::VectorXd diag = a.diagonal();
    const Eigen::VectorXd off = a.diagonal<-1>();

    // Split where the off-diagonal is negligible (the rule Eigen's QR uses).
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        if (!last) {
            const double e = off[static_cast<Eigen::Index>(i)] / eps;
            const double room = std::abs(diag[static_cast<Eigen::Index>(i)]) + std::abs(diag[static_cast<Eigen::Index>(i + 1)]);
            if (!(e * e <= room)) continue;
        }
        state->blocks.push_back({start, i + 1 - start});
        start = i + 1;
    }
    for (std::size_t b = 0; b < state->blocks.size(); ++b) {
        const auto [from, count] = state->blocks[b];
        const auto f = static_cast<Eigen::Index>(from);
        const auto c = static_cast<Eigen::Index>(count);
        if (count == 1) {
            state->sorted.push_back({diag[f], b});
            continue;
        }
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver;
        solver.computeFromTridiagonal(Eigen::VectorXd(diag.segment(f, c)), Eigen::VectorXd(off.segment(f, c - 1)),
                                      Eigen::EigenvaluesOnly);
        if (solver.info() != Eigen::Success) return std::nullopt;
        for (Eigen::Index i = 0; i < c; ++i) state->sorted.push_back({solver.eigenvalues()[i], b});
    }
    std::stable_sort(state->sorted.begin(), state->sorted.end(),
                     [](const Value& x, const Value& y) { return x.value < y.value; });
    for (const auto& v : state->sorted) state->values.push_back(v.value * state->scale);
    return Lowest(std::move(state));
}

std::optional<std::vector<double>> Lowest::vectors(std::size_t count) const {
    const std::size_t n = m_state->n;
    const auto size = static_cast<Eigen::Index>(n);
    const Eigen::Map<const Eigen::MatrixXd> reduced(m_state->matrix.data(), size, size);
    count = std::min(count, n);
    const Eigen::VectorXd diag = reduced.diagonal();
    const Eigen::VectorXd off = reduced.diagonal<-1>();
    Eigen::MatrixXd z = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(count));

    // Per block, the eigenvalues used so far and their vectors.
    std::vector<std::vector<std::pair<double, std::vector<double>>>> done(m_state->blocks.size());
    for (std::size_t c = 0; c < count; ++c) {
        const auto [value, b] = m_state->sorted[c];
        const auto [from, size] = m_state->blocks[b];
        if (size == 1) {
            z(static_cast<Eigen::Index>(from), static_cast<Eigen::Index>(c)) = 1.0;
            continue;
        }
        const std::span<const double> d(diag.data() + from, size);
        const std::span<const double> e(off.data() + from, size - 1);
        double one_norm = 0.0;
        for (std::size_t i = 0; i < size; ++i)
            one_norm = std::max(one_norm, std::abs(d[i]) + (i > 0 ? std::abs(e[i - 1]) : 0.0) + (i + 1 < size ? std::abs(e[i]) : 0.0));
        // Equal eigenvalues are pulled apart a little so that each solve
        // finds a new direction; close ones are kept orthogonal.
        const double apart = 10.0 * eps * one_norm;
        const double close = 1e-3 * one_norm;
        double shift = value;
        if (!done[b].empty() && shift - done[b].back().first < apart) shift = done[b].back().first + apart;
        const Factored factored(d, e, shift, eps * std::max(one_norm, eps));

        std::vector<double> x = start_vector(size, c);
        for (int it = 0; it < iterations; ++it) {
            factored.solve(x);
            // Twice, for orthogonality that holds to rounding.
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& [other, v] : done[b]) {
                    if (std::abs(other - shift) > close) continue;
                    double along = 0.0;
                    for (std::size_t i = 0; i < size; ++i) along += v[i] * x[i];
                    for (std::size_t i = 0; i < size; ++i) x[i] -= along * v[i];
                }
            }
            const double length = norm(x);
            if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
            for (auto& v : x) v /= length;
        }
        for (std::size_t i = 0; i < size; ++i) z(static_cast<Eigen::Index>(from + i), static_cast<Eigen::Index>(c)) = x[i];
        done[b].emplace_back(shift, std::move(x));
    }
    const auto q = Eigen::HouseholderSequence<Eigen::Map<const Eigen::MatrixXd>, Eigen::VectorXd>(reduced, m_state->householder)
                       .setLength(size - 1)
                       .setShift(1);
    const Eigen::MatrixXd back = q * z;
    return std::vector<double>(back.data(), back.data() + back.size());
}

}  // namespace speech::speakers::spectrum

namespace speech::speakers::spectrum {

namespace {

// The iteration's block: the wanted pairs and a guard of further ones, so
// that the filter has room between the wanted eigenvalues and the damped
// ones.
constexpr std::size_t block = 32;
constexpr int filter_degree = 24;
constexpr int max_cycles = 300;
// Converged when every wanted residual ‖A·v − θ·v‖ is below this share of
// the spectrum's bound: the eigenvalues are then as exact as a dense
// solver's and the eigenvectors as close to its subspace as the gap allows.
constexpr double residual_share = 1e-12;

// The block of vectors, row by row: a row of the matrix times the block then
// reads whole rows, which the compiler can vectorise.
using Vectors = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// y = A·x.
void multiply(const Sparse& a, const Vectors& x, Vectors& y) {
    const Eigen::Index width = x.cols();
    y.resize(x.rows(), width);
    for (std::size_t r = 0; r < a.n; ++r) {
        double* out = y.row(static_cast<Eigen::Index>(r)).data();
        std::fill(out, out + width, 0.0);
        for (std::size_t p = a.starts[r]; p < a.starts[r + 1]; ++p) {
            const double v = a.values[p];
            const double* in = x.row(static_cast<Eigen::Index>(a.columns[p])).data();
            for (Eigen::Index c = 0; c < width; ++c) out[c] += v * in[c];
        }
    }
}

void orthonormalize(Vectors& x) {
    const Eigen::HouseholderQR<Vectors> qr(x);
    x = qr.householderQ() * Eigen::MatrixXd::Identity(x.rows(), x.cols());
}

// Replaces x by p(A)·x for the Chebyshev polynomial of `filter_degree` that
// is small on [low, up] and grows below it, scaled to stay near 1 at 0, the
// smallest eigenvalue (so that nothing overflows).
void filter(const Sparse& a, Vectors& x, double low, double up, Vectors& y, Vectors& t) {
    const double e = (up - low) / 2.0;
    const double c = (up + low) / 2.0;
    const double sigma1 = e / (0.0 - c);
    const double tau = 2.0 / sigma1;
    double sigma = sigma1;
    multiply(a, x, y);
    y = (y - c * x) * (sigma1 / e);
    for (int i = 2; i <= filter_degree; ++i) {
        const double next = 1.0 / (tau - sigma);
        multiply(a, y, t);
        t = (t - c * y) * (2.0 * next / e) - (sigma * next) * x;
        x.swap(y);
        y.swap(t);
        sigma = next;
    }
    x.swap(y);
}

}  // namespace

std::vector<double> Sparse::dense() const {
    std::vector<double> out(n * n, 0.0);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t p = starts[r]; p < starts[r + 1]; ++p) out[r * n + columns[p]] = values[p];
    return out;
}

std::optional<Few> Few::iterated(const Sparse& a, std::size_t count) {
    const std::size_t n = a.n;
    if (n <= block || count == 0 || count > block / 2) return std::nullopt;
    if (!std::all_of(a.values.begin(), a.values.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
    // Gershgorin: no eigenvalue lies above the largest absolute row sum.
    double up = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        double sum = 0.0;
        for (std::size_t p = a.starts[r]; p < a.starts[r + 1]; ++p) sum += std::abs(a.values[p]);
        up = std::max(up, sum);
    }
    const auto rows = static_cast<Eigen::Index>(n);
    const auto width = static_cast<Eigen::Index>(block);
    Few few;
    few.m_n = n;
    if (up == 0.0) {
        // The zero matrix: every vector is an eigenvector of 0.
        few.m_values.assign(count, 0.0);
        few.m_vectors.assign(n * count, 0.0);
        for (std::size_t c = 0; c < count; ++c) few.m_vectors[c * n + c] = 1.0;
        return few;
    }
    const double tolerance = residual_share * up;

    Vectors x(rows, width), ax, y, t;
    Xorshift draws(0x9E3779B97F4A7C15ULL);
    for (Eigen::Index c = 0; c < width; ++c)
        for (Eigen::Index r = 0; r < rows; ++r) x(r, c) = draws.next() * 2.0 - 1.0;
    orthonormalize(x);
    for (int cycle = 0; cycle < max_cycles; ++cycle) {
        // Rayleigh-Ritz over the block.
        multiply(a, x, ax);
        Eigen::MatrixXd h = x.transpose() * ax;
        h = (h + h.transpose()).eval() * 0.5;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> small(h);
        if (small.info() != Eigen::Success) return std::nullopt;
        x = x * small.eigenvectors();
        ax = ax * small.eigenvectors();
        const Eigen::VectorXd& theta = small.eigenvalues();
        double worst = 0.0;
        for (std::size_t c = 0; c < count; ++c) {
            const auto i = static_cast<Eigen::Index>(c);
            worst = std::max(worst, (ax.col(i) - theta[i] * x.col(i)).norm());
        }
        if (!std::isfinite(worst)) return std::nullopt;
        if (worst <= tolerance) {
            few.m_values.assign(theta.data(), theta.data() + count);
            few.m_vectors.resize(n * count);
            for (std::size_t c = 0; c < count; ++c)
                for (std::size_t i = 0; i < n; ++i)
                    few.m_vectors[c * n + i] = x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
            return few;
        }
        const double low = theta[width - 1];
        if (!(low < up)) return std::nullopt;
        filter(a, x, low, up, y, t);
        orthonormalize(x);
    }
    return std::nullopt;
}

std::optional<Few> Few::of(const Sparse& a, std::size_t count) {
    const std::size_t n = a.n;
    if (n == 0 || count == 0) return std::nullopt;
    count = std::min(count, n);
    if (n > dense_limit && n > block && count <= block / 2) {
        if (auto few = iterated(a, count)) return few;
        if (!std::all_of(a.values.begin(), a.values.end(), [](double v) { return std::isfinite(v); }))
            return std::nullopt;
    }
    auto lowest = Lowest::of_owned(a.dense(), n);
    if (!lowest) return std::nullopt;
    Few few;
    few.m_n = n;
    few.m_values.assign(lowest->values().begin(), lowest->values().begin() + static_cast<std::ptrdiff_t>(count));
    few.m_dense = std::make_shared<const Lowest>(std::move(*lowest));
    return few;
}

std::optional<std::vector<double>> Few::vectors(std::size_t k) const {
    k = std::min(k, m_values.size());
    if (m_dense) return m_dense->vectors(k);
    return std::vector<double>(m_vectors.begin(), m_vectors.begin() + static_cast<std::ptrdiff_t>(k * m_n));
}

}  // namespace speech::speakers::spectrum
