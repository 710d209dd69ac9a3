/// <reference types="node" />
// Type-checks a generated TypeScript file of program samples with the page's compiler: the
// page's own types hold the program's values, or the report says where they don't.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

/** An import path for a file of ui/src, as the generated source writes it. */
export const from_src = (file: string) => JSON.stringify(path.join(UI, "src", file));

/** A sample file that a C++ test writes into the build folder (ctest runs that test first);
 *  a run without it fails and says which test writes it. */
export function read_program_sample<T>(file: string, writer: string): T {
  if (!existsSync(file)) throw new Error(`no sample at ${file}: run ${writer} first (ctest does)`);
  return JSON.parse(readFileSync(file, "utf8")) as T;
}

/** Compiles `source` (strict) in `dir`; the compiler's report, empty when it passes. */
export function type_check(dir: string, source: string): string {
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, "samples.ts");
  writeFileSync(file, source);
  writeFileSync(path.join(dir, "tsconfig.json"), JSON.stringify({
    compilerOptions: {
      target: "ES2022", lib: ["ES2022", "DOM"], module: "ESNext", moduleResolution: "bundler",
      strict: true, noEmit: true, skipLibCheck: true,
    },
    files: [file],
  }));
  try {
    execFileSync(path.join(UI, "node_modules", ".bin", "tsc"), ["-p", dir], { encoding: "utf8", stdio: "pipe" });
    return "";
  } catch (e: any) {
    return `${e.stdout ?? ""}${e.stderr ?? ""}` || String(e);
  }
}
