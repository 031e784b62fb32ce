#pragma once

#include <string>
#include <vector>

namespace speech::recognize {

// What the settings ask of a recognizer.
struct RecognizeOptions {
    std::string language;               // as stored: "auto", "zh", "en", ... or empty
    std::vector<std::string> keywords;  // vocabulary terms to favour
};

}  // namespace speech::recognize
