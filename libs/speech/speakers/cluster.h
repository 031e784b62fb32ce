#pragma once

// Speaker clustering: gives every voiceprint a speaker label and decides by
// itself how many speakers there are. Spectral clustering over a sparse
// cosine-affinity graph: the smallest eigenvalues of its Laplacian decide the
// number of speakers (zero eigenvalues, the largest gap), k-means on the
// leading eigenvectors or the graph's connected components give the labels,
// and clusters with close centroids are merged at the end. Weak evidence
// gives one speaker. Beyond 1500 voiceprints an even sample of 1500 is
// clustered and the rest join the nearest centroid, which bounds the cost.
//
// Pure computation on the calling thread: no state, files or threads.
// Deterministic: k-means draws from a fixed seed and every tie goes by index.
// Vectors of different lengths are combined over their common length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "speech/speakers/spectrum.h"
#include "speech/speakers/voiceprint.h"

namespace speech::speakers::cluster {

// One per voiceprint, in input order; values start at 0. After merging a
// value may stay unused: the number of speakers is the number of distinct
// values.
using Labels = std::vector<std::uint32_t>;

// Fewer voiceprints than this are one speaker.
inline constexpr std::size_t min_voiceprints = 20;
// At most this many voiceprints go through the eigen-decomposition.
inline constexpr std::size_t max_sample = 1500;

// The entry point: labels of any number of voiceprints (possibly none).
Labels labels(std::span<const Voiceprint> voiceprints);
// The same over voiceprints held elsewhere: beyond the clustered sample
// (at most `max_sample` normalised copies) nothing of them is copied.
Labels labels_by_reference(std::span<const Voiceprint* const> voiceprints);

// The same over `n` voiceprints reached by `at(i)`: each reference is used
// before the next call and every pass goes through the indexes in ascending
// order, so voiceprints read back from a file are read in sequence.
using At = std::function<const Voiceprint&(std::size_t)>;
Labels labels_by_access(std::size_t n, const At& at);

// The sum of element products over the common length, in index order, in
// 32-bit floats; 0 for an empty common length.
float dot(std::span<const float> a, std::span<const float> b);

// `v` divided by max(its Euclidean norm, 1e-9).
Voiceprint normalize(std::span<const float> v);
std::vector<Voiceprint> normalized(std::span<const Voiceprint> voiceprints);

// The indexes of the even sample clustered when there are more than
// `max_sample` voiceprints: ⌊i·(n − 1)/(max_sample − 1)⌋ for i < max_sample,
// the first and the last always among them.
std::vector<std::size_t> sample_indexes(std::size_t n);

// The spectral step over normalised voiceprints; the caller passes at least
// `min_voiceprints` of them. A failed eigen-decomposition gives one speaker.
Labels spectral(std::span<const Voiceprint> normalized);

// The graph Laplacian of the spectral step: degrees minus the symmetrised,
// pruned affinities of normalised voiceprints, n×n, row by row (symmetric).
std::vector<double> laplacian(std::span<const Voiceprint> normalized);

// The same Laplacian by its non-zero entries, value for value; what the
// spectral step works on. Pruning keeps a few entries a row, so this holds
// O(n) numbers where `laplacian` holds n².
spectrum::Sparse graph(std::span<const Voiceprint> normalized);

// k-means++ with ten starts from a fixed seed; the labels of the start with
// the least inertia. k < 2 gives every row label 0.
Labels kmeans(std::span<const std::vector<double>> rows, std::size_t k);

// The normalised sum of the voiceprints of every label value 0 … largest
// label; empty for a value without members. Pairs beyond the shorter of the
// two lists are ignored.
std::vector<Voiceprint> centroids(std::span<const Voiceprint> voiceprints, std::span<const std::uint32_t> labels);

// Centroids gathered one voiceprint at a time: the sums of `centroids` over
// the same pairs in the same order, without holding the voiceprints.
class CentroidSums {
public:
    void add(std::span<const float> v, std::uint32_t label);
    // The normalised sums of label values 0 … largest added.
    std::vector<Voiceprint> finish() &&;

private:
    std::vector<Voiceprint> m_sums;
};

// The index of the centroid with the largest dot product with `v` (the
// first among equals); 0 without centroids.
std::uint32_t nearest(std::span<const float> v, std::span<const Voiceprint> centres);

// IEEE 754 total order as integers: comparing the results compares the
// values with -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order(double x);
std::int32_t total_order(float x);

// Joins the two clusters whose centroids have the largest dot product while
// it is at least `threshold`; the values above a removed label shift down.
Labels merge_close(Labels labels, std::span<const Voiceprint> voiceprints, float threshold);
Labels merge_close(Labels labels, std::span<const Voiceprint* const> voiceprints, float threshold);

}  // namespace speech::speakers::cluster
