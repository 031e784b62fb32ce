#pragma once

// Semantic versions (MAJOR.MINOR.PATCH[-pre.release][+build]): the one
// reader of the program's own version and of the releases it is offered.

#include <optional>
#include <string_view>
#include <vector>

namespace shell::semver {

struct Version {
    std::vector<std::string_view> core;  // three numbers without leading zeros
    std::vector<std::string_view> pre;   // empty for a release
    std::vector<std::string_view> build;
};

// The parts, pointing into `text`; nullopt when it is not a version.
std::optional<Version> parse(std::string_view text);

// Precedence: <0, 0, >0 (build data has no order).
int compare(const Version& a, const Version& b);

}  // namespace shell::semver
