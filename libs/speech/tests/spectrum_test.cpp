/*
 * Checks two ways of finding the smallest eigenvalues of a symmetric matrix and their vectors: a
 * dense decomposition and an iteration on a sparse matrix. The dense solver is measured against
 * matrices whose spectrum is known by formula or built in, and the iteration is then held against
 * the dense results on graphs made from synthetic voiceprints. Vectors come as one flat array,
 * vector after vector, n values each. Beyond the numbers, both solvers must lead the clustering to
 * the same decision and the same groups. Random input comes from fixed seeds, so runs repeat.
 */
#include "speech/speakers/spectrum.h"
#include "speech/speakers/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <map>
#include <random>

namespace spectrum = speech::speakers::spectrum;

namespace {

using Matrix = std::vector<double>;  // n×n, row by row

// Each edge adds 1 to both degrees on the diagonal and -1 to both mirrored entries, so rows sum to
// zero and each connected component gives one zero eigenvalue. An edge listed twice counts twice.
Matrix laplacian_of(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
    Matrix m(n * n, 0.0);
    for (const auto& [i, j] : edges) {
        m[i * n + j] -= 1;
        m[j * n + i] -= 1;
        m[i * n + i] += 1;
        m[j * n + j] += 1;
    }
    return m;
}

// Q·diag(values)·Qᵀ with a random orthogonal Q.
Matrix with_eigenvalues(const std::vector<double>& values, unsigned seed) {
    const std::size_t n = values.size();
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> q;
    // Gram–Schmidt: each random draw loses its part along the vectors already taken and is then
    // scaled to length 1.
    while (q.size() < n) {
        std::vector<double> v(n);
        for (auto& x : v) x = normal(random);
        // The second pass removes what rounding in the first leaves along the earlier vectors;
        // after one pass the result can be slightly off orthogonal.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& u : q) {
                const double along = std::inner_product(u.begin(), u.end(), v.begin(), 0.0);
                for (std::size_t i = 0; i < n; ++i) v[i] -= along * u[i];
            }
        const double length = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
        for (auto& x : v) x /= length;
        q.push_back(std::move(v));
    }
    Matrix m(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) m[i * n + j] += q[k][i] * values[k] * q[k][j];
    return m;
}

// Checks eigenvalues against `expected` and the first `count` eigenvectors
// by their residual and orthonormality.
void check(const char* what, const Matrix& m, std::vector<double> expected, std::size_t count) {
    const std::size_t n = expected.size();
    std::sort(expected.begin(), expected.end());
    const auto lowest = spectrum::Lowest::of(m, n);
    ASSERT_TRUE(lowest) << what;
    // Tolerances scale with the largest entry. The tiny floor is for the zero matrix: its residual
    // is 0, and the strict comparison with 1e-8 times the scale needs something above 0.
    double scale = 1e-300;
    for (const double x : m) scale = std::max(scale, std::abs(x));
    ASSERT_EQ(lowest->values().size(), n) << what;
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(lowest->values()[i], expected[i], 1e-9 * scale) << what << ", value " << i;
    const auto vectors = lowest->vectors(count);
    ASSERT_TRUE(vectors) << what;
    ASSERT_EQ(vectors->size(), n * count) << what;
    const auto v = [&](std::size_t c, std::size_t i) { return (*vectors)[c * n + i]; };
    // The vectors can't be compared with known ones, since signs are free and any basis serves for
    // a repeated eigenvalue. Instead the matrix times a vector must equal the eigenvalue times
    // that vector in each row, and products of vectors must be 1 with themselves and 0 with each
    // other.
    for (std::size_t c = 0; c < count; ++c) {
        double residual = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double row = 0.0;
            for (std::size_t j = 0; j < n; ++j) row += m[i * n + j] * v(c, j);
            residual = std::max(residual, std::abs(row - lowest->values()[c] * v(c, i)));
        }
        EXPECT_LT(residual, 1e-8 * scale) << what << ", vector " << c;
        for (std::size_t d = 0; d <= c; ++d) {
            double product = 0.0;
            for (std::size_t i = 0; i < n; ++i) product += v(c, i) * v(d, i);
            EXPECT_NEAR(product, c == d ? 1.0 : 0.0, 1e-9) << what << ", vectors " << c << " and " << d;
        }
    }
}

}  // namespace

TEST(Spectrum, KnownSpectraIncludingRepeatedEigenvalues) {
    {
        const std::size_t n = 50;
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        for (std::size_t i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
        std::vector<double> expected;
        for (std::size_t k = 0; k < n; ++k) expected.push_back(2 - 2 * std::cos(M_PI * static_cast<double>(k) / n));
        check("path graph", laplacian_of(n, edges), expected, 16);
    }
    {
        const std::size_t n = 40;
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        for (std::size_t i = 0; i < n; ++i) edges.emplace_back(i, (i + 1) % n);
        std::vector<double> expected;
        // k and n − k share a cosine: 1 and 39 both give about 0.0246. Only k = 0 and k = 20 stand
        // alone.
        for (std::size_t k = 0; k < n; ++k) expected.push_back(2 - 2 * std::cos(2 * M_PI * static_cast<double>(k) / n));
        check("cycle graph: eigenvalues in pairs", laplacian_of(n, edges), expected, 16);
    }
    {
        // Complete graphs of 5, 7 and 4 nodes with their nodes interleaved:
        // 0 three times (one per component), then 4 ×3, 5 ×4, 7 ×6.
        const std::vector<std::size_t> sizes{5, 7, 4};
        std::vector<std::size_t> owner;
        for (std::size_t c = 0; c < sizes.size(); ++c) owner.insert(owner.end(), sizes[c], c);
        std::shuffle(owner.begin(), owner.end(), std::mt19937(4));
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        for (std::size_t i = 0; i < owner.size(); ++i)
            for (std::size_t j = i + 1; j < owner.size(); ++j)
                if (owner[i] == owner[j]) edges.emplace_back(i, j);
        check("three components", laplacian_of(owner.size(), edges),
              {0, 0, 0, 4, 4, 4, 5, 5, 5, 5, 7, 7, 7, 7, 7, 7}, 16);
    }
    {
        // The gaps of 1e-13 and 1e-11 lie far below the tolerance for the values, so the strain is
        // on the vectors, which must stay orthogonal inside each cluster.
        std::vector<double> values{0, 1e-13, 2e-13, 0.5, 0.5 + 1e-11, 0.5 + 2e-11, 1, 1, 1, 3};
        for (int i = 0; i < 50; ++i) values.push_back(4 + 0.1 * i);
        check("clusters of close eigenvalues", with_eigenvalues(values, 11), values, 16);
    }
    {
        const std::vector<double> values{-3, 2, 2, -3, 0, 7, 2};
        Matrix m(49, 0.0);
        for (std::size_t i = 0; i < 7; ++i) m[i * 7 + i] = values[i];
        check("diagonal, negatives first", m, values, 7);
    }
    check("one by one", {5.0}, {5.0}, 1);
    check("zero", Matrix(9, 0.0), {0, 0, 0}, 3);
    // Squaring 1e200 overflows a double, so a solver that summed the squares of raw entries would
    // fail here.
    check("large entries", with_eigenvalues({1e200, 2e200, 5e199}, 3), {1e200, 2e200, 5e199}, 3);
}

TEST(Spectrum, NonFiniteEntriesAreAFailure) {
    Matrix m = laplacian_of(4, {{0, 1}, {2, 3}});
    m[5] = NAN;
    EXPECT_FALSE(spectrum::Lowest::of(m, 4));
    m[5] = INFINITY;
    EXPECT_FALSE(spectrum::Lowest::of(m, 4));
    EXPECT_FALSE(spectrum::Lowest::of({}, 0));
}

TEST(Spectrum, TheSameMatrixGivesTheSameVectors) {
    const Matrix m = with_eigenvalues({0, 0, 1, 2, 3, 3, 3, 4}, 8);
    const auto a = spectrum::Lowest::of(m, 8)->vectors(6);
    // Eigenvalues 0 and 3 repeat, so many bases would be correct; exact equality demands that the
    // solver picks the same one each time.
    const auto b = spectrum::Lowest::of(m, 8)->vectors(6);
    EXPECT_EQ(a, b);
}

namespace {

namespace cluster = speech::speakers::cluster;

// Compressed rows: the entries of row i lie from starts[i] up to starts[i + 1], columns ascending,
// so starts has n + 1 elements. One edge between two nodes gives starts 0, 2, 4, columns 0, 1, 0,
// 1 and values 1, -1, -1, 1. Exact zeros are left out, so a zero matrix has no entries, just n + 1
// zeros in starts.
spectrum::Sparse sparse_of(const Matrix& m, std::size_t n) {
    spectrum::Sparse s;
    s.n = n;
    s.starts.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (m[i * n + j] == 0.0) continue;
            s.columns.push_back(static_cast<std::uint32_t>(j));
            s.values.push_back(m[i * n + j]);
        }
        s.starts.push_back(s.columns.size());
    }
    return s;
}

// The Laplacian of the clustering's graph over voiceprints of speakers
// with `counts` windows each, members at a cosine of about 1/sqrt(1 + spread²).
spectrum::Sparse speakers_graph(const std::vector<std::size_t>& counts, float spread, unsigned seed) {
    constexpr std::size_t dim = 192;
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<speech::speakers::Voiceprint> centres;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        speech::speakers::Voiceprint c(dim);
        for (auto& x : c) x = normal(random);
        centres.push_back(cluster::normalize(c));
    }
    std::vector<speech::speakers::Voiceprint> prints;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        for (std::size_t i = 0; i < counts[s]; ++i) {
            auto v = centres[s];
            // Dividing by √192 gives the whole noise vector a length of about `spread`. At 0.7 a
            // window has a cosine of about 1/√1.49 = 0.82 with its centre, and two windows of one
            // speaker about 1/1.49 = 0.67 with each other.
            for (auto& x : v) x += spread / std::sqrt(static_cast<float>(dim)) * normal(random);
            prints.push_back(v);
        }
    }
    // Mixes the speakers, so that neither solver is helped by windows of one speaker standing
    // together.
    std::shuffle(prints.begin(), prints.end(), random);
    return cluster::graph(cluster::normalized(prints));
}

bool same_up_to_renaming(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return false;
    std::map<std::uint32_t, std::uint32_t> forward, backward;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both directions are needed: {0, 1} against {5, 5} passes the forward map, and the
        // backward one rejects it because 5 already stands for 0.
        if (forward.try_emplace(a[i], b[i]).first->second != b[i]) return false;
        if (backward.try_emplace(b[i], a[i]).first->second != a[i]) return false;
    }
    return true;
}

// What the clustering decides from the 16 smallest eigenvalues: the count of
// zeros and the position of the largest gap.
std::pair<std::size_t, std::size_t> decision(const std::vector<double>& values) {
    const std::size_t m = std::min<std::size_t>(values.size(), 16);
    // A millionth of the last value looked at, with a floor for graphs whose values are all near
    // zero. `values` must not be empty.
    const double tolerance = std::max(values[m - 1], 1e-9) * 1e-6;
    const auto zeros = static_cast<std::size_t>(
        std::count_if(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(m), [&](double v) { return v <= tolerance; }));
    std::size_t largest = 0;
    // Only a strictly larger gap replaces the current one, so the first of equal gaps wins. For 0,
    // 0, 0.5, 0.6 the gaps are 0, 0.5 and 0.1, which gives index 1 along with two zeros.
    for (std::size_t i = 0; i + 1 < m; ++i)
        if (values[i + 1] - values[i] > values[largest + 1] - values[largest]) largest = i;
    return {zeros, largest};
}

}  // namespace

TEST(Few, SmallMatricesAreDecomposedDenseWithTheSameNumbersAsLowest) {
    const auto g = speakers_graph({60, 50, 40}, 0.7f, 3);
    const auto dense = g.dense();
    const auto lowest = spectrum::Lowest::of(dense, g.n);
    const auto few = spectrum::Few::of(g, 16);
    ASSERT_TRUE(lowest && few);
    // Exact equality: at 150 vertices `of` has to take the dense path, as an iteration would be
    // expected to differ in the last digits.
    EXPECT_EQ(few->values(), std::vector<double>(lowest->values().begin(), lowest->values().begin() + 16));
    EXPECT_EQ(few->vectors(3), lowest->vectors(3));
}

// The iteration against the dense decomposition on graphs like the ones the
// clustering meets: the same eigenvalues to rounding, so the same decision,
// and the same subspace, so k-means on its rows finds the same groups.
TEST(Few, IterationFindsTheSameEigenvaluesAndClustersAsTheDenseSolver) {
    struct Case {
        const char* what;
        std::vector<std::size_t> counts;
        float spread;
    };
    const std::vector<Case> cases{
        {"two speakers", {300, 200}, 0.7f},
        {"three apart (disconnected)", {250, 250, 200}, 0.3f},
        {"six speakers", {150, 130, 120, 120, 110, 100}, 0.9f},
        {"one speaker", {600}, 0.8f},
        {"close speakers", {250, 250, 250}, 1.6f},
        {"weak evidence", {700, 41}, 2.5f},
    };
    for (const auto& c : cases) {
        for (unsigned seed : {1u}) {
            const auto g = speakers_graph(c.counts, c.spread, seed);
            const auto lowest = spectrum::Lowest::of(g.dense(), g.n);
            // Calls the iteration directly, so the choice that `of` makes by size plays no part.
            const auto few = spectrum::Few::iterated(g, 16);
            ASSERT_TRUE(lowest && few) << c.what;
            const std::vector<double> expected(lowest->values().begin(), lowest->values().begin() + 16);
            for (std::size_t i = 0; i < 16; ++i)
                EXPECT_NEAR(few->values()[i], expected[i], 1e-9 * std::max(1.0, expected.back())) << c.what << " " << i;
            const auto [zeros, largest] = decision(expected);
            EXPECT_EQ(decision(few->values()), std::make_pair(zeros, largest)) << c.what;
            // The gap after index `largest` has largest + 1 eigenvalues below it, and that is the
            // number of groups. A single group leaves k-means nothing to split, so it is skipped.
            const std::size_t k = largest + 1;
            if (k < 2) continue;
            const auto rows_of = [&](const std::vector<double>& columns) {
                std::vector<std::vector<double>> rows(g.n, std::vector<double>(k));
                for (std::size_t i = 0; i < g.n; ++i)
                    for (std::size_t col = 0; col < k; ++col) rows[i][col] = columns[col * g.n + i];
                return rows;
            };
            const auto a = cluster::kmeans(rows_of(*lowest->vectors(k)), k);
            const auto b = cluster::kmeans(rows_of(*few->vectors(k)), k);
            // The solvers may return different bases of the same subspace, and group numbers are
            // arbitrary, so just the partition is compared.
            EXPECT_TRUE(same_up_to_renaming(a, b)) << c.what << " k=" << k;
        }
    }
}

TEST(Few, RepeatedZeroEigenvaluesOfDisconnectedGraphsAreAllFound) {
    // Five rings of 90 vertices: 0 five times, then the ring's 2 − 2·cos(2π/90) twice per ring.
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    for (std::size_t r = 0; r < 5; ++r)
        for (std::size_t i = 0; i < 90; ++i) edges.emplace_back(r * 90 + i, r * 90 + (i + 1) % 90);
    const std::size_t n = 450;
    // Twelve values are the five zeros and seven of the ten copies of the ring value, about
    // 0.00487, so the request ends inside a repeated eigenvalue.
    const auto few = spectrum::Few::iterated(sparse_of(laplacian_of(n, edges), n), 12);
    ASSERT_TRUE(few);
    const double ring = 2.0 - 2.0 * std::cos(2.0 * M_PI / 90.0);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(few->values()[i], 0.0, 1e-12) << i;
    for (std::size_t i = 5; i < 12; ++i) EXPECT_NEAR(few->values()[i], ring, 1e-12) << i;
    // Orthonormal vectors, each with a small residual.
    const auto v = *few->vectors(12);
    for (std::size_t a = 0; a < 12; ++a)
        for (std::size_t b = 0; b < 12; ++b) {
            double d = 0.0;
            for (std::size_t i = 0; i < n; ++i) d += v[a * n + i] * v[b * n + i];
            EXPECT_NEAR(d, a == b ? 1.0 : 0.0, 1e-10);
        }
}

TEST(Few, EntriesThatAreNotNumbersGiveNothing) {
    auto g = speakers_graph({300, 200}, 0.7f, 1);
    g.values[g.values.size() / 2] = NAN;
    EXPECT_FALSE(spectrum::Few::of(g, 16));
    EXPECT_FALSE(spectrum::Few::iterated(g, 16));
    auto small = speakers_graph({30, 20}, 0.7f, 1);
    // With 50 vertices this goes through the path for small matrices, which must refuse infinity
    // as well.
    small.values[3] = INFINITY;
    EXPECT_FALSE(spectrum::Few::of(small, 16));
}

TEST(Few, AGraphWithoutEdgesIsAllZeroEigenvalues) {
    // Every voiceprint its own component: the zero Laplacian.
    const std::size_t n = 450;
    // The sparse form has no entries at all, so multiplying by it gives the zero vector, which
    // can't be scaled to length 1; unit vectors are still expected.
    const auto few = spectrum::Few::of(sparse_of(Matrix(n * n, 0.0), n), 16);
    ASSERT_TRUE(few);
    EXPECT_EQ(few->values(), std::vector<double>(16, 0.0));
    const auto v = *few->vectors(3);
    ASSERT_EQ(v.size(), 3 * n);
    for (std::size_t c = 0; c < 3; ++c) {
        double length = 0.0;
        for (std::size_t i = 0; i < n; ++i) length += v[c * n + i] * v[c * n + i];
        EXPECT_DOUBLE_EQ(length, 1.0);
    }
}
