#pragma once

// Keeps the tray icon and the mini window in step with the recording: once
// the backend runs, every recording event updates the icon, prepares the
// mini window while a recording exists and dismisses it when none does.

namespace shell {
class Application;
}

namespace shell::follow {

// Set-up, once; runs on the runtime for the rest of the program.
void start(Application& app);

}  // namespace shell::follow
