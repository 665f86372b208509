// Lint of the front end's TypeScript: rules that catch faults (unused values, promises nobody
// awaits or catches, loose equality, hooks called conditionally), not layout, which prettier
// owns. The promise rules need types: they read them from the two tsconfig files, so the lint
// runs where the IPC clients have been generated (the build's copy of the front end).
// Hook dependency lists are not checked: the page's mount-once effects leave them short on
// purpose, and the rule cannot tell those from stale reads.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "unit/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.ts", "**/*.tsx"],
    languageOptions: {
      parserOptions: {
        project: ["./tsconfig.json", "./tsconfig.unit.json"],
        tsconfigRootDir: import.meta.dirname,
      },
    },
    plugins: { "react-hooks": reactHooks },
    rules: {
      eqeqeq: ["error", "always", { null: "ignore" }],
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" },
      ],
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: false }],
      "react-hooks/rules-of-hooks": "error",
    },
  },
  // node's test runner awaits the promises its test() calls return.
  { files: ["**/*.test.ts"], rules: { "@typescript-eslint/no-floating-promises": "off" } },
);
