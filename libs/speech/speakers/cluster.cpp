#include "speech/speakers/cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "speech/speakers/spectrum.h"
#include "speech/speakers/xorshift.h"

namespace speech::speakers::cluster {

namespace {

// Pruning keeps max(6/n, 2.2 %) of every affinity row.
constexpr double keep_neighbours = 6.0;
constexpr double keep_share = 0.022;
// Eigenvalues decide among the 16 smallest.
constexpr std::size_t eigen_window = 16;
constexpr double zero_eigenvalue = 1e-6;
constexpr double strong_gap = 0.3;
constexpr double dominant_gap = 2.0;
constexpr float merge_spectral = 0.6f;
constexpr float merge_final = 0.7f;
// A big cluster holds at least max(n/50, 20) voiceprints.
constexpr std::size_t big_share = 50;
constexpr std::size_t big_least = 20;
constexpr int kmeans_starts = 10;
constexpr int lloyd_passes = 100;
constexpr std::uint64_t kmeans_seed = 0x9E3779B97F4A7C15ULL;


double distance(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = std::min(a.size(), b.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

// The pairwise dot products as doubles, n×n row by row. When every voiceprint
// has the same length the products of one row are accumulated side by side
// over a transposed copy; each sum still runs in index order, so the values
// are exactly those of `dot`.
std::vector<double> affinity(std::span<const Voiceprint> v) {
    const std::size_t n = v.size();
    std::vector<double> a(n * n);
    const std::size_t d = n ? v[0].size() : 0;
    const bool uniform = std::all_of(v.begin(), v.end(), [&](const Voiceprint& x) { return x.size() == d; });
    if (!uniform) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = dot(v[i], v[j]);
        return a;
    }
    std::vector<float> columns(d * n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < d; ++k) columns[k * n + j] = v[j][k];
    std::vector<float> sums(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::fill(sums.begin() + static_cast<std::ptrdiff_t>(i), sums.end(), 0.0f);
        for (std::size_t k = 0; k < d; ++k) {
            const float x = v[i][k];
            const float* column = columns.data() + k * n;
            for (std::size_t j = i; j < n; ++j) sums[j] += x * column[j];
        }
        for (std::size_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = sums[j];
    }
    return a;
}

// Zeroes all but the largest entries of every row: the first U of the row in
// ascending order, equal values by index, are dropped.
void prune(std::vector<double>& a, std::size_t n) {
    const double p = std::max(keep_neighbours / static_cast<double>(n), keep_share);
    const auto dropped = static_cast<std::size_t>(std::floor(static_cast<double>(n) * (1.0 - p)));
    if (dropped == 0) return;
    std::vector<std::size_t> order(n);
    for (std::size_t row = 0; row < n; ++row) {
        double* r = a.data() + row * n;
        std::iota(order.begin(), order.end(), std::size_t{0});
        const auto before = [r](std::size_t x, std::size_t y) {
            const auto kx = total_order(r[x]);
            const auto ky = total_order(r[y]);
            return kx < ky || (kx == ky && x < y);
        };
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(dropped - 1), order.end(), before);
        for (std::size_t i = 0; i < dropped; ++i) r[order[i]] = 0.0;
    }
}

// Connected components of the graph whose edges are the non-zero off-diagonal
// entries; numbered by their lowest index.
Labels components(const std::vector<double>& l, std::size_t n) {
    constexpr auto none = std::numeric_limits<std::uint32_t>::max();
    Labels out(n, none);
    std::uint32_t next = 0;
    std::vector<std::size_t> stack;
    for (std::size_t first = 0; first < n; ++first) {
        if (out[first] != none) continue;
        out[first] = next;
        stack.push_back(first);
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i || out[j] != none || l[i * n + j] == 0.0) continue;
                out[j] = next;
                stack.push_back(j);
            }
        }
        ++next;
    }
    return out;
}

// The candidate whose centroid has the largest dot product (the first among
// equals); 0 without candidates.
std::uint32_t nearest_of(std::span<const float> v, const std::vector<Voiceprint>& centres,
                         std::span<const std::uint32_t> candidates) {
    std::uint32_t best = 0;
    std::optional<float> best_dot;
    for (std::uint32_t c = 0; c < candidates.size(); ++c) {
        const float d = dot(v, centres[candidates[c]]);
        if (!best_dot || d > *best_dot) {
            best = c;
            best_dot = d;
        }
    }
    return best;
}

// k-means, then only clusters big enough to be a speaker survive; the rest
// join the nearest big one. Fewer than two big clusters: one speaker.
Labels big_clusters(std::span<const Voiceprint> v, std::span<const std::vector<double>> rows, std::size_t k) {
    const std::size_t n = v.size();
    Labels labels = merge_close(kmeans(rows, k), v, merge_spectral);
    const std::uint32_t values = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    std::vector<std::size_t> members(values, 0);
    for (const auto l : labels) ++members[l];
    const std::size_t least = std::max(n / big_share, big_least);
    std::vector<std::uint32_t> big;
    std::vector<std::uint32_t> position(values, 0);
    for (std::uint32_t l = 0; l < values; ++l) {
        if (members[l] < least) continue;
        position[l] = static_cast<std::uint32_t>(big.size());
        big.push_back(l);
    }
    if (big.size() < 2) return Labels(n, 0);
    const auto centres = centroids(v, labels);
    for (std::size_t i = 0; i < n; ++i) {
        labels[i] = members[labels[i]] >= least ? position[labels[i]] : nearest_of(v[i], centres, big);
    }
    return labels;
}

}  // namespace

std::int64_t total_order(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
std::int32_t total_order(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::uint32_t nearest(std::span<const float> v, std::span<const Voiceprint> centres) {
    std::uint32_t best = 0;
    std::optional<float> best_dot;
    for (std::uint32_t c = 0; c < centres.size(); ++c) {
        const float d = dot(v, centres[c]);
        if (!best_dot || d > *best_dot) {
            best = c;
            best_dot = d;
        }
    }
    return best;
}

float dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

Voiceprint normalize(std::span<const float> v) {
    float squares = 0.0f;
    for (const float x : v) squares += x * x;
    const float norm = std::max(std::sqrt(squares), 1e-9f);
    Voiceprint out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
    return out;
}

std::vector<Voiceprint> normalized(std::span<const Voiceprint> voiceprints) {
    std::vector<Voiceprint> out;
    out.reserve(voiceprints.size());
    for (const auto& v : voiceprints) out.push_back(normalize(v));
    return out;
}

std::vector<double> laplacian(std::span<const Voiceprint> normalized) {
    const std::size_t n = normalized.size();
    std::vector<double> l = affinity(normalized);
    prune(l, n);
    // Symmetrise into the off-diagonal entries (negated), then put the degrees
    // on the diagonal.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double s = (l[i * n + j] + l[j * n + i]) * 0.5;
            l[i * n + j] = l[j * n + i] = -s;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        double degree = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) degree += std::abs(l[i * n + j]);
        l[i * n + i] = degree;
    }
    return l;
}

Labels spectral(std::span<const Voiceprint> normalized) {
    const std::size_t n = normalized.size();
    if (n < 2) return Labels(n, 0);
    // The components are taken first: the decomposition then reduces the
    // Laplacian (n×n) in place, so only one such matrix is ever held.
    std::vector<double> l = laplacian(normalized);
    const Labels connected = components(l, n);
    const std::size_t m = std::min(n, eigen_window);
    const auto spectrum = spectrum::Lowest::of_owned(std::move(l), n);
    if (!spectrum) return Labels(n, 0);
    const std::vector<double> values(spectrum->values().begin(), spectrum->values().begin() + static_cast<std::ptrdiff_t>(m));

    const double top = values[m - 1];
    const double tolerance = std::max(top, 1e-9) * zero_eigenvalue;
    const auto zeros = static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return v <= tolerance; }));
    std::vector<double> gaps(m - 1);
    for (std::size_t i = 0; i + 1 < m; ++i) gaps[i] = values[i + 1] - values[i];
    const std::size_t largest = static_cast<std::size_t>(std::max_element(gaps.begin(), gaps.end()) - gaps.begin());
    const std::size_t k = largest + 1;
    const double gap = gaps[largest];

    // Row i of the first k eigenvectors, for every voiceprint i.
    const auto rows = [&]() -> std::optional<std::vector<std::vector<double>>> {
        const auto vectors = spectrum->vectors(k);
        if (!vectors) return std::nullopt;
        std::vector<std::vector<double>> out(n, std::vector<double>(k));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < k; ++c) out[i][c] = (*vectors)[c * n + i];
        return out;
    };
    if (zeros >= 2 || gap >= strong_gap * top) {
        if (zeros >= k) return connected;
        const auto r = rows();
        return r ? kmeans(*r, k) : Labels(n, 0);
    }
    double other = 0.0;
    for (std::size_t i = 0; i < gaps.size(); ++i)
        if (i != largest) other = std::max(other, gaps[i]);
    if (gap < dominant_gap * other) return Labels(n, 0);
    const auto r = rows();
    return r ? big_clusters(normalized, *r, k) : Labels(n, 0);
}

Labels kmeans(std::span<const std::vector<double>> rows, std::size_t k) {
    const std::size_t n = rows.size();
    Labels best(n, 0);
    if (k < 2 || n == 0) return best;
    Xorshift draws(kmeans_seed);
    std::optional<double> best_inertia;
    for (int start = 0; start < kmeans_starts; ++start) {
        // Seeding: k-means++.
        std::vector<std::vector<double>> centres;
        const auto first = std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * draws.next()));
        centres.push_back(rows[first]);
        std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
        while (centres.size() < k) {
            for (std::size_t i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], distance(rows[i], centres.back()));
            double total = 0.0;
            for (const double d : nearest) total += d;
            double target = draws.next() * total;
            std::size_t pick = n - 1;
            for (std::size_t j = 0; j < n; ++j) {
                target -= nearest[j];
                if (target <= 0.0) {
                    pick = j;
                    break;
                }
            }
            centres.push_back(rows[pick]);
        }
        // Lloyd iterations.
        Labels labels(n, 0);
        for (int pass = 0; pass < lloyd_passes; ++pass) {
            bool changed = false;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t label = 0;
                double closest = distance(rows[i], centres[0]);
                for (std::uint32_t c = 1; c < centres.size(); ++c) {
                    const double d = distance(rows[i], centres[c]);
                    if (d < closest) {
                        closest = d;
                        label = c;
                    }
                }
                changed |= label != labels[i];
                labels[i] = label;
            }
            if (!changed) break;
            std::vector<std::vector<double>> sums(k);
            std::vector<std::size_t> counts(k, 0);
            for (std::size_t c = 0; c < k; ++c) sums[c].assign(centres[c].size(), 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                auto& sum = sums[labels[i]];
                const std::size_t len = std::min(sum.size(), rows[i].size());
                for (std::size_t d = 0; d < len; ++d) sum[d] += rows[i][d];
                ++counts[labels[i]];
            }
            for (std::size_t c = 0; c < k; ++c) {
                if (counts[c] == 0) continue;  // an empty centre keeps its place
                for (auto& x : sums[c]) x /= static_cast<double>(counts[c]);
                centres[c] = std::move(sums[c]);
            }
        }
        double inertia = 0.0;
        for (std::size_t i = 0; i < n; ++i) inertia += distance(rows[i], centres[labels[i]]);
        if (!best_inertia || inertia < *best_inertia) {
            best_inertia = inertia;
            best = std::move(labels);
        }
    }
    return best;
}

std::vector<Voiceprint> centroids(std::span<const Voiceprint> voiceprints, std::span<const std::uint32_t> labels) {
    const std::size_t pairs = std::min(voiceprints.size(), labels.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) count = std::max<std::size_t>(count, std::size_t{labels[i]} + 1);
    std::vector<Voiceprint> sums(count);
    for (std::size_t i = 0; i < pairs; ++i) {
        auto& sum = sums[labels[i]];
        const auto& v = voiceprints[i];
        if (sum.size() < v.size()) sum.resize(v.size(), 0.0f);
        for (std::size_t d = 0; d < v.size(); ++d) sum[d] += v[d];
    }
    for (auto& sum : sums) sum = normalize(sum);
    return sums;
}

Labels merge_close(Labels labels, std::span<const Voiceprint> voiceprints, float threshold) {
    for (;;) {
        const auto centres = centroids(voiceprints, labels);
        if (centres.size() < 2) return labels;
        std::uint32_t keep = 0;
        std::uint32_t gone = 1;
        float best = dot(centres[0], centres[1]);
        for (std::uint32_t a = 0; a < centres.size(); ++a) {
            for (std::uint32_t b = a + 1; b < centres.size(); ++b) {
                const float d = dot(centres[a], centres[b]);
                if (total_order(d) >= total_order(best)) {
                    best = d;
                    keep = a;
                    gone = b;
                }
            }
        }
        if (!(best >= threshold)) return labels;
        for (auto& l : labels) {
            if (l == gone) l = keep;
            else if (l > gone) --l;
        }
    }
}

std::vector<std::size_t> sample_indexes(std::size_t n) {
    std::vector<std::size_t> out;
    if (n == 0) return out;
    out.reserve(max_sample);
    for (std::uint64_t i = 0; i < max_sample; ++i) out.push_back(static_cast<std::size_t>(i * (n - 1) / (max_sample - 1)));
    return out;
}

Labels labels(std::span<const Voiceprint> voiceprints) {
    const std::size_t n = voiceprints.size();
    if (n < min_voiceprints) return Labels(n, 0);
    const auto unit = normalized(voiceprints);
    Labels out;
    if (n <= max_sample) {
        out = spectral(unit);
    } else {
        std::vector<Voiceprint> sample;
        sample.reserve(max_sample);
        for (const std::size_t i : sample_indexes(n)) sample.push_back(unit[i]);
        const auto centres = centroids(sample, spectral(sample));
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = nearest(unit[i], centres);
    }
    return merge_close(std::move(out), voiceprints, merge_final);
}

}  // namespace speech::speakers::cluster
