/*
 * Builds simple one-message requests and sorts out models that are not for chat by looking for
 * telltale pieces in their names.
 */
#include "llm/request.h"

#include "domain/text/utf8.h"

namespace llm::client {

Request Request::make(std::string system, std::string user_text) {
    Request r;
    r.system = std::move(system);
    r.messages.push_back(Message{std::move(user_text), Message::Role::user});
    return r;
}

bool is_chat_model(std::string_view model_id) {
    const std::string id = domain::text::to_lower_ascii(model_id);
    for (const auto marker : {"embed", "whisper", "tts", "dall-e", "image", "moderation", "rerank", "realtime",
                              "transcribe", "sora", "-asr", "-ocr", "wanx", "paraformer", "cosyvoice", "imagen", "veo",
                              "davinci", "babbage", "speech"}) {
        // Matches anywhere in the lower-cased id, so "text-embedding-3-small" is ruled out by
        // "embed".
        if (id.find(marker) != std::string::npos) return false;
    }
    return true;
}

}  // namespace llm::client
