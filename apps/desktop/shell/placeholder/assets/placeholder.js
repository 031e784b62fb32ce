// Shown when the program was built without its front end: say so, then let
// the shell show the window.
const bridge = window.__KELVARY__;
if (bridge) bridge.emit("window:ready", undefined, "main").catch(() => {});
