import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Where Node's require can load ES modules (20.19 and later), it picks a
// package's ES build ("module-sync" exports), but the vm pool's own require
// reads every file as CommonJS: recharts then failed to load its state
// library and no chart plot was ever drawn in a test. Test workers keep
// require to CommonJS builds; older Node has no such flag and no such pick.
const commonJsRequire = ["--no-experimental-require-module"].filter((flag) => process.allowedNodeEnvironmentFlags.has(flag));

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
    poolOptions: { vmThreads: { execArgv: commonJsRequire } },
    // Limits for a test that hangs, not judgements of speed: tests wait for
    // what they check (setup.ts), and a busy machine can be slow.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    environment: "node",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
  },
});
