import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is loaded from the app's own scheme under a strict CSP: relative
// asset paths, no inline scripts, no eval, and no inlined assets as data: JS.
export default defineConfig({
  base: "./",
  plugins: [react()],
  // The program's version from CMake's project version (cmake/assets.cmake sets QS_VERSION).
  define: { __QS_VERSION__: JSON.stringify(process.env.QS_VERSION ?? "") },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // A guard against hangs, not a speed goal: a loaded CI machine can take seconds to set up a page.
    testTimeout: 30_000,
    // Two workers: each starts jsdom and the page's modules, and on a busy machine more of them
    // starting at once can run past Vitest's start-up limit.
    maxWorkers: 2,
  },
});
