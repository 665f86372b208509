import { defineConfig } from "vite";

// The desktop embeds dist/ into its binary and serves it from its own URL scheme, so the
// build must be self-contained: absolute asset paths, no inline scripts (the page policy
// allows only hashed scripts), and no module preload polyfill injected inline.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
});
