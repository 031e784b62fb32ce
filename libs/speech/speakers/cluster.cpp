/*
 * Groups voiceprints by speaker and returns one label per voiceprint. Small inputs are normalised
 * and clustered whole by the eigenvalues and eigenvectors of a pruned similarity graph; larger
 * ones are clustered through an evenly spread sample, and each voiceprint then takes the label of
 * the nearest sample centroid. Both paths end by merging clusters whose centroids are too alike.
 * When the evidence for several speakers is weak or the eigenvalue computation fails, the spectral
 * step answers with a single speaker. Fixed seeds, index tie-breaks and a fixed summation order
 * keep the results repeatable.
 */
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
// The two limits meet near n = 273. At n = 100 the share is 6/100, about six entries; at n = 300
// it is 2.2 %, so floor(300 × 0.978) = 293 entries are dropped and 7 stay.
constexpr double keep_share = 0.022;
// Eigenvalues decide among the 16 smallest.
constexpr std::size_t eigen_window = 16;
// Relative to the largest eigenvalue computed: with 2.0 at the top, values up to 2e-6 count as
// zero.
constexpr double zero_eigenvalue = 1e-6;
// A gap of at least this share of the largest computed eigenvalue is accepted without further
// checks.
constexpr double strong_gap = 0.3;
// A weaker gap must be at least this many times the next largest one.
constexpr double dominant_gap = 2.0;
// Both merge limits are cosines, because centroids have unit length. The lower one applies only to
// the uncertain k-means split, which therefore merges more readily.
constexpr float merge_spectral = 0.6f;
constexpr float merge_final = 0.7f;
// A big cluster holds at least max(n/50, 20) voiceprints.
constexpr std::size_t big_share = 50;
// With 500 voiceprints the minimum is max(10, 20) = 20; with 2000 it is 40.
constexpr std::size_t big_least = 20;
constexpr int kmeans_starts = 10;
constexpr int lloyd_passes = 100;
// A constant seed makes the random starts, and so the labels, the same on each run.
constexpr std::uint64_t kmeans_seed = 0x9E3779B97F4A7C15ULL;


// The squared Euclidean distance. The root is left out because k-means only compares and sums
// these values, and its seeding wants squares as weights. Components beyond the shorter vector are
// ignored.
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
    // The transposed copy needs one common length; mixed lengths fall back to `dot`, which stops
    // at the shorter vector.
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
        // Only entries from the diagonal rightwards are summed, and the mirrored assignment below
        // fills the rest, so the matrix is exactly symmetric.
        std::fill(sums.begin() + static_cast<std::ptrdiff_t>(i), sums.end(), 0.0f);
        for (std::size_t k = 0; k < d; ++k) {
            const float x = v[i][k];
            const float* column = columns.data() + k * n;
            // The sums stay in float and widen to double only when stored; summing in double would
            // no longer match `dot`.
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
        // Comparing by total_order gives a strict ordering even with NaN, which nth_element
        // requires. The index decides ties, so the dropped set is unique.
        const auto before = [r](std::size_t x, std::size_t y) {
            const auto kx = total_order(r[x]);
            const auto ky = total_order(r[y]);
            return kx < ky || (kx == ky && x < y);
        };
        // A full sort is not needed: this only gathers the `dropped` smallest entries at the
        // front, in no particular order.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(dropped - 1), order.end(), before);
        for (std::size_t i = 0; i < dropped; ++i) r[order[i]] = 0.0;
    }
}

// The rows of the affinity matrix one at a time, each entry exactly the
// `dot` of its two voiceprints (as `affinity` computes them).
class AffinityRows {
public:
    // Keeps a transposed float copy, d×n, instead of the n×n matrix. The span is not copied, so
    // the voiceprints must outlive this object.
    explicit AffinityRows(std::span<const Voiceprint> v) : m_v(v), m_d(v.empty() ? 0 : v[0].size()) {
        const std::size_t n = v.size();
        m_uniform = std::all_of(v.begin(), v.end(), [&](const Voiceprint& x) { return x.size() == m_d; });
        if (!m_uniform) return;
        m_columns.resize(m_d * n);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < m_d; ++k) m_columns[k * n + j] = v[j][k];
        m_sums.resize(n);
    }

    // `row` must already hold n entries. The whole row is computed, not half, since no earlier row
    // is kept to mirror from. `m_sums` is reused between calls, so one object must not serve two
    // threads at once.
    void fill(std::size_t i, std::vector<double>& row) {
        const std::size_t n = m_v.size();
        if (!m_uniform) {
            for (std::size_t j = 0; j < n; ++j) row[j] = dot(m_v[i], m_v[j]);
            return;
        }
        std::fill(m_sums.begin(), m_sums.end(), 0.0f);
        for (std::size_t k = 0; k < m_d; ++k) {
            const float x = m_v[i][k];
            const float* column = m_columns.data() + k * n;
            for (std::size_t j = 0; j < n; ++j) m_sums[j] += x * column[j];
        }
        for (std::size_t j = 0; j < n; ++j) row[j] = m_sums[j];
    }

private:
    std::span<const Voiceprint> m_v;
    std::size_t m_d;
    bool m_uniform = false;
    std::vector<float> m_columns;
    std::vector<float> m_sums;
};

// Connected components of the graph whose edges are the non-zero off-diagonal
// entries; numbered by their lowest index. The same search as over the dense
// matrix: neighbours are taken in column order.
Labels components(const spectrum::Sparse& l) {
    const std::size_t n = l.n;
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
            for (std::size_t p = l.starts[i]; p < l.starts[i + 1]; ++p) {
                const std::size_t j = l.columns[p];
                // The diagonal is stored as well, so it has to be skipped along with neighbours
                // already labelled.
                if (j == i || out[j] != none || l.values[p] == 0.0) continue;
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
    // The highest label plus one. k-means can leave a label unused, so some counts may be 0; such
    // labels never reach the minimum size.
    const std::uint32_t values = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    std::vector<std::size_t> members(values, 0);
    for (const auto l : labels) ++members[l];
    const std::size_t least = std::max(n / big_share, big_least);
    std::vector<std::uint32_t> big;
    // Maps an old label to its new, gapless one. With a minimum of 20 and sizes 50, 5 and 30,
    // `big` becomes {0, 2}, so label 0 stays 0 and label 2 becomes 1.
    std::vector<std::uint32_t> position(values, 0);
    for (std::uint32_t l = 0; l < values; ++l) {
        if (members[l] < least) continue;
        position[l] = static_cast<std::uint32_t>(big.size());
        big.push_back(l);
    }
    if (big.size() < 2) return Labels(n, 0);
    // Computed before the loop rewrites the labels, since it depends on the old numbering.
    const auto centres = centroids(v, labels);
    for (std::size_t i = 0; i < n; ++i) {
        labels[i] = members[labels[i]] >= least ? position[labels[i]] : nearest_of(v[i], centres, big);
    }
    return labels;
}

}  // namespace

// Maps a double to an integer that orders the same way, with a place for NaN. For negative numbers
// all bits but the sign are flipped, because their magnitude bits grow in the wrong direction. So
// -0.0 gives -1 and sorts just below 0.0, which gives 0; a positive NaN lands above infinity and a
// negative one below minus infinity.
std::int64_t total_order(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
// The same mapping in 32 bits: 1.0f gives 1065353216 and -1.0f gives -1065353217.
std::int32_t total_order(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The dot product ranks by cosine only if the centres have equal length, as the output of
// `centroids` does. Among equals the lowest index wins, and without centres the answer is 0.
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

// Adds strictly in index order in float. The row-wise sums in `affinity` and AffinityRows follow
// the same order, so reordering here would make their results differ in the last bits.
float dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// Scales to unit length: {3, 4} has norm 5 and becomes {0.6, 0.8}. The floor of 1e-9 avoids
// dividing by zero, so an all-zero vector stays all zero instead of turning into NaN.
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

// The dense n×n form of the matrix that `graph` builds sparsely; `spectral` uses the sparse one.
// Pruning must agree between the two, so change both together.
std::vector<double> laplacian(std::span<const Voiceprint> normalized) {
    const std::size_t n = normalized.size();
    std::vector<double> l = affinity(normalized);
    prune(l, n);
    // Symmetrise into the off-diagonal entries (negated), then put the degrees
    // on the diagonal.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            // Pruning works per row, so i may keep j while j drops i. Averaging restores symmetry:
            // 0.8 on one side and 0 on the other become -0.4 in both places.
            const double s = (l[i * n + j] + l[j * n + i]) * 0.5;
            l[i * n + j] = l[j * n + i] = -s;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        double degree = 0.0;
        // Absolute values keep the degree from shrinking when an affinity is negative.
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) degree += std::abs(l[i * n + j]);
        l[i * n + i] = degree;
    }
    return l;
}

// Builds the rows in three passes: prune each affinity row and keep its non-zero entries,
// transpose those entries, then merge each row with its transposed counterpart. Only one dense row
// exists at a time. Columns within a row come out ascending, and the diagonal entry is stored even
// when it is 0.
spectrum::Sparse graph(std::span<const Voiceprint> normalized) {
    const std::size_t n = normalized.size();
    spectrum::Sparse l;
    l.n = n;
    l.starts.assign(n + 1, 0);
    // Returns before the division by n below.
    if (n == 0) return l;
    // The pruned affinity rows, by their kept non-zero entries.
    const double p = std::max(keep_neighbours / static_cast<double>(n), keep_share);
    const auto dropped = static_cast<std::size_t>(std::floor(static_cast<double>(n) * (1.0 - p)));
    std::vector<std::size_t> kept_starts(n + 1, 0);
    std::vector<std::uint32_t> kept_columns;
    std::vector<double> kept_values;
    {
        // The inner scope frees the transposed voiceprints and the row buffers before the next
        // passes allocate.
        AffinityRows rows(normalized);
        std::vector<double> row(n);
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            rows.fill(i, row);
            if (dropped > 0) {
                std::iota(order.begin(), order.end(), std::size_t{0});
                const auto before = [&row](std::size_t x, std::size_t y) {
                    const auto kx = total_order(row[x]);
                    const auto ky = total_order(row[y]);
                    return kx < ky || (kx == ky && x < y);
                };
                std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(dropped - 1), order.end(),
                                 before);
                for (std::size_t k = 0; k < dropped; ++k) row[order[k]] = 0.0;
            }
            for (std::size_t j = 0; j < n; ++j) {
                // An affinity that is exactly zero is left out just like a pruned one.
                if (row[j] == 0.0) continue;
                kept_columns.push_back(static_cast<std::uint32_t>(j));
                kept_values.push_back(row[j]);
            }
            kept_starts[i + 1] = kept_columns.size();
        }
    }
    // Who kept each row's index: the transposed entries, in row order.
    std::vector<std::size_t> in_starts(n + 1, 0);
    // A counting sort by column. The counts go one slot to the right so that the running sum
    // yields start offsets: kept columns {0, 2, 2} with n = 3 give {0, 1, 0, 2}, then {0, 1, 1,
    // 3}.
    for (const auto j : kept_columns) ++in_starts[j + 1];
    for (std::size_t j = 0; j < n; ++j) in_starts[j + 1] += in_starts[j];
    std::vector<std::uint32_t> in_rows(kept_columns.size());
    std::vector<double> in_values(kept_columns.size());
    {
        // Write positions are advanced in a copy, because in_starts is needed unchanged in the
        // merge.
        std::vector<std::size_t> at(in_starts.begin(), in_starts.end() - 1);
        // Visiting the rows in ascending order leaves each column's row numbers sorted, which the
        // merge below relies on.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t q = kept_starts[i]; q < kept_starts[i + 1]; ++q) {
                const std::size_t slot = at[kept_columns[q]]++;
                in_rows[slot] = static_cast<std::uint32_t>(i);
                in_values[slot] = kept_values[q];
            }
        }
    }
    // Row i of the Laplacian: the union of what row i kept and who kept i,
    // symmetrised and negated, with the degree on the diagonal.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t a = kept_starts[i];
        std::size_t b = in_starts[i];
        const std::size_t a_end = kept_starts[i + 1];
        const std::size_t b_end = in_starts[i + 1];
        double degree = 0.0;
        // The position is remembered rather than a reference, since later push_back calls may move
        // the storage.
        std::size_t diagonal = 0;
        bool diagonal_placed = false;
        const auto place_diagonal = [&] {
            diagonal = l.columns.size();
            l.columns.push_back(static_cast<std::uint32_t>(i));
            l.values.push_back(0.0);
            diagonal_placed = true;
        };
        while (a < a_end || b < b_end) {
            // n stands for an exhausted side; it exceeds every real column, so the other side wins
            // the minimum.
            const std::size_t ja = a < a_end ? kept_columns[a] : n;
            const std::size_t jb = b < b_end ? in_rows[b] : n;
            const std::size_t j = std::min(ja, jb);
            // When both sides hold column j, both cursors advance and the entry is used once; a
            // side without it contributes 0.
            const double own = ja == j ? kept_values[a++] : 0.0;
            const double other = jb == j ? in_values[b++] : 0.0;
            // The affinity to itself plays no part in the degree. Both cursors have already moved
            // past it, so the loop still advances.
            if (j == i) continue;
            if (!diagonal_placed && j > i) place_diagonal();
            const double s = (own + other) * 0.5;
            // Opposite values such as 0.3 and -0.3 cancel out and leave no edge.
            if (s == 0.0) continue;
            degree += std::abs(-s);
            l.columns.push_back(static_cast<std::uint32_t>(j));
            l.values.push_back(-s);
        }
        // Reached when the row has no neighbour with a higher index, or none at all.
        if (!diagonal_placed) place_diagonal();
        l.values[diagonal] = degree;
        l.starts[i + 1] = l.columns.size();
    }
    return l;
}

// Expects unit-length voiceprints. It reads the number of speakers k from the largest jump between
// consecutive small eigenvalues. A clear jump is followed directly, a moderate one only through
// the stricter big_clusters, and anything else means one speaker.
Labels spectral(std::span<const Voiceprint> normalized) {
    const std::size_t n = normalized.size();
    if (n < 2) return Labels(n, 0);
    // The Laplacian is held by its non-zero entries and only the few
    // eigenpairs the decision reads are computed: memory stays linear in n.
    const spectrum::Sparse l = graph(normalized);
    const Labels connected = components(l);
    const std::size_t m = std::min(n, eigen_window);
    const auto spectrum = spectrum::Few::of(l, m);
    if (!spectrum) return Labels(n, 0);
    const std::vector<double>& values = spectrum->values();

    // The largest of the m eigenvalues computed, not of the whole matrix.
    const double top = values[m - 1];
    // The lower bound keeps the tolerance positive when all computed eigenvalues are practically
    // zero.
    const double tolerance = std::max(top, 1e-9) * zero_eigenvalue;
    const auto zeros = static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return v <= tolerance; }));
    std::vector<double> gaps(m - 1);
    for (std::size_t i = 0; i + 1 < m; ++i) gaps[i] = values[i + 1] - values[i];
    // The first of equal gaps wins, which favours fewer speakers. Eigenvalues 0, 0.01, 0.02, 0.9
    // and 1.0 have their largest gap, 0.88, at index 2, so k = 3; as 0.88 ≥ 0.3 × 1.0, k-means
    // then splits into three.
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
        // With at least k zero eigenvalues the graph already falls apart into separate pieces, and
        // these serve as the clusters without k-means.
        if (zeros >= k) return connected;
        const auto r = rows();
        return r ? kmeans(*r, k) : Labels(n, 0);
    }
    double other = 0.0;
    for (std::size_t i = 0; i < gaps.size(); ++i)
        if (i != largest) other = std::max(other, gaps[i]);
    // A gap of 0.2 beside another of 0.15 fails, since 0.2 < 2 × 0.15. With only two eigenvalues
    // there is no other gap and the test passes.
    if (gap < dominant_gap * other) return Labels(n, 0);
    const auto r = rows();
    return r ? big_clusters(normalized, *r, k) : Labels(n, 0);
}

// Runs several seeded starts and returns the labels with the smallest sum of squared distances.
// Some labels below k may go unused, so callers must not assume that every cluster has members.
Labels kmeans(std::span<const std::vector<double>> rows, std::size_t k) {
    const std::size_t n = rows.size();
    Labels best(n, 0);
    if (k < 2 || n == 0) return best;
    // Created once per call, outside the loop, so each start continues the sequence and draws
    // different centres.
    Xorshift draws(kmeans_seed);
    std::optional<double> best_inertia;
    for (int start = 0; start < kmeans_starts; ++start) {
        // Seeding: k-means++.
        std::vector<std::vector<double>> centres;
        // The minimum keeps the index in range should the product round up to n.
        const auto first = std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * draws.next()));
        centres.push_back(rows[first]);
        std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
        while (centres.size() < k) {
            // Only the newest centre needs comparing; `nearest` already holds the minimum over the
            // earlier ones.
            for (std::size_t i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], distance(rows[i], centres.back()));
            double total = 0.0;
            for (const double d : nearest) total += d;
            // Picks a row with a chance proportional to its squared distance. With distances 0, 1
            // and 3 and a draw of 0.5, the target 2 falls to 2, 1 and -2, so row 2 is chosen.
            double target = draws.next() * total;
            // The fallback for rounding that leaves the target slightly above zero after the last
            // row.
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
            // Stops before the centres move, so labels and centres still belong together when the
            // inertia is summed.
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
        // Strictly smaller, so the earliest of equally good starts is kept.
        if (!best_inertia || inertia < *best_inertia) {
            best_inertia = inertia;
            best = std::move(labels);
        }
    }
    return best;
}

namespace {

// `centroids` and `merge_close` over voiceprints reached by `at(i)`.
template <class At>
std::vector<Voiceprint> centroids_of(std::size_t voiceprints, At at, std::span<const std::uint32_t> labels) {
    // Voiceprints without a label are ignored. A surplus label still raises the number of
    // centroids below, though no vector is added for it.
    const std::size_t pairs = std::min(voiceprints, labels.size());
    std::size_t count = 0;
    // The label widens to size_t before 1 is added, so the largest 32-bit label cannot wrap to 0.
    for (std::size_t i = 0; i < labels.size(); ++i) count = std::max<std::size_t>(count, std::size_t{labels[i]} + 1);
    std::vector<Voiceprint> sums(count);
    for (std::size_t i = 0; i < pairs; ++i) {
        auto& sum = sums[labels[i]];
        const Voiceprint& v = at(i);
        if (sum.size() < v.size()) sum.resize(v.size(), 0.0f);
        for (std::size_t d = 0; d < v.size(); ++d) sum[d] += v[d];
    }
    // No division by the member count is needed, as scaling to unit length cancels it. A label
    // without members yields an empty centroid, whose dot product with any other is 0.
    for (auto& sum : sums) sum = normalize(sum);
    return sums;
}

// Joins the closest pair of clusters, recomputes all centroids and repeats until no pair reaches
// the threshold. Each round removes one label number, so the loop ends.
template <class At>
Labels merge_close_of(Labels labels, std::size_t voiceprints, At at, float threshold) {
    for (;;) {
        const auto centres = centroids_of(voiceprints, at, labels);
        if (centres.size() < 2) return labels;
        std::uint32_t keep = 0;
        std::uint32_t gone = 1;
        float best = dot(centres[0], centres[1]);
        for (std::uint32_t a = 0; a < centres.size(); ++a) {
            for (std::uint32_t b = a + 1; b < centres.size(); ++b) {
                const float d = dot(centres[a], centres[b]);
                // With >= the last of several equal pairs is merged; changing it to > would alter
                // the labels in ties.
                if (total_order(d) >= total_order(best)) {
                    best = d;
                    keep = a;
                    gone = b;
                }
            }
        }
        // Written as a negation so that a NaN similarity also ends the merging.
        if (!(best >= threshold)) return labels;
        for (auto& l : labels) {
            // Closes the hole left by the merged label: with keep 0 and gone 2, labels {0, 1, 2,
            // 3} become {0, 1, 0, 2}. `keep` is always below `gone`, so it never shifts itself.
            if (l == gone) l = keep;
            else if (l > gone) --l;
        }
    }
}

}  // namespace

std::vector<Voiceprint> centroids(std::span<const Voiceprint> voiceprints, std::span<const std::uint32_t> labels) {
    return centroids_of(voiceprints.size(), [&](std::size_t i) -> const Voiceprint& { return voiceprints[i]; }, labels);
}

// Builds the same sums as `centroids` one voiceprint at a time, so the caller need not hold them
// all. Labels may arrive in any order, and skipped ones stay empty.
void CentroidSums::add(std::span<const float> v, std::uint32_t label) {
    if (m_sums.size() <= label) m_sums.resize(std::size_t{label} + 1);
    auto& sum = m_sums[label];
    if (sum.size() < v.size()) sum.resize(v.size(), 0.0f);
    for (std::size_t d = 0; d < v.size(); ++d) sum[d] += v[d];
}

// Callable only on an rvalue, because it normalises the sums in place and moves them out; the
// object holds no usable sums afterwards.
std::vector<Voiceprint> CentroidSums::finish() && {
    for (auto& sum : m_sums) sum = normalize(sum);
    return std::move(m_sums);
}

Labels merge_close(Labels labels, std::span<const Voiceprint> voiceprints, float threshold) {
    return merge_close_of(std::move(labels), voiceprints.size(),
                          [&](std::size_t i) -> const Voiceprint& { return voiceprints[i]; }, threshold);
}

// The pointers are dereferenced unchecked, so none may be null.
Labels merge_close(Labels labels, std::span<const Voiceprint* const> voiceprints, float threshold) {
    return merge_close_of(std::move(labels), voiceprints.size(),
                          [&](std::size_t i) -> const Voiceprint& { return *voiceprints[i]; }, threshold);
}

std::vector<std::size_t> sample_indexes(std::size_t n) {
    std::vector<std::size_t> out;
    if (n == 0) return out;
    out.reserve(max_sample);
    // Spreads the picks evenly from index 0 to n - 1, both included. If max_sample were 5, n = 9
    // would give 0, 2, 4, 6 and 8. An n below max_sample repeats indexes.
    for (std::uint64_t i = 0; i < max_sample; ++i) out.push_back(static_cast<std::size_t>(i * (n - 1) / (max_sample - 1)));
    return out;
}

// Collects pointers only, so no voiceprint is copied before normalisation.
Labels labels(std::span<const Voiceprint> voiceprints) {
    std::vector<const Voiceprint*> held;
    held.reserve(voiceprints.size());
    for (const auto& v : voiceprints) held.push_back(&v);
    return labels_by_reference(held);
}

namespace {

// The shared path behind the public entry points. Too few voiceprints to judge are all given label
// 0.
template <class At>
Labels labels_of(std::size_t n, At at) {
    if (n < min_voiceprints) return Labels(n, 0);
    Labels out;
    if (n <= max_sample) {
        std::vector<Voiceprint> unit;
        unit.reserve(n);
        for (std::size_t i = 0; i < n; ++i) unit.push_back(normalize(at(i)));
        out = spectral(unit);
    } else {
        std::vector<Voiceprint> sample;
        sample.reserve(max_sample);
        for (const std::size_t i : sample_indexes(n)) sample.push_back(normalize(at(i)));
        // Clustering cost is thus bounded by the sample size, while the remaining work grows
        // linearly with n for a given number of centres.
        const auto centres = centroids(sample, spectral(sample));
        // Frees the sample; only its centroids are needed from here on.
        sample = {};
        // Each voiceprint normalised as it is compared: no copy of them all.
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = nearest(normalize(at(i)), centres);
    }
    // Runs on the voiceprints as given, not normalised, so longer vectors weigh more in these
    // centroids.
    return merge_close_of(std::move(out), n, at, merge_final);
}

}  // namespace

Labels labels_by_reference(std::span<const Voiceprint* const> voiceprints) {
    return labels_of(voiceprints.size(), [&](std::size_t i) -> const Voiceprint& { return *voiceprints[i]; });
}

// `at` is called repeatedly for the same index, at least once per merge round, so it must return
// the same voiceprint each time.
Labels labels_by_access(std::size_t n, const At& at) { return labels_of(n, at); }

}  // namespace speech::speakers::cluster
