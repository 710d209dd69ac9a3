// The settings window's page. Its sections arrive with the settings work;
// until then it shows where they will be.

export function SettingsPage() {
  return (
    <main className="settings">
      <h1>Quellstow settings</h1>
    </main>
  );
}
