import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The desktop program embeds dist/ and serves it over its own scheme, so every
// asset path is relative to the page.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    reportCompressedSize: false,
  },
  test: {
    // A worker thread runs file after file, each in a fresh context of its
    // own; a process per file started node and the test runner again for
    // each (twice the processor time).
    pool: "vmThreads",
    // Limits for a test that hangs, not judgements of speed: on a busy
    // machine the first render of a lazily loaded part took over the
    // default 5 s. Tests wait for what they check (setup.ts).
    testTimeout: 30_000,
    hookTimeout: 30_000,
    environment: "node",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
  },
});
