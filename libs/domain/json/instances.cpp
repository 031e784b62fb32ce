// The one compile of nlohmann's heavy templates (see extern/nlohmann/json.hpp).

#define KELVARY_JSON_INSTANCE
#include <nlohmann/json.hpp>
