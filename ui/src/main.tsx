import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { label } from "./bridge";

function App() {
  return <div>{label() === "settings" ? "Settings" : "Quellstow"}</div>;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
