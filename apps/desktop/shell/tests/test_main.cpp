// The test program's entry: the desktop program whose file picker, instead
// of asking anyone, hands out the answers listed in the file named by
// KELVARY_TEST_PICKS, one line per pick in order: "-" is a cancelled picker,
// anything else the chosen entries separated by tabs, where "?" stands for
// one that is not a local path. Without the file, or past its last line,
// every pick is cancelled. KELVARY_TEST_PICKS=system keeps the system picker.
// KELVARY_TEST_SCRIPT names a script the main window's page runs at document
// start (tests drive the real front end with it). KELVARY_TEST_NOTIFY=record
// prints each notification as a "KELVARY-NOTIFY" line instead of showing it.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "entry.h"
#include "import.h"
#include "notify.h"
#include "window.h"

namespace {

std::vector<std::string> answers() {
    std::vector<std::string> lines;
    const char* file = std::getenv("KELVARY_TEST_PICKS");
    if (file == nullptr) return lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void listed_picker(shell::Application&, const std::string&, std::function<void(shell::import::Chosen)> done) {
    static const std::vector<std::string> lines = answers();
    static std::size_t next = 0;  // main thread only
    if (next >= lines.size() || lines[next] == "-") {
        ++next;
        done(std::nullopt);
        return;
    }
    std::vector<std::optional<std::string>> chosen;
    std::istringstream line(lines[next++]);
    for (std::string entry; std::getline(line, entry, '\t');) {
        chosen.push_back(entry == "?" ? std::nullopt : std::optional<std::string>(entry));
    }
    done(std::move(chosen));
}

std::optional<std::string> recorded(const std::string& title, const std::string& body) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << "KELVARY-NOTIFY " << title << "|" << body << std::endl;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* script = std::getenv("KELVARY_TEST_SCRIPT")) {
        std::ifstream in(script);
        shell::window::set_extra_script(std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    const char* notify = std::getenv("KELVARY_TEST_NOTIFY");
    if (notify != nullptr && std::string_view(notify) == "record") shell::notify::set_sender(recorded);
    const char* picks = std::getenv("KELVARY_TEST_PICKS");
    if (picks == nullptr || std::string_view(picks) != "system") shell::import::set_picker(listed_picker);
    shell::desktop_main(argc, argv);
}
