/*
 * Checks speaker clustering on synthetic voiceprints whose speakers are known in advance. Random
 * unit directions act as speakers and noisy, rescaled copies of them as their windows; the labels
 * are then compared with the known speakers whatever numbers the labels use. The later tests take
 * single steps with inputs small enough to work out by hand: sampling, the Laplacian in dense and
 * sparse form, joining close centroids, the centroids themselves and k-means. Generators have
 * fixed seeds, so a failing case fails again on the same data.
 */
#include "speech/speakers/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace cluster = speech::speakers::cluster;
using speech::speakers::Voiceprint;

namespace {

constexpr std::size_t dim = 192;

// Independent normal components favour no direction, and in 192 dimensions two such draws are
// nearly at right angles: their cosine is typically around 1/sqrt(192), or 0.07. Different
// speakers are therefore far apart without further care.
Voiceprint random_direction(std::mt19937& random) {
    std::normal_distribution<float> normal;
    Voiceprint v(dim);
    for (auto& x : v) x = normal(random);
    return cluster::normalize(v);
}

// `count` voiceprints around `centre`; `spread` is the noise's length
// relative to the centre's, so members have a cosine of about
// 1/sqrt(1 + spread²) with it. Scaled by a varying length, as a model's raw
// output would be.
std::vector<Voiceprint> around(std::mt19937& random, const Voiceprint& centre, std::size_t count, float spread) {
    // Each component gets a variance of spread²/dim, so the squared length of the noise is spread²
    // on average. A spread of 0.6 means a deviation of about 0.043 per component and a cosine of
    // about 0.86 with a unit centre.
    std::normal_distribution<float> normal(0.0f, spread / std::sqrt(static_cast<float>(dim)));
    std::uniform_real_distribution<float> length(0.5f, 20.0f);
    std::vector<Voiceprint> out;
    for (std::size_t i = 0; i < count; ++i) {
        Voiceprint v = centre;
        for (auto& x : v) x += normal(random);
        const float scale = length(random);
        // One factor for the whole vector changes its length but not its direction, so the speaker
        // it belongs to stays the same.
        for (auto& x : v) x *= scale;
        out.push_back(std::move(v));
    }
    return out;
}

// Voiceprints of speakers with the given numbers of windows, interleaved in
// turns of 5; `truth` receives each voiceprint's speaker.
std::vector<Voiceprint> sampled_speakers(std::mt19937& random, const std::vector<std::size_t>& counts, float spread,
                                 std::vector<std::size_t>& truth) {
    std::vector<std::vector<Voiceprint>> groups;
    for (const auto count : counts) groups.push_back(around(random, random_direction(random), count, spread));
    std::vector<Voiceprint> out;
    truth.clear();
    std::vector<std::size_t> taken(counts.size(), 0);
    // Each round takes up to 5 voiceprints per speaker. With counts {80, 22} the second speaker
    // gives 5 in four rounds and 2 in the fifth, and the first goes on alone until round 16.
    for (bool more = true; more;) {
        more = false;
        for (std::size_t g = 0; g < counts.size(); ++g) {
            for (int i = 0; i < 5 && taken[g] < counts[g]; ++i) {
                out.push_back(groups[g][taken[g]++]);
                truth.push_back(g);
            }
            more |= taken[g] < counts[g];
        }
    }
    return out;
}

// Whether the labels group the voiceprints exactly as `truth` does.
bool same_partition(const cluster::Labels& labels, const std::vector<std::size_t>& truth) {
    if (labels.size() != truth.size()) return false;
    // One map alone would let errors through: forward accepts two speakers merged under one label,
    // backward accepts one speaker split over two.
    std::map<std::size_t, std::uint32_t> forward;
    std::map<std::uint32_t, std::size_t> backward;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // try_emplace leaves an existing entry as it is and returns it, so the first voiceprint of
        // a speaker fixes the pairing and later ones must agree.
        if (forward.try_emplace(truth[i], labels[i]).first->second != labels[i]) return false;
        if (backward.try_emplace(labels[i], truth[i]).first->second != truth[i]) return false;
    }
    return true;
}

std::size_t distinct(const cluster::Labels& labels) { return std::set(labels.begin(), labels.end()).size(); }

}  // namespace

TEST(Cluster, FewerThanTwentyVoiceprintsAreOneSpeaker) {
    std::mt19937 random(1);
    std::vector<Voiceprint> different;
    // The directions are nearly orthogonal, so only the small number of voiceprints can explain a
    // single label.
    for (int i = 0; i < 19; ++i) different.push_back(random_direction(random));
    EXPECT_EQ(cluster::labels(different), cluster::Labels(19, 0));
    EXPECT_TRUE(cluster::labels({}).empty());
}

TEST(Cluster, SyntheticSpeakersAreFoundWithTheirNumber) {
    struct Case {
        const char* what;
        std::vector<std::size_t> counts;
        float spread;
    };
    const std::vector<Case> cases{
        {"twenty voiceprints go through the spectral step", {10, 10}, 0.4f},
        {"two speakers", {30, 30}, 0.6f},
        {"two speakers, one saying little", {80, 22}, 0.6f},
        {"three speakers", {25, 40, 25}, 0.6f},
        {"four speakers of different shares", {40, 30, 25, 60}, 0.7f},
        {"six speakers", {30, 30, 30, 30, 30, 30}, 0.6f},
        {"one speaker", {60}, 0.8f},
        {"one speaker, many windows", {400}, 0.8f},
    };
    for (const auto& c : cases) {
        // Seeding inside the loop keeps a case's data the same when cases are added or reordered.
        std::mt19937 random(42);
        std::vector<std::size_t> truth;
        const auto prints = sampled_speakers(random, c.counts, c.spread, truth);
        const auto labels = cluster::labels(prints);
        EXPECT_EQ(distinct(labels), c.counts.size()) << c.what;
        EXPECT_TRUE(same_partition(labels, truth)) << c.what;
        // same_partition accepts any numbering, so the rule that the first voiceprint gets label 0
        // needs its own check.
        EXPECT_EQ(labels[0], 0u) << c.what;
        // The same input gives the same labels.
        EXPECT_EQ(cluster::labels(prints), labels) << c.what;
    }
}

TEST(Cluster, SpeakersWhoseCentroidsAreCloseAreJoinedAtTheEnd) {
    std::mt19937 random(3);
    const auto first = random_direction(random);
    auto other = random_direction(random);
    // A second direction at a cosine of 0.8 from the first.
    const float along = cluster::dot(other, first);
    // `first` has unit length, so subtracting `along` times it removes exactly the shared part and
    // leaves a vector at right angles to it.
    for (std::size_t i = 0; i < dim; ++i) other[i] -= along * first[i];
    other = cluster::normalize(other);
    Voiceprint near(dim);
    // The two directions are orthogonal unit vectors and 0.8² + 0.6² = 1, so `near` has unit
    // length and a cosine of 0.8 with `first`.
    for (std::size_t i = 0; i < dim; ++i) near[i] = 0.8f * first[i] + 0.6f * other[i];
    auto prints = around(random, first, 40, 0.15f);
    const auto second = around(random, near, 40, 0.15f);
    prints.insert(prints.end(), second.begin(), second.end());
    EXPECT_EQ(cluster::labels(prints), cluster::Labels(80, 0));
}

TEST(Cluster, LargeInputsClusterAnEvenSampleAndJoinTheNearestCentroid) {
    const auto s = cluster::sample_indexes(1501);
    ASSERT_EQ(s.size(), 1500u);
    EXPECT_EQ(s.front(), 0u);
    EXPECT_EQ(s.back(), 1500u);
    EXPECT_EQ(s[1498], 1498u);
    EXPECT_EQ(std::count(s.begin(), s.end(), 1499u), 0);
    // Even spacing in whole numbers is i * 1500 / 1499, which equals i + i / 1499. It gives i up
    // to 1498 and then jumps to 1500 at the last place, so index 1499 is the one left out.
    for (std::size_t i = 0; i < 1499; ++i) EXPECT_EQ(s[i], i + i / 1499);
    const auto big = cluster::sample_indexes(4000);
    EXPECT_EQ(big.front(), 0u);
    EXPECT_EQ(big.back(), 3999u);
    EXPECT_TRUE(std::is_sorted(big.begin(), big.end()));
}

TEST(Cluster, MoreThanTheSampleStillLabelsEveryVoiceprint) {
    std::mt19937 random(9);
    std::vector<std::size_t> truth;
    // The counts add up to 1501, one more than the sample of 1500, so one voiceprint must get its
    // label from outside the sample.
    const auto prints = sampled_speakers(random, {700, 500, 301}, 0.6f, truth);
    ASSERT_EQ(prints.size(), 1501u);
    const auto labels = cluster::labels(prints);
    EXPECT_EQ(distinct(labels), 3u);
    EXPECT_TRUE(same_partition(labels, truth));
}

TEST(Cluster, VoiceprintsThatAreNotNumbersGiveOneSpeakerOrLabelsNotACrash) {
    std::mt19937 random(5);
    std::vector<std::size_t> truth;
    auto prints = sampled_speakers(random, {15, 15}, 0.5f, truth);
    // One bad voiceprint among 30 is enough to reach the spectral step. Only the number of labels
    // is checked, since no grouping is meaningful here.
    prints[7] = Voiceprint(dim, NAN);
    const auto labels = cluster::labels(prints);
    EXPECT_EQ(labels.size(), prints.size());
    prints.assign(25, Voiceprint(dim, INFINITY));
    EXPECT_EQ(cluster::labels(prints).size(), 25u);
}

TEST(Laplacian, EqualAffinitiesArePrunedLowestIndexFirst) {
    struct Case {
        std::size_t n;
        std::size_t kept;  // per row, by the pruning formula
    };
    // 6 kept up to n = 272; 2.2 % of 273 is 6.006, and the formula keeps 7.
    for (const Case c : {Case{20, 6}, Case{100, 6}, Case{273, 7}}) {
        // Identical voiceprints make every affinity equal, so the tie rule alone decides which
        // entries a row keeps.
        const std::vector<Voiceprint> same(c.n, Voiceprint{1, 0});
        const auto l = cluster::laplacian(same);
        ASSERT_EQ(l.size(), c.n * c.n);
        const std::size_t first_kept = c.n - c.kept;
        const auto at = [&](std::size_t i, std::size_t j) { return l[i * c.n + j]; };
        // Each row keeps the highest indexes; the symmetric entry is the mean.
        EXPECT_EQ(at(0, 1), 0.0) << c.n;
        EXPECT_EQ(at(0, c.n - 1), -0.5) << c.n;
        EXPECT_EQ(at(c.n - 1, 0), -0.5) << c.n;
        EXPECT_EQ(at(first_kept - 1, 0), 0.0) << c.n;
        EXPECT_EQ(at(first_kept, 0), -0.5) << c.n;
        EXPECT_EQ(at(c.n - 2, c.n - 1), -1.0) << c.n;
        // The diagonal is the sum of the row's other affinities. Row 0 has c.kept entries of 0.5:
        // it keeps them, but those rows do not keep column 0. For 20 voiceprints that is 3.
        EXPECT_EQ(at(0, 0), 0.5 * static_cast<double>(c.kept)) << c.n;
        // The last row: c.kept − 1 entries of 1 and the others at 0.5.
        EXPECT_EQ(at(c.n - 1, c.n - 1), static_cast<double>(c.kept - 1) + 0.5 * static_cast<double>(first_kept)) << c.n;
    }
}

TEST(Laplacian, TheSparseGraphHoldsTheDenseLaplacianEntryForEntry) {
    struct Case {
        const char* what;
        std::vector<std::size_t> counts;
        float spread;
        bool ragged;  // some voiceprints shorter than the others
    };
    const std::vector<Case> cases{
        {"two speakers", {30, 30}, 0.6f, false},
        {"around the 272 boundary", {140, 133}, 0.7f, false},
        {"many voiceprints, six speakers", {120, 100, 90, 80, 60, 50}, 0.7f, false},
        {"voiceprints of different lengths", {40, 35}, 0.6f, true},
    };
    for (const auto& c : cases) {
        std::mt19937 random(11);
        std::vector<std::size_t> truth;
        auto prints = sampled_speakers(random, c.counts, c.spread, truth);
        // Cutting every seventh voiceprint to 96 values before normalising makes both forms handle
        // pairs of unequal length.
        if (c.ragged)
            for (std::size_t i = 0; i < prints.size(); i += 7) prints[i].resize(dim / 2);
        const auto unit = cluster::normalized(prints);
        const auto g = cluster::graph(unit);
        ASSERT_EQ(g.n, unit.size()) << c.what;
        // The comparison is exact, with no tolerance, so both forms must arrive at the same
        // floating-point values.
        EXPECT_EQ(g.dense(), cluster::laplacian(unit)) << c.what;
        EXPECT_LT(g.values.size(), unit.size() * unit.size() / 4) << c.what;
    }
    // Equal affinities: ties pruned by index exactly as the dense form does.
    for (const std::size_t n : {20u, 273u}) {
        const std::vector<Voiceprint> same(n, Voiceprint{1, 0});
        EXPECT_EQ(cluster::graph(same).dense(), cluster::laplacian(same)) << n;
    }
}

TEST(MergeClose, Cases) {
    struct Case {
        const char* what;
        std::vector<Voiceprint> prints;
        cluster::Labels labels;
        float threshold;
        cluster::Labels expected;
    };
    // In the case of equal pairs, both neighbours of {1, 1} have a cosine of about 0.707 with it.
    // Joining the last two gives 0, 1, 1; joining the first two would give 0, 0, 1.
    const std::vector<Case> cases{
        {"no pair close enough", {{1, 0}, {0, 1}}, {0, 1}, 0.7f, {0, 1}},
        {"labels above the removed one shift down",
         {{1, 0, 0}, {0, 1, 0}, {0, 0.9f, 0.1f}, {0, 0, 1}},
         {0, 1, 2, 3},
         0.7f,
         {0, 1, 1, 2}},
        {"the last of equal pairs wins", {{1, 0}, {1, 1}, {0, 1}}, {0, 1, 2}, 0.7f, {0, 1, 1}},
        {"merging repeats while pairs are close", {{1, 0}, {0.95f, 0.05f}, {0.9f, 0.1f}}, {0, 1, 2}, 0.7f, {0, 0, 0}},
        {"an unused label value stays unused", {{1, 0}, {0, 1}}, {0, 2}, 0.7f, {0, 2}},
        {"a threshold met exactly merges", {{1, 0}, {1, 0}}, {0, 1}, 1.0f, {0, 0}},
        {"a single label", {{1, 0}, {0, 1}}, {0, 0}, 0.0f, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(cluster::merge_close(c.labels, c.prints, c.threshold), c.expected) << c.what;
}

TEST(Centroids, SumsOverEachMembersLengthAndEmptyForUnusedLabels) {
    // The fourth voiceprint has no label and must be ignored. The others differ in length, so a
    // sum has to grow to its longest member.
    const std::vector<Voiceprint> prints{{3, 0}, {0, 0, 4}, {1}, {5, 5}};
    const cluster::Labels labels{0, 0, 2};
    const auto c = cluster::centroids(prints, labels);
    ASSERT_EQ(c.size(), 3u);
    // {3, 0} and {0, 0, 4} add up to {3, 0, 4}, whose length is 5. Members are summed as they are,
    // not normalised first, or both non-zero values would be equal.
    EXPECT_EQ(c[0], (Voiceprint{0.6f, 0.0f, 0.8f}));
    EXPECT_TRUE(c[1].empty());
    EXPECT_EQ(c[2], (Voiceprint{1.0f}));
    EXPECT_TRUE(cluster::centroids(prints, {}).empty());
    // A zero vector has no direction; it must come back unchanged instead of being divided by
    // zero.
    EXPECT_EQ(cluster::normalize(Voiceprint{0, 0}), (Voiceprint{0, 0}));
    // The longer vector's extra value is left out: 1 * 4 + 2 * 5 = 14.
    EXPECT_EQ(cluster::dot(Voiceprint{1, 2, 3}, Voiceprint{4, 5}), 14.0f);
    EXPECT_EQ(cluster::dot(Voiceprint{}, Voiceprint{4, 5}), 0.0f);
}

TEST(KMeans, SeparatesObviousGroupsAndIsRepeatable) {
    std::vector<std::vector<double>> rows;
    // The groups lie 10 apart, while rows within one drift by at most 0.27 and 0.54, so i % 3 is
    // the only sensible grouping.
    for (int i = 0; i < 30; ++i) rows.push_back({i % 3 * 10.0 + 0.01 * i, 0.02 * i});
    const auto labels = cluster::kmeans(rows, 3);
    ASSERT_EQ(labels.size(), 30u);
    for (int i = 3; i < 30; ++i) EXPECT_EQ(labels[static_cast<std::size_t>(i)], labels[static_cast<std::size_t>(i % 3)]) << i;
    EXPECT_EQ(distinct(labels), 3u);
    EXPECT_EQ(cluster::kmeans(rows, 3), labels);
    EXPECT_EQ(cluster::kmeans(rows, 1), cluster::Labels(30, 0));
    // Zero clusters behaves like one.
    EXPECT_EQ(cluster::kmeans(rows, 0), cluster::Labels(30, 0));
    EXPECT_TRUE(cluster::kmeans({}, 3).empty());
    // More clusters than distinct rows: every row still gets a label.
    const std::vector<std::vector<double>> two{{0.0}, {0.0}, {1.0}};
    EXPECT_EQ(cluster::kmeans(two, 3).size(), 3u);
}
