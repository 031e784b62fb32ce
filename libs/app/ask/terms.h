#pragma once

// Search terms cut out of a question, and how much each term tells apart the
// documents of one collection. Matching is literal: a term counts for a text
// when it occurs in it as a substring after both are lower-cased.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace app::ask::terms {

// Distinct lower-cased terms in byte order.
using TermSet = std::set<std::string>;

// The terms of the first 120 characters of `text`, stop words and phrases
// removed: every pair of neighbouring CJK ideographs, and every run of two or
// more other word characters.
TermSet extract(std::string_view text);

// Letter case folded as search and its indexes fold it (store::search::fold),
// character by character; ill-formed bytes become U+FFFD.
std::string lower(std::string_view text);

// ln((N + 1) / (df + 1) + 1) for a term, N the number of documents and df
// the number that contain the term.
double weight(std::size_t documents, std::size_t holding);

// The weight of each term over documents already lower-cased.
std::map<std::string, double> weights(const TermSet& terms, const std::vector<std::string>& documents);

// The sum of the weights of the terms that occur in the (lower-cased) text.
double score(const std::map<std::string, double>& weights, std::string_view text);

}  // namespace app::ask::terms
