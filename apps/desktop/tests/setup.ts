import { afterEach } from "vitest";

// Lazy editors and pages can take over a second to appear when the test
// machine is busy; a longer wait only costs time when a test fails.
if (typeof document !== "undefined") {
  const { configure } = await import("@testing-library/react");
  configure({ asyncUtilTimeout: 15_000 });
}

afterEach(async () => {
  if (typeof document === "undefined") return;
  const { cleanup } = await import("@testing-library/react");
  cleanup();
  localStorage.clear();
});
