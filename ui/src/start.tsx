import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { label } from "./bridge";
import { IslandPage } from "./island/IslandPage";
import { SettingsPage } from "./settings/SettingsPage";

/** The settings window gets the settings page; every other window the island. */
export function pick_page(windowLabel: string) {
  return windowLabel === "settings" ? SettingsPage : IslandPage;
}

/** Marks the document with the window's label and renders that window's page. */
export function start(doc: Document): Root {
  const windowLabel = label();
  doc.documentElement.dataset.window = windowLabel;
  const Page = pick_page(windowLabel);
  const root = createRoot(doc.getElementById("root")!);
  root.render(
    <StrictMode>
      <Page />
    </StrictMode>,
  );
  return root;
}
