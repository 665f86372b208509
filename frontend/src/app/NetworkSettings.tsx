// Network access of secure-mode agents: restricted to an allow-list or not, and the extra
// hosts. A change is confirmed by the person in a native dialog that shows the hosts agents
// will reach; it applies to secure panes started afterwards.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import { egressPolicy, setEgressPolicy, type EgressPolicy } from "../ipc/client";

export function NetworkSettings() {
  const [policy, setPolicy] = useState<EgressPolicy | null>(null);
  const [restrict, setRestrict] = useState(true);
  const [allow, setAllow] = useState("");
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");

  const load = async () => {
    try {
      const p = await egressPolicy();
      setPolicy(p);
      setRestrict(p.restrict);
      setAllow(p.allow_file);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const save = async () => {
    setError("");
    setStatus("Waiting for your approval…");
    try {
      await setEgressPolicy({ restrict, allowFile: allow });
      setStatus("Saved. New secure panes use it.");
      await load();
    } catch (e) {
      setStatus("");
      setError(errorText(e));
    }
  };

  if (!policy) return error ? <pre class="error">{error}</pre> : null;
  const changed = restrict !== policy.restrict || allow !== policy.allow_file;
  return (
    <section
      class="settings-section"
      data-testid="network-settings"
      data-restrict={String(policy.restrict)}
    >
      <h3>Agent network access (secure mode)</h3>
      <label class="row">
        <input
          type="checkbox"
          style="width:auto"
          checked={restrict}
          data-testid="egress-restrict"
          onChange={(e) => setRestrict((e.target as HTMLInputElement).checked)}
        />
        Only the allowed hosts
      </label>
      <p class="subtitle">Always allowed: {policy.defaults.join(", ")}</p>
      <textarea
        data-testid="egress-allow"
        rows={5}
        placeholder={"One host a line, e.g. registry.npmjs.org or .example.com; # for comments"}
        value={allow}
        onInput={(e) => setAllow((e.target as HTMLTextAreaElement).value)}
      />
      <div class="row">
        <button data-testid="egress-save" disabled={!changed} onClick={save}>
          Save…
        </button>
        <span class="subtitle" data-testid="egress-status">
          {status}
        </span>
      </div>
      {error ? (
        <pre class="error" data-testid="egress-error" onClick={() => setError("")}>
          {error}
        </pre>
      ) : null}
    </section>
  );
}
