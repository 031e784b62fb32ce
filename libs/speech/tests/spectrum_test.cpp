#include "speech/speakers/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace spectrum = speech::speakers::spectrum;

namespace {

using Matrix = std::vector<double>;  // n×n, row by row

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
    while (q.size() < n) {
        std::vector<double> v(n);
        for (auto& x : v) x = normal(random);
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
    double scale = 1e-300;
    for (const double x : m) scale = std::max(scale, std::abs(x));
    ASSERT_EQ(lowest->values().size(), n) << what;
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(lowest->values()[i], expected[i], 1e-9 * scale) << what << ", value " << i;
    const auto vectors = lowest->vectors(count);
    ASSERT_TRUE(vectors) << what;
    ASSERT_EQ(vectors->size(), n * count) << what;
    const auto v = [&](std::size_t c, std::size_t i) { return (*vectors)[c * n + i]; };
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
    const auto b = spectrum::Lowest::of(m, 8)->vectors(6);
    EXPECT_EQ(a, b);
}
