#pragma once

// One line of the model's streamed minutes answer (JSON Lines): the draft of
// the minutes' head or of one block. Read leniently; never written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json/error.h"
#include "domain/json/node.h"

namespace domain::minutes::generate {

// Part records. Every field is optional (a missing key gives an empty text
// or list); `from_value` gives nothing for a value that is not a record.
struct DraftPoint {
    std::string text;
    std::vector<std::uint32_t> refs;
    bool operator==(const DraftPoint&) const = default;
    static std::optional<DraftPoint> from_value(const json::Value& value);
};
struct DraftGroup {
    std::string title;
    std::vector<DraftPoint> points;
    bool operator==(const DraftGroup&) const = default;
    static std::optional<DraftGroup> from_value(const json::Value& value);
};
struct DraftAction {
    std::string text;
    std::string owner;
    std::string due;  // as the model wrote it
    std::vector<std::uint32_t> refs;
    bool operator==(const DraftAction&) const = default;
    static std::optional<DraftAction> from_value(const json::Value& value);
};
struct DraftTime {
    std::string when;
    std::string title;
    std::string detail;
    std::vector<std::uint32_t> refs;
    bool operator==(const DraftTime&) const = default;
    static std::optional<DraftTime> from_value(const json::Value& value);
};
struct DraftRow {
    std::string label;
    std::vector<std::string> cells;
    std::vector<std::uint32_t> refs;
    bool operator==(const DraftRow&) const = default;
    static std::optional<DraftRow> from_value(const json::Value& value);
};
struct DraftSeries {
    std::string name;
    std::vector<std::optional<double>> values;
    bool operator==(const DraftSeries&) const = default;
    static std::optional<DraftSeries> from_value(const json::Value& value);
};
struct DraftStep {
    std::string title;
    std::string detail;
    std::vector<std::uint32_t> refs;
    bool operator==(const DraftStep&) const = default;
    static std::optional<DraftStep> from_value(const json::Value& value);
};
struct DraftNode {
    std::string label;
    std::vector<DraftNode> children;
    bool operator==(const DraftNode&) const = default;
    static std::optional<DraftNode> from_value(const json::Value& value);
};
struct DraftBranch {
    std::string label;
    std::vector<DraftPoint> causes;
    bool operator==(const DraftBranch&) const = default;
    static std::optional<DraftBranch> from_value(const json::Value& value);
};

struct Draft {
    struct Head {
        std::string title;
        std::string tldr;
        std::vector<std::string> keywords;
        bool operator==(const Head&) const = default;
    };
    struct Conclusions {
        std::vector<DraftPoint> items;
        bool operator==(const Conclusions&) const = default;
    };
    struct Topic {
        std::string title;
        std::string summary;
        std::vector<DraftPoint> points;
        std::vector<DraftGroup> groups;
        bool operator==(const Topic&) const = default;
    };
    struct Decisions {
        std::vector<DraftPoint> items;
        bool operator==(const Decisions&) const = default;
    };
    struct Actions {
        std::vector<DraftAction> items;
        bool operator==(const Actions&) const = default;
    };
    struct Risks {
        std::vector<DraftPoint> items;
        bool operator==(const Risks&) const = default;
    };
    struct Questions {
        std::vector<DraftPoint> items;
        bool operator==(const Questions&) const = default;
    };
    struct Quotes {
        std::vector<DraftPoint> items;  // a `speaker` key is not read
        bool operator==(const Quotes&) const = default;
    };
    struct Timeline {
        std::string title;
        std::vector<DraftTime> items;
        bool operator==(const Timeline&) const = default;
    };
    struct Comparison {
        std::string title;
        std::vector<std::string> columns;
        std::vector<DraftRow> rows;
        std::string conclusion;
        bool operator==(const Comparison&) const = default;
    };
    struct Chart {
        std::string title;
        std::string kind;  // as the model wrote it
        std::string unit;
        std::vector<std::string> labels;
        std::vector<DraftSeries> series;
        std::string note;
        std::vector<std::uint32_t> refs;
        bool operator==(const Chart&) const = default;
    };
    struct Flow {
        std::string title;
        std::vector<DraftStep> steps;
        bool operator==(const Flow&) const = default;
    };
    struct Mindmap {
        std::string title;
        DraftNode root;  // required
        bool operator==(const Mindmap&) const = default;
    };
    struct Fishbone {
        std::string problem;
        std::vector<DraftBranch> branches;
        bool operator==(const Fishbone&) const = default;
    };

    using Variant = std::variant<Head, Conclusions, Topic, Decisions, Actions, Risks, Questions, Quotes, Timeline,
                                 Comparison, Chart, Flow, Mindmap, Fishbone>;
    Variant value;

    bool operator==(const Draft&) const = default;

    // Reads one line (one complete JSON object, or the tag-first array
    // form). Refused only for: not one JSON value, too deep, a missing,
    // doubled, non-string or unknown `type`, a key of the variant given twice,
    // too many values in the array form, and a missing or unreadable
    // mind-map `root`. Every other oddity is absorbed.
    static json::Result<Draft> from_json(std::string_view text);
};

}  // namespace domain::minutes::generate
