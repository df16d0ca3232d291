// Loads the page's pure scripts the way the page itself runs them: one after
// the other in one shared global scope (they are joined into the page's one
// inline script). Any top-level name of them is then read as `page.name`.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const SCRIPTS = new URL("../../../desktop/page/js/", import.meta.url);
const PURE = ["text", "team", "run_state", "measure", "pilot_plans", "doctor", "build_rules", "lane_rules"];

export function loadPage() {
  const context = vm.createContext({});
  for (const name of PURE) {
    const file = new URL(`${name}.js`, SCRIPTS);
    vm.runInContext(readFileSync(file, "utf8"), context, { filename: file.pathname });
  }
  // Top-level const and function names live in the context's global scope.
  return new Proxy({}, { get: (_, name) => vm.runInContext(String(name), context) });
}

// A value made in the page's context, compared as plain JSON.
export function plain(value) {
  return JSON.parse(JSON.stringify(value));
}
