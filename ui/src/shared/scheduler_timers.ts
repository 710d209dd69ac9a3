// React's scheduler hands its work on to the next task with a MessageChannel wherever
// setImmediate is missing. In WebKitGTK every message between two ports passes through the
// network process (the page's process posts it there and fetches it back), so each render of
// the island, the clock's every second included, woke that process too. A timer of the page's
// own process does the same job: the scheduler takes setImmediate when there is one.
const scope = globalThis as { setImmediate?: (run: () => void) => unknown };
if (typeof scope.setImmediate !== "function") {
  scope.setImmediate = (run: () => void) => setTimeout(run, 0);
}

export {};
