// The provenance report: the agent sessions of a time window (who, where, when, prompts,
// tokens and estimated cost) with their totals, and its export as JSON or CSV to a file
// chosen through the save dialog.
import { useEffect, useState } from "preact/hooks";
import {
  ExportSummary,
  ProvenanceReportData,
  provenanceExport,
  provenanceReport,
} from "../ipc/client";
import { saveDialog } from "../ipc/shell";

const DAY = 86400;

function dateInput(epoch: number): string {
  return new Date(epoch * 1000).toISOString().slice(0, 10);
}

function epochOf(date: string, endOfDay: boolean): number {
  const t = Date.parse(`${date}T00:00:00Z`) / 1000;
  return endOfDay ? t + DAY : t;
}

function usd(micros: number): string {
  return `$${(micros / 1_000_000).toFixed(2)}`;
}

function when(epoch: number | null): string {
  return epoch === null
    ? "running"
    : new Date(epoch * 1000).toISOString().replace("T", " ").slice(0, 16);
}

export function ProvenanceReport() {
  const today = Math.floor(Date.now() / 1000);
  const [from, setFrom] = useState(dateInput(today - 6 * DAY));
  const [to, setTo] = useState(dateInput(today));
  const [report, setReport] = useState<ProvenanceReportData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [format, setFormat] = useState<"json" | "csv">("json");
  const [dest, setDest] = useState("");
  const [exported, setExported] = useState<ExportSummary | null>(null);
  const [exportError, setExportError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const range = () => ({ from: epochOf(from, false), to: epochOf(to, true) });

  const load = () => {
    setError(null);
    provenanceReport({ ...range(), limit: 200 })
      .then(setReport)
      .catch((e) => setError(String(e)));
  };
  useEffect(load, [from, to]);

  const choose = async () => {
    const picked = await saveDialog(`zindo-provenance.${format}`, "Export agent sessions").catch(
      () => null,
    );
    if (picked) setDest(picked);
  };

  const run = async () => {
    setBusy(true);
    setExportError(null);
    setExported(null);
    try {
      setExported(await provenanceExport({ ...range(), format, dest }));
    } catch (e) {
      setExportError(String(e));
    }
    setBusy(false);
  };

  const t = report?.totals;
  return (
    <section
      class="provenance"
      data-testid="provenance"
      data-sessions={t ? String(t.sessions) : ""}
      data-truncated={String(report?.truncated ?? false)}
    >
      <h2>Agent sessions</h2>
      <p class="hint">
        Who ran which agent where, when, and at what token cost. Prompt text, agent output and file
        contents are never recorded.
      </p>
      <div class="row">
        <label>
          From{" "}
          <input
            type="date"
            data-testid="provenance-from"
            value={from}
            onChange={(e) => setFrom((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          To{" "}
          <input
            type="date"
            data-testid="provenance-to"
            value={to}
            onChange={(e) => setTo((e.target as HTMLInputElement).value)}
          />
        </label>
        <button data-testid="provenance-refresh" onClick={load}>
          Refresh
        </button>
      </div>
      {error ? (
        <pre class="error" data-testid="provenance-error">
          {error}
        </pre>
      ) : null}
      {t ? (
        <p data-testid="provenance-totals">
          {t.sessions} sessions · {t.prompts} prompts · {t.tokens.toLocaleString()} tokens ·{" "}
          {usd(t.cost_usd_micros)} estimated
          {report?.truncated ? " (newest 200 shown)" : ""}
        </p>
      ) : null}
      <h3>Export</h3>
      <div class="row">
        <select
          data-testid="provenance-format"
          value={format}
          onChange={(e) => setFormat((e.target as HTMLSelectElement).value as "json" | "csv")}
        >
          <option value="json">JSON</option>
          <option value="csv">CSV</option>
        </select>
        <input
          class="export-path"
          size={40}
          data-testid="provenance-dest"
          placeholder={`/path/to/zindo-provenance.${format}`}
          value={dest}
          onInput={(e) => setDest((e.target as HTMLInputElement).value)}
        />
        <button onClick={choose}>Choose…</button>
        <button data-testid="provenance-export" disabled={busy || !dest} onClick={run}>
          Export
        </button>
      </div>
      {exported ? (
        <p
          data-testid="provenance-exported"
          data-sessions={String(exported.sessions)}
          data-bytes={String(exported.bytes)}
        >
          Wrote {exported.sessions} sessions ({exported.bytes.toLocaleString()} bytes) to{" "}
          {exported.path}
        </p>
      ) : null}
      {exportError ? (
        <pre class="error" data-testid="provenance-export-error">
          {exportError}
        </pre>
      ) : null}
      <table class="provenance-table">
        <thead>
          <tr>
            <th>Agent</th>
            <th>Workspace</th>
            <th>Branch</th>
            <th>Started</th>
            <th>Ended</th>
            <th>Outcome</th>
            <th>Prompts</th>
            <th>Tokens</th>
            <th>Cost</th>
          </tr>
        </thead>
        <tbody>
          {(report?.sessions ?? []).map((s) => (
            <tr data-testid="provenance-session" data-session-id={s.id}>
              <td>{s.agent_name || s.agent_kind}</td>
              <td>{s.workspace_name}</td>
              <td>{s.branch}</td>
              <td>{when(s.started_at)}</td>
              <td>{when(s.ended_at)}</td>
              <td>{s.outcome}</td>
              <td>{s.prompts}</td>
              <td>
                {(
                  s.tokens_input +
                  s.tokens_output +
                  s.tokens_cache_read +
                  s.tokens_cache_write
                ).toLocaleString()}
              </td>
              <td>{usd(s.cost_usd_micros)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
