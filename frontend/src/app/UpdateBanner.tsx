// The update notice of the main window: the version on offer and its notes, progress while
// the signed file downloads and installs, then a restart to finish.
import { useEffect, useState } from "preact/hooks";
import { Channel, errorText } from "../ipc/bridge";
import {
  checkForUpdate,
  downloadAndInstallUpdate,
  restartApp,
  type UpdateEvent,
  type UpdateOffer,
} from "../ipc/shell";

type Step = "offered" | "downloading" | "installed" | "failed";

export function UpdateBanner() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [step, setStep] = useState<Step>("offered");
  const [received, setReceived] = useState(0);
  const [total, setTotal] = useState<number | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    // No notice when the feed cannot be reached: the check is tried again at the next start.
    checkForUpdate()
      .then(setOffer)
      .catch(() => {});
  }, []);

  if (!offer) return null;

  const install = async () => {
    setStep("downloading");
    setReceived(0);
    const channel = new Channel<Uint8Array>();
    const decoder = new TextDecoder();
    channel.onmessage = (bytes) => {
      const e = JSON.parse(decoder.decode(new Uint8Array(bytes))) as UpdateEvent;
      if (e.event === "Started") setTotal(e.data.contentLength);
      if (e.event === "Progress") setReceived((n) => n + e.data.chunkLength);
    };
    try {
      await downloadAndInstallUpdate(channel);
      setStep("installed");
    } catch (err) {
      setError(errorText(err));
      setStep("failed");
    } finally {
      channel.close();
    }
  };

  const percent = total ? Math.min(100, Math.round((received * 100) / total)) : null;
  return (
    <section
      class="update"
      data-testid="update-available"
      data-version={offer.version}
      data-step={step}
    >
      <div class="update-head">
        <strong>Update available</strong>
        <span class="update-version">zindo {offer.version}</span>
        <span class="subtitle">you have {offer.currentVersion}</span>
      </div>
      {offer.body && <p class="update-notes">{offer.body}</p>}
      {step === "offered" && (
        <button data-testid="update-install" onClick={install}>
          Download and install
        </button>
      )}
      {step === "downloading" && (
        <div class="update-progress" data-testid="update-progress">
          <progress max={100} value={percent ?? undefined} />
          <span>{percent !== null ? `${percent}%` : `${Math.round(received / 1024)} KiB`}</span>
        </div>
      )}
      {step === "installed" && (
        <button data-testid="update-restart" onClick={() => restartApp().catch(() => {})}>
          Restart to finish
        </button>
      )}
      {step === "failed" && (
        <div class="error" data-testid="update-error">
          {error}
          <button onClick={install}>Try again</button>
        </div>
      )}
    </section>
  );
}
