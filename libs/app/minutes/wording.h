#pragma once

// The fixed texts that minutes generation sends to the language model, in
// Simplified Chinese, sent exactly as written. Placeholders are a name between
// double braces, filled by app::prompt_text::fill (see minutes/prompt.h for what
// goes in each). Every text ends with a line feed; none holds a carriage return.

#include <string_view>

namespace app::minutes::wording {

// System prompt of every minutes request (writing passes and part extraction);
// holds no placeholder.
extern const std::string_view system;
// User prompt of a meeting that fits the budget: meeting, calendar, glossary,
// notes, mark_hint, transcript, format, requirements.
extern const std::string_view whole_meeting;
// User prompt of one part of a long meeting: meeting, calendar, glossary,
// index, total, mark_hint, transcript, previous. No notes, format or
// requirements: extraction lines have their own format.
extern const std::string_view part_extraction;
// The "previous" value when earlier parts had topics: topics.
extern const std::string_view previous_topics;
// User prompt that merges a long meeting's extracts: meeting, calendar,
// glossary, notes, extracts, format, requirements.
extern const std::string_view merge;
// The output format (JSON Lines of minutes blocks), the "format" value.
extern const std::string_view format;
// The "notes" value when the meeting has notes (begins with an empty line): notes.
extern const std::string_view notes_section;
// The "mark_hint" value when the meeting has marks.
extern const std::string_view mark_hint;
// The "glossary" value when the vocabulary is not empty: words.
extern const std::string_view glossary_line;
// One line of "requirements" per user instruction: instruction.
extern const std::string_view instruction_line;

}  // namespace app::minutes::wording
