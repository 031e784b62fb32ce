/*
 * Converts a queued job's payload to JSON text and back through domain::json.
 */
#include "domain/jobs/task.h"

namespace domain::jobs {

std::string Task::to_json() const { return json::write_text(*this); }

json::Result<Task> Task::from_json(std::string_view text) { return json::read_text<Task>(text); }

}  // namespace domain::jobs
