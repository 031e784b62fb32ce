/*
 * Moves the ask records between C++ values and JSON, as text or, for AskScope, as a parsed value
 * too. Most functions forward to the generic reader and writer, driven by the Record and Union
 * specializations in the header. The list_from_json functions read a whole array, while each
 * to_json writes a single element.
 */
#include "domain/ask/records.h"

#include <nlohmann/json.hpp>

namespace domain::ask {

std::string AskScope::to_json() const { return json::write_text(*this); }

json::Result<AskScope> AskScope::from_json(std::string_view text) { return json::read_text<AskScope>(text); }

json::Value AskScope::to_value() const {
    return std::visit(
        [](const auto& v) -> json::Value {
            using V = std::decay_t<decltype(v)>;
            // These tags and keys repeat the header's Union and Record entries, so change both
            // together or from_value won't read this back. A Folder with id f1 gives type "folder"
            // and folderId "f1".
            if constexpr (std::is_same_v<V, All>) return {{"type", "all"}};
            else if constexpr (std::is_same_v<V, Folder>) return {{"type", "folder"}, {"folderId", v.folder_id}};
            else return {{"type", "meeting"}, {"meetingId", v.meeting_id}};
        },
        value);
}

json::Result<AskScope> AskScope::from_value(const json::Value& value) { return json::read_value<AskScope>(value); }

std::string AskStep::to_json() const { return json::write_text(*this); }

json::Result<std::vector<AskStep>> AskStep::list_from_json(std::string_view text) {
    return json::read_text<std::vector<AskStep>>(text);
}

std::string Citation::to_json() const { return json::write_text(*this); }

json::Result<std::vector<Citation>> Citation::list_from_json(std::string_view text) {
    return json::read_text<std::vector<Citation>>(text);
}

std::string SearchedMeeting::to_json() const { return json::write_text(*this); }

json::Result<std::vector<SearchedMeeting>> SearchedMeeting::list_from_json(std::string_view text) {
    return json::read_text<std::vector<SearchedMeeting>>(text);
}

}  // namespace domain::ask
